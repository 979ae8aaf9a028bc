#pragma once
// JSON text output with exact spacing:
//   compact: {"a":1,"b":[true,null]}
//   pretty:  {\n  "a": 1,\n  "b": [\n    true,\n    null\n  ]\n}   (empty: {} and [])
// Strings are escaped as \" \\ \n \r \t \b \f and \u00XX for other control characters; non-ASCII
// stays UTF-8 and '/' is not escaped. Floats are the shortest text that reads back to the same
// value, with ".0" on integral values (1.0, 1e16, 1.5e-7); NaN and infinities are written null.
//
//   strict_json::Writer w(strict_json::Style::pretty);
//   w.begin_object();
//   w.field("id", launch.id);
//   w.field("port", launch.port);
//   w.field("note", launch.note);    // std::optional: null when empty
//   w.end_object();
//   std::string text = w.take();
//
// A record writes itself through `void write_json(Writer&, const T&)` found by argument-dependent
// lookup, so w.value(record) and w.field("k", record) work for records as for scalars.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace strict_json {

enum class Style { compact, pretty };

class Writer;

template <class T>
concept Writable = requires(Writer& w, const T& v) {
  write_json(w, v);
};

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void value(bool v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  void value(const std::string& v) { value(std::string_view(v)); }
  void value(double v);
  void value(float v) { value(static_cast<double>(v)); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void value(T v) {
    if constexpr (std::is_signed_v<T>) {
      value_i64(static_cast<std::int64_t>(v));
    } else {
      value_u64(static_cast<std::uint64_t>(v));
    }
  }
  void value(const nlohmann::ordered_json& v);
  void value(const nlohmann::json& v);
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }
  template <class T>
  void value(const std::vector<T>& v) {
    begin_array();
    for (const auto& e : v) value(e);
    end_array();
  }
  template <class T, class C>
  void value(const std::map<std::string, T, C>& v) {
    begin_object();
    for (const auto& [k, e] : v) field(k, e);
    end_object();
  }
  template <class A, class B>
  void value(const std::pair<A, B>& v) {
    begin_array();
    value(v.first);
    value(v.second);
    end_array();
  }
  template <Writable T>
  void value(const T& v) {
    write_json(*this, v);
  }
  // Already valid JSON text, inserted as one value (no reformatting).
  void raw(std::string_view json);

  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // Leaves the member out when the value is absent (the usual rule for optional members).
  template <class T>
  void field_if(std::string_view name, const std::optional<T>& v) {
    if (v) field(name, *v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void value_i64(std::int64_t v);
  void value_u64(std::uint64_t v);
  void before_value();
  void open(char c);
  void close(char c);

  Style style_;
  std::string out_;
  std::vector<bool> has_members_;  // per open container
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal (with quotes).
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// Shortest round-trip text of a finite double, "1.0" for integral values; "null" otherwise.
std::string format_f64(double v);

}  // namespace strict_json
