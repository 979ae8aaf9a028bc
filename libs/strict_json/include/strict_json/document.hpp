#pragma once
// Untyped documents: nlohmann::ordered_json read strictly (nesting budget, positioned errors,
// UTF-8 checked), member order kept, a repeated key keeping the last value in the first key's
// place; written with the exact spacing of writer.hpp.
//
//   auto doc = strict_json::parse_document(text);          // Result<nlohmann::ordered_json>
//   strict_json::remove_member(*doc, "cache_control");      // the last member takes its place
//   std::string out = strict_json::to_text(*doc, strict_json::Style::pretty);
//   auto launch = strict_json::from_document<Launch>(doc->at("spec"));  // errors without position
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/error.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace strict_json {

// Why `bytes` is not UTF-8, worded as Rust's decoder words it ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5"); none when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

// One value, white space around it, nothing after it.
Result<nlohmann::ordered_json> parse_document(std::string_view text, Options options = {});

// Removes the member `key` of an object; the object's last member moves into the freed place
// (nothing moves when the removed member was last). Returns whether a member was removed; a
// value that is not an object is left alone.
bool remove_member(nlohmann::ordered_json& object, std::string_view key);

// Sets `key` to `value`: in place when present, else as the new last member.
void set_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value);

std::string to_text(const nlohmann::ordered_json& value, Style style = Style::compact);
std::string to_text(const nlohmann::json& value, Style style = Style::compact);

// Reads a record from an already parsed value (its errors carry no position).
template <class T>
Result<T> from_document(const nlohmann::ordered_json& value, Options options = {}) {
  std::string text = to_text(value);
  Reader r = Reader::document(text, options);
  T out{};
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace strict_json
