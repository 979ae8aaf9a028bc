/*
 * Parses, edits and prints untyped JSON documents whose members keep their order. Parsing runs a
 * positioned Reader over the text and then finish(), so anything but white space after the value
 * fails the call. Printing hands the value to a fresh Writer, and the two editing calls change the
 * document in place.
 */
#include "strict_json/document.hpp"

#include <new>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace strict_json {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto bad = common::utf8::first_invalid(bytes);
  if (!bad) return std::nullopt;
  // Length 0 marks a sequence cut short by the end of the input.
  if (bad->length == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->length,
                     bad->valid_up_to);
}

Result<nlohmann::ordered_json> parse_document(std::string_view text, Options options) {
  Reader r(text, options);
  nlohmann::ordered_json out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The last member moves into the freed slot, so the order changes: removing b from a, b, c, d
// leaves a, d, c.
bool remove_member(nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
      object.get_ref<nlohmann::ordered_json::object_t&>());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    const std::size_t last = members.size() - 1;
    if (i != last) {
      // The pairs hold a const key, so the slot is rebuilt in place from the last member.
      using Pair = nlohmann::ordered_json::object_t::value_type;
      Pair* slot = &members[i];
      slot->~Pair();
      new (slot) Pair(std::move(members[last]));
    }
    members.pop_back();
    return true;
  }
  return false;
}

void set_member(nlohmann::ordered_json& object, std::string_view key,
                nlohmann::ordered_json value) {
  // A null value becomes an object here; a new key goes last, an existing one keeps its place.
  object[std::string(key)] = std::move(value);
}

std::string to_text(const nlohmann::ordered_json& value, Style style) {
  Writer w(style);
  w.value(value);
  return w.take();
}

std::string to_text(const nlohmann::json& value, Style style) {
  Writer w(style);
  w.value(value);
  return w.take();
}

}  // namespace strict_json
