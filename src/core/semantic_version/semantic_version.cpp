/*
 * Splits a version text into three numbers and its pre-release identifiers. Build metadata is cut
 * off first, the rest is divided at the first dash, and the part before that dash must hold
 * exactly three numbers separated by dots.
 */
#include "core/semantic_version/semantic_version.hpp"
#include "common/decimal.hpp"

#include <charconv>

namespace dorv::semantic_version {

namespace {
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return common::parse_decimal<std::uint64_t>(s);
}
}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // Done before the dash search, so that the dash in "1.2.3+a-b" does not start a pre-release
  // part.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemanticVersion v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    auto pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    v.has_pre = true;
    for (size_t start = 0;;) {
      auto dot = pre.find('.', start);
      v.pre.emplace_back(
          pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_u64(
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  return v;
}

}  // namespace dorv::semantic_version
