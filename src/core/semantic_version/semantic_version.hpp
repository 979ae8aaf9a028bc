#pragma once
// Semantic version texts: numbers, pre-release identifiers and build metadata.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::semantic_version {
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty identifiers kept
  bool has_pre = false;
};
// Build metadata (from the first "+") is dropped; nullopt for an invalid text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
}  // namespace dorv::semantic_version
