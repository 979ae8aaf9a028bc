#pragma once
// The `defaults` member of a cached Codex model manifest: {"codex":{"model":..,"effort":..}}.
#include <string>

#include "strict_json/reader.hpp"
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

// Read and written through the manifest's field lists.
strict_json::Status read_json(strict_json::Reader& r, CodexDefault& out);
strict_json::Status read_json(strict_json::Reader& r, Defaults& out);
void write_json(strict_json::Writer& w, const CodexDefault& value);
void write_json(strict_json::Writer& w, const Defaults& value);

}  // namespace dorv::model_manifest
