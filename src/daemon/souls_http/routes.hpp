#pragma once
// The daemon's souls routes: resolve a working directory's soul layers from the cache, refresh
// configured or discovered sources (in the background or while the client waits), and serve one
// file of a cached revision. Nothing here fetches on the thread that serves requests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/soul/config.hpp"
#include "common/error.hpp"
#include "daemon/http/router.hpp"

namespace dorv::daemon::souls_http {

struct RefreshTarget {
  soul::SoulBinding binding;
  bool auto_discovered = false;
};

struct RefreshDto {
  std::optional<std::string> key;
  std::optional<std::string> org;
  std::optional<std::string> cwd;
  bool force = false;
};
common::Result<RefreshDto> read_refresh_dto(std::string_view bytes);

// Fresh: fetched less than six hours ago.
bool is_soul_cache_fresh(const std::filesystem::path& home, std::string_view source);
std::vector<RefreshTarget> refresh_candidates_for_cwd(const std::filesystem::path& home,
                                                      const soul::SoulsConfig& config,
                                                      const std::filesystem::path& cwd);
// False when a refresh of the same source runs already (or no thread could start).
bool spawn_background_refresh(const std::filesystem::path& home, const RefreshTarget& target,
                              bool force);
bool try_acquire_wait_slot();
void release_wait_slot();

// The bytes of one allowed file of a source's current revision, or one of the refusal texts.
common::Result<std::string> read_soul_content_file(const std::filesystem::path& home,
                                                   std::string_view key, std::string_view relpath);

// The /v1/souls/ delegate; `home` is looked up per request when absent.
http::Delegate souls_delegate(std::optional<std::filesystem::path> home = std::nullopt);

// Fire-and-forget POST /v1/souls/refresh {"cwd": ...} to the running daemon, if any.
void request_daemon_soul_refresh(const std::string& cwd);

}  // namespace dorv::daemon::souls_http
