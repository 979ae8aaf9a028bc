#pragma once
// The `defaults` member of a cached Codex model manifest: {"codex":{"model":..,"effort":..}}.
#include <string>

#include "strict_json/writer.hpp"

namespace dorv::model_manifest {

struct CodexDefault {
  std::string model;
  std::string effort;
  friend bool operator==(const CodexDefault&, const CodexDefault&) = default;
};

struct Defaults {
  CodexDefault codex;
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

void write_codex_default(strict_json::Writer& w, const CodexDefault& value);
void write_defaults(strict_json::Writer& w, const Defaults& value);
inline void write_json(strict_json::Writer& w, const CodexDefault& v) {
  write_codex_default(w, v);
}
inline void write_json(strict_json::Writer& w, const Defaults& v) {
  write_defaults(w, v);
}

}  // namespace dorv::model_manifest
