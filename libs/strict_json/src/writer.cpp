/*
 * Serializes JSON text into a string, either compact or pretty with two-space indents. Each value,
 * key or opening bracket first goes through before_value(), which uses a stack with one flag per
 * open container to decide on commas and line breaks. Whole nlohmann trees are walked recursively
 * and replayed through the same calls a manual caller would make, so both routes give the same
 * layout. Begin and end calls must be balanced, and each key must be followed by exactly one
 * value.
 */
#include "strict_json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/hex.hpp"

namespace strict_json {

namespace {

// Works for both json and ordered_json; members come out in the container's own iteration order,
// sorted by key for the former and in insertion order for the latter. Recursion depth equals the
// nesting depth of the value.
template <class Json>
void write_value(Writer& w, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      w.null();
      break;
    case nlohmann::json::value_t::boolean:
      w.value(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.value(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.value(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.value(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.value(std::string_view(v.template get_ref<const std::string&>()));
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      break;
    // Neither kind has a JSON text form, so null takes the slot and the surrounding array or
    // object stays well formed.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
  }
}

}  // namespace

// Copies unescaped stretches in one append and breaks the run only at a quote, backslash or
// control byte. Bytes from 0x80 up pass through unchanged, so UTF-8 is neither checked nor
// escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and be
    // taken for control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        common::hex::append(out, c);
    }
  }
  out.append(run, end);
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// Non-finite numbers become null because JSON cannot express them. Zero gives "0.0", so a float
// stays recognizable as one.
std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // e.g. "-1.2345e+02", shortest digits
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is skipped; a minus is parsed.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  // Layout of the shortest digits as ryu's pretty printer places them: kk is the position of the
  // decimal point relative to the first digit.
  const int n = static_cast<int>(digits.size());
  const int kk = exp + 1;
  const int k = kk - n;
  // Whole numbers: 100 has digits "1" and kk 3, so k is 2 and the result is "100.0". 1e16 has kk
  // 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A value right after a key only clears the flag, since key() has already written the separator.
// At top level the stack is empty and nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (style_ == Style::pretty) {
    out_ += '\n';
    out_.append(has_members_.size() * 2, ' ');
  }
}

void Writer::open(char c) {
  // Must run before the push, so that the comma and indent are those of the parent container.
  before_value();
  out_ += c;
  has_members_.push_back(false);
}

void Writer::close(char c) {
  // Read before the pop; an empty container then closes on the same line, as "{}" or "[]", even in
  // pretty style.
  bool had = !has_members_.empty() && has_members_.back();
  if (!has_members_.empty()) has_members_.pop_back();
  if (style_ == Style::pretty && had) {
    out_ += '\n';
    out_.append(has_members_.size() * 2, ' ');
  }
  out_ += c;
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::value(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void Writer::value(double v) {
  before_value();
  out_ += format_f64(v);
}

void Writer::value_i64(std::int64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::value_u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// Inserts the text verbatim, without validation or re-indenting, so the caller must pass one
// complete JSON value.
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::value(const nlohmann::ordered_json& v) {
  write_value(*this, v);
}
void Writer::value(const nlohmann::json& v) {
  write_value(*this, v);
}

}  // namespace strict_json
