/*
 * Supplies the word tables behind the enum templates: each specialization returns a span over a
 * constexpr array of static lifetime, which the templates index by enumerator ordinal.
 */
#include "cli/cli/sub_values.hpp"

#include <array>

namespace dorv::cli {
namespace {

constexpr std::array<EnumWord, 1> kOptimizeTarget = {{{"rust", "wendl"}}};
// Position is the link to the enum: AuthProvider::Openrouter has ordinal 3 and so takes entry 3,
// `openrouter`. Reordering one side alone makes words map to wrong values.
constexpr std::array<EnumWord, 5> kAuthProvider = {
    {{"codex", {}}, {"deepseek", {}}, {"kimi", {}}, {"openrouter", {}}, {"claude", {}}}};
// VaultProvider has its own ordinals, so `openrouter` is entry 2 here.
constexpr std::array<EnumWord, 3> kVaultProvider = {
    {{"deepseek", {}}, {"kimi", {}}, {"openrouter", {}}}};
constexpr std::array<EnumWord, 3> kGateLane = {{{"lint", {}}, {"test", {}}, {"both", {}}}};
constexpr std::array<EnumWord, 4> kTopSortKey = {
    {{"cpu", {}}, {"mem", {}}, {"rss", {}}, {"age", {}}}};

}  // namespace

template <>
std::span<const EnumWord> enum_words<OptimizeTarget>() {
  return kOptimizeTarget;
}
template <>
std::span<const EnumWord> enum_words<AuthProvider>() {
  return kAuthProvider;
}
template <>
std::span<const EnumWord> enum_words<VaultProvider>() {
  return kVaultProvider;
}
template <>
std::span<const EnumWord> enum_words<GateLane>() {
  return kGateLane;
}
template <>
std::span<const EnumWord> enum_words<TopSortKey>() {
  return kTopSortKey;
}

}  // namespace dorv::cli
