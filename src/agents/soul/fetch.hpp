#pragma once
// Bringing a configured soul into the cache: git sources are cloned, local ones read in place,
// one markdown file over HTTP is downloaded with a conditional request; and the probe of an
// organisation's `.github` soul, which marks a definite absence and nothing else.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/soul/cache.hpp"
#include "agents/soul/config.hpp"
#include "common/error.hpp"

namespace vantor_api::http {
class HttpResponse;
}

namespace dorv::soul {

// The first value of the header when its bytes are UTF-8.
std::optional<std::string> response_header_text(const vantor_api::http::HttpResponse& response,
                                                std::string_view name);
bool looks_like_html(std::string_view text);

// Deadlines of one fetch; tests shorten them.
struct FetchLimits {
  std::chrono::nanoseconds total = std::chrono::seconds(15);
  std::chrono::nanoseconds connect = std::chrono::seconds(5);
  std::uint8_t redirects = 5;
  std::chrono::nanoseconds git_clone = std::chrono::seconds(30);
};

common::Result<cache::LoadedSoul> fetch_soul_source(const std::filesystem::path& home,
                                                    const SoulBinding& binding, bool force,
                                                    const FetchLimits& limits = {});

// The fetch of a configured source for a refresh: the display text of its SOUL.md, or the fetch's
// error (after marking the source not found when asked).
common::Result<std::string> refresh_soul_source(const std::filesystem::path& home,
                                                const SoulBinding& binding, bool force,
                                                bool record_missing);

}  // namespace dorv::soul

namespace dorv::soul::remote_org {

// The organisation probe's short limits: it runs on the launch's path.
inline FetchLimits org_probe_limits() {
  return {std::chrono::milliseconds(1500), std::chrono::milliseconds(800), 3,
          std::chrono::seconds(4)};
}


std::optional<cache::LoadedSoul> probe_org_soul(const std::filesystem::path& home,
                                                std::string_view org, std::string_view raw_url,
                                                const std::optional<std::string>& git_url,
                                                const FetchLimits& limits = org_probe_limits());

}  // namespace dorv::soul::remote_org
