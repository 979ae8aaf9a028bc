#pragma once
// An optional untyped JSON value held behind a pointer, so a record that keeps one needs only
// nlohmann's forward declaration in its header. It reads like std::optional: test it, then `*` or
// `->`; copies are deep. As a record member it reads and writes as std::optional<json> does: a
// null value reads as none, and none is written null.
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/error.hpp"

namespace strict_json {

class OptionalJson {
 public:
  OptionalJson() noexcept;
  OptionalJson(std::nullopt_t) noexcept;  // NOLINT(google-explicit-constructor): as optional
  OptionalJson(const nlohmann::ordered_json& value);  // NOLINT(google-explicit-constructor)
  OptionalJson(nlohmann::ordered_json&& value);       // NOLINT(google-explicit-constructor)
  OptionalJson(const std::optional<nlohmann::ordered_json>& value);  // NOLINT
  OptionalJson(std::optional<nlohmann::ordered_json>&& value);       // NOLINT
  OptionalJson(const OptionalJson& other);
  OptionalJson(OptionalJson&& other) noexcept;
  OptionalJson& operator=(const OptionalJson& other);
  OptionalJson& operator=(OptionalJson&& other) noexcept;
  OptionalJson& operator=(std::nullopt_t) noexcept;
  ~OptionalJson();

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // None when empty.
  nlohmann::ordered_json* get() noexcept { return value_.get(); }
  const nlohmann::ordered_json* get() const noexcept { return value_.get(); }
  nlohmann::ordered_json& operator*() noexcept { return *value_; }
  const nlohmann::ordered_json& operator*() const noexcept { return *value_; }
  nlohmann::ordered_json* operator->() noexcept { return value_.get(); }
  const nlohmann::ordered_json* operator->() const noexcept { return value_.get(); }

  void reset() noexcept;

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

class Reader;
class Writer;
Status read_json(Reader& r, OptionalJson& out);
void write_json(Writer& w, const OptionalJson& in);

}  // namespace strict_json
