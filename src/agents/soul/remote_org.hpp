#pragma once
// Organisations and their souls: the origin remote of a checkout read from its git files, the
// organisation-name rule, the addresses of an organisation's `.github` soul and the discovery
// switch.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::soul {
struct SoulsConfig;
}

namespace dorv::soul::remote_org {

struct CheckoutRemote {
  std::string host;  // ASCII lower case, no user and no port
  std::string org;   // validated, lower case
  std::string repo;
  friend bool operator==(const CheckoutRemote&, const CheckoutRemote&) = default;
};

inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kGithubWebBase = "https://github.com";
inline constexpr std::string_view kGithubRawBase = "https://raw.githubusercontent.com";

// Trimmed and lower-cased; errors name the text as given.
common::Result<std::string> validate_org_name(std::string_view name);

std::optional<CheckoutRemote> detect_checkout_github_org(const std::filesystem::path& folder);
std::optional<std::string> read_origin_url(std::string_view config_text);
std::optional<CheckoutRemote> parse_remote_url(std::string_view url);

bool parse_switch(std::optional<std::string_view> value, bool fallback);
// DORV_SOUL_AUTO_ORG when it holds a recognised word, else the configuration's switch.
bool auto_org_enabled(const SoulsConfig& config);

common::Result<std::string> org_soul_raw_url(std::string_view org);
common::Result<std::optional<std::string>> org_soul_git_url(std::string_view org);
// The public clone URL of the organisation's `.github` repository: also the cache source of an
// auto-discovered organisation soul.
common::Result<std::string> default_org_git_url(std::string_view org);

}  // namespace dorv::soul::remote_org
