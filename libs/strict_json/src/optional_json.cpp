/*
 * Holds an untyped JSON value on the heap and carries it through copies, moves, reading and
 * writing. Even the defaulted members are defined here, because destroying the pointer's target
 * needs the full nlohmann type, which the header only declares. A null pointer means none, and
 * copying a held value allocates a new one.
 */
#include "strict_json/optional_json.hpp"

#include <nlohmann/json.hpp>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace strict_json {

OptionalJson::OptionalJson() noexcept = default;
OptionalJson::OptionalJson(std::nullopt_t) noexcept {}
// A JSON null given here still counts as a held value.
OptionalJson::OptionalJson(const nlohmann::ordered_json& value)
    : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
OptionalJson::OptionalJson(nlohmann::ordered_json&& value)
    : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
OptionalJson::OptionalJson(const std::optional<nlohmann::ordered_json>& value)
    : value_(value ? std::make_unique<nlohmann::ordered_json>(*value) : nullptr) {}
OptionalJson::OptionalJson(std::optional<nlohmann::ordered_json>&& value)
    : value_(value ? std::make_unique<nlohmann::ordered_json>(std::move(*value)) : nullptr) {}
OptionalJson::OptionalJson(const OptionalJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr) {}
OptionalJson::OptionalJson(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(const OptionalJson& other) {
  // The copy is made before the old value is released, so a failed allocation leaves this object
  // unchanged.
  if (this != &other)
    value_ = other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr;
  return *this;
}
OptionalJson& OptionalJson::operator=(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(std::nullopt_t) noexcept {
  reset();
  return *this;
}
OptionalJson::~OptionalJson() = default;

void OptionalJson::reset() noexcept {
  value_.reset();
}

Status read_json(Reader& r, OptionalJson& out) {
  nlohmann::ordered_json v;
  if (auto s = r.read(v); !s) return s;
  if (v.is_null()) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return {};
}

// None and a held null are both written null, so both read back as none.
void write_json(Writer& w, const OptionalJson& in) {
  if (in) {
    w.value(*in);
  } else {
    w.null();
  }
}

}  // namespace strict_json
