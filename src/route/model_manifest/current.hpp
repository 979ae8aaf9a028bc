#pragma once
// The current Codex models of this process: built once, on first need, from an override URL, a
// fresh cache or the network, cross-checked against the installed Codex CLI, with a last-good
// record kept across processes. The loader never fails; its worst case is the built-in models.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "core/provider_catalog.hpp"
#include "route/model_manifest/manifest.hpp"

namespace dorv::model_manifest {

enum class CodexModelSource : std::uint8_t { Published, LastGood, BuiltIn };
// "Published", "LastGood", "BuiltIn".
std::string_view source_display_name(CodexModelSource s);
// "published", "last_good", "built_in" (the launch explanation).
std::string_view source_wire_name(CodexModelSource s);

struct CodexDefaults {
  std::string sol;
  std::string luna;
  std::string terra;
  CodexModelSource sol_source = CodexModelSource::BuiltIn;
  CodexModelSource luna_source = CodexModelSource::BuiltIn;
  CodexModelSource terra_source = CodexModelSource::BuiltIn;
  friend bool operator==(const CodexDefaults&, const CodexDefaults&) = default;
};

inline constexpr std::string_view kBuiltInSol = "gpt-6-sol";
inline constexpr std::string_view kBuiltInLuna = "gpt-6-luna";
inline constexpr std::string_view kBuiltInTerra = "gpt-5.6-terra";

// The process-wide models; the first call runs the loader, concurrent callers wait for it.
const CodexDefaults& codex_defaults();
// The current model of "codex-sol", "codex-luna", "codex-terra" (exact); `fallback` for any other
// name, without loading anything.
std::string resolve_codex_alias(std::string_view name, std::string_view fallback);
// The catalog row a wire model belongs to, through the fixed five and the current aliases.
const provider_catalog::CatalogModel* find_model_by_wire_name(std::string_view wire);

// --- the loader's steps (exposed for tests) ---------------------------------------------------

// The default manifest origins, in the order tried.
std::vector<std::string> default_manifest_urls();
// Test binaries only: replace the default origins (a loopback server); none restores them.
void set_default_manifest_urls_for_tests(std::optional<std::vector<std::string>> urls);
CodexDefaults load_codex_defaults();
common::Result<Manifest> fetch_manifest(const std::string& url);
std::optional<LastGood> load_last_good(const std::filesystem::path& path);
std::pair<std::string, CodexModelSource> choose_family_model(
    const std::optional<std::string>& manifest_model, const std::optional<std::string>& last_good,
    const std::vector<std::string>& codex_models, std::string_view built_in);
std::optional<std::string> embedded_family_model(std::string_view family,
                                                 const std::optional<Manifest>& manifest,
                                                 const std::vector<std::string>& codex_models);

// --- the Codex CLI's own list
// ---------------------------------------------------------------------

// Ids of the visible models that support "low" effort, through `codex app-server`.
common::Result<std::vector<std::string>> list_codex_models();

struct ModelListPage {
  std::vector<std::string> ids;
  std::optional<std::string> next_cursor;
};
common::Result<ModelListPage> decode_model_list_page(const nlohmann::ordered_json& v);
std::vector<std::string> low_effort_model_ids(const nlohmann::ordered_json& data);

}  // namespace dorv::model_manifest
