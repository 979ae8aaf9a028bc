#pragma once
// The form a workflow script must have: a leading `export const meta = {...}` declaration, the
// rewrite that turns the rest into the body of an asynchronous main, and the meta record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::workflow::meta {

struct Phase {
  std::string title;
  std::optional<std::string> detail;
  friend bool operator==(const Phase&, const Phase&) = default;
};

struct Meta {
  std::string name;
  std::string description;
  std::vector<Phase> phases;
  friend bool operator==(const Meta&, const Meta&) = default;
};

class MetaError {
 public:
  enum class Kind { NoMetaExport, Invalid, UndeclaredPhase };
  static MetaError no_meta_export() { return MetaError(Kind::NoMetaExport, {}); }
  static MetaError invalid(std::string text) { return MetaError(Kind::Invalid, std::move(text)); }
  static MetaError undeclared_phase(std::string title) {
    return MetaError(Kind::UndeclaredPhase, std::move(title));
  }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  MetaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The script with its meta declaration turned into a report to the engine and the rest wrapped
// in `globalThis.__dorv_main = (async () => { ... })()`.
common::Result<std::string, MetaError> prepare_script(std::string_view source);
// Reads a Meta from JSON text; every failure is an Invalid error.
common::Result<Meta, MetaError> parse_meta(std::string_view json_text);

}  // namespace dorv::workflow::meta
