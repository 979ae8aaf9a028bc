#pragma once
// The server settings in use by this process: a cached copy, a copy freshly served by the maker's
// settings origin (fetched on a background thread the launch waits for at most 750 ms), or the
// compiled-in copy, section by section. Each accessor is computed once and never fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "route/server_settings/document.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::server_settings {

enum class ServerSettingsSource : std::uint8_t { BuiltIn, Cached, Served };
std::string_view source_name(ServerSettingsSource s);

struct LoadedDocument {
  strict_json::OptionalJson sections;
  ServerSettingsSource source = ServerSettingsSource::BuiltIn;
};

// Given a URL, the body (at most 65,537 bytes) or an error text.
using FetchFn = std::function<common::Result<std::string>(const std::string& url)>;

struct LoadConfig {
  std::optional<std::filesystem::path> cache_path;
  std::int64_t now_seconds = 0;
  std::string url;
  FetchFn fetch;
  std::chrono::milliseconds refresh_wait{750};
};

// The process-wide document; the first accessor that needs it loads it.
const LoadedDocument& load_document();
// One load: the document and the refresh thread, if one was started; the caller owns it.
std::pair<LoadedDocument, std::optional<std::jthread>> load_with_refresh(const LoadConfig& config);
std::optional<nlohmann::ordered_json> refresh_cached_document(
    const FetchFn& fetch, const std::string& url,
    const std::optional<nlohmann::ordered_json>& last_good,
    const std::optional<std::filesystem::path>& cache_path);

struct Rejection {
  std::string section;
  std::string error;
};
std::pair<nlohmann::ordered_json, std::vector<Rejection>> merge_with_last_good(
    const nlohmann::ordered_json& served, const std::optional<nlohmann::ordered_json>& last_good);
std::string encode_document(const nlohmann::ordered_json& sections);

// The Codex client version fetched live (no cache), or none.
std::optional<std::string> fetch_codex_client_version();
void log_verbose(std::string_view message);

// DORV_SERVER_SETTINGS switches the document off ("0", "no", "off", "false").
bool feature_enabled();
// DORV_SERVER_SETTINGS_URL when set and not blank, else the maker's address.
std::string settings_url();
// The GET every fetch of the document goes through: 5 s deadline, 5 redirects, 65,537 bytes.
common::Result<std::string> fetch_url_text(const std::string& url);

// --- accessors ------------------------------------------------------------------------------
CodexCompatibility codex_compatibility();
DeepSeekSettings deepseek_settings();
const ModelContexts& model_contexts();
const ModelContexts& builtin_model_contexts();
PerTurnEffort per_turn_effort();

}  // namespace dorv::server_settings
