#pragma once
// The Codex model manifest: the published document naming the current stable model of each Codex
// family (Sol, Luna, Terra), the last-good record of confirmed models, their validation and the
// grammar of Codex family model ids.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "common/error.hpp"

#include "route/model_manifest/defaults.hpp"

namespace dorv::model_manifest {

struct Families {
  std::string sol;
  std::string luna;
  std::optional<std::string> terra;
  friend bool operator==(const Families&, const Families&) = default;
};

struct Manifest {
  std::uint64_t schema_version = 1;
  std::string source;
  std::string checked_at;
  std::string trigger;
  Families families;
  Defaults defaults;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct LastGood {
  std::uint64_t schema_version = 1;
  std::optional<std::string> sol;
  std::optional<std::string> luna;
  std::optional<std::string> terra;
  friend bool operator==(const LastGood&, const LastGood&) = default;
};

// The two provenance labels a manifest may carry.
inline constexpr std::string_view kManifestSources[] = {"openai-models+openrouter-cross-check",
                                                        "openrouter+models-dev-merge"};
inline constexpr std::size_t kManifestByteLimit = 65536;

// Bytes of a download or cache file to a validated manifest, or the first failure's text.
common::Result<Manifest> parse_manifest(std::string_view bytes);
// Decodes a last-good record from bytes (bounded parse, then the record) without the validity
// rule; the decoder's text on failure.
common::Result<LastGood> decode_last_good(std::string_view bytes);
// Schema 1 and every present family id valid for its family.
bool last_good_is_valid(const LastGood& record);

bool is_valid_family_model_id(std::string_view id, std::string_view family);
std::optional<std::pair<std::uint64_t, std::uint64_t>> family_model_version(
    std::string_view id, std::string_view family);
bool is_valid_manifest_timestamp(std::string_view text);

// Compact cache forms, keys in record order.
std::string encode_manifest(const Manifest& manifest);
std::string encode_last_good(const LastGood& record);

// The compiled-in fallback document (read for `checked_at` and `families` only).
std::string_view embedded_manifest_document();

}  // namespace dorv::model_manifest
