#pragma once
// Which `gh api` requests the broker may repeat on a caller's behalf: plain REST reads, made with
// the real `gh` executable, under an environment made only of the forwarded names.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::gh_broker::classify {

// The environment names that say whose request it is and how it reaches GitHub, in order.
inline constexpr std::array<std::string_view, 21> kForwardedEnv = {"GH_HOST",
                                                                   "GH_TOKEN",
                                                                   "GITHUB_TOKEN",
                                                                   "GH_ENTERPRISE_TOKEN",
                                                                   "GITHUB_ENTERPRISE_TOKEN",
                                                                   "GH_CONFIG_DIR",
                                                                   "XDG_CONFIG_HOME",
                                                                   "HOME",
                                                                   "USERPROFILE",
                                                                   "APPDATA",
                                                                   "LOCALAPPDATA",
                                                                   "HTTP_PROXY",
                                                                   "HTTPS_PROXY",
                                                                   "NO_PROXY",
                                                                   "ALL_PROXY",
                                                                   "http_proxy",
                                                                   "https_proxy",
                                                                   "no_proxy",
                                                                   "all_proxy",
                                                                   "SSL_CERT_FILE",
                                                                   "SSL_CERT_DIR"};
bool is_forwarded_env(std::string_view name);  // exact, letter case and all

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Not empty; ASCII letters, digits, ".", "-" and ":" only.
bool is_valid_hostname(std::string_view host);
// A REST path (leading slashes and a query allowed): no option, no graphql, no absolute URL, no
// placeholder, no white space or control character.
bool is_plain_rest_path(std::string_view endpoint);

// None when admitted; else "gh target is not a real gh executable" or
// "not a brokerable gh api read".
std::optional<std::string> classify_read(std::string_view gh, const EnvPairs& env,
                                         const std::optional<std::string>& hostname,
                                         const std::vector<std::string>& endpoints,
                                         const std::optional<std::filesystem::path>& daemon_exe,
                                         const std::optional<std::string>& user_profile);

}  // namespace dorv::gh_broker::classify
