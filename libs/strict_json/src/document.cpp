#include "strict_json/document.hpp"

#include <new>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace strict_json {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t at, std::size_t len) -> std::optional<std::string> {
    if (len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
  };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                        : first >= 0xE0 && first <= 0xEF ? 3
                        : first >= 0xF0 && first <= 0xF4 ? 4
                                                         : 0;
    if (width == 0) return fail(start, 1);
    if (start + 1 >= n) return fail(start, 0);
    const unsigned char second = p[start + 1];
    bool ok_second = false;
    if (width == 2) {
      ok_second = cont(second);
    } else if (width == 3) {
      ok_second = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
                  : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                    : cont(second);
    } else {
      ok_second = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
                  : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                    : cont(second);
    }
    if (!ok_second) return fail(start, 1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= n) return fail(start, 0);
      if (!cont(p[start + k])) return fail(start, k);
    }
    i = start + width;
  }
  return std::nullopt;
}

Result<nlohmann::ordered_json> parse_document(std::string_view text, Options options) {
  Reader r(text, options);
  nlohmann::ordered_json out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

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
