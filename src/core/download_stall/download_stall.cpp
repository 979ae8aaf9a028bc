/*
 * Turns the text of the stall variable into seconds, with the parsing kept apart from the
 * environment lookup so that it can be called with any text.
 */
#include "core/download_stall/download_stall.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "common/env.hpp"

namespace dorv::download_stall {

std::chrono::seconds parse_stall_secs(std::optional<std::string_view> value) {
  constexpr std::chrono::seconds kDefault{120};
  if (!value) return kDefault;
  std::string_view v = *value;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint32_t n = 0;
  // Parsing must succeed and use up the whole text: "12x" stops early and 4294967296 does not fit
  // 32 bits, so both give 120.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return kDefault;
  return std::chrono::seconds(n);
}

std::chrono::seconds install_stall_secs() {
  auto v = common::env::get("DORV_INSTALL_STALL_SECS");
  return parse_stall_secs(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

}  // namespace dorv::download_stall
