#include "daemon/gh_broker/classify.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/shim_lookup/lookup.hpp"

namespace dorv::gh_broker::classify {

bool is_forwarded_env(std::string_view name) {
  return std::find(kForwardedEnv.begin(), kForwardedEnv.end(), name) != kForwardedEnv.end();
}

bool is_valid_hostname(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!common::ascii::is_alnum(c) && c != '-' && c != '.' && c != ':') return false;
  return true;
}

bool is_plain_rest_path(std::string_view endpoint) {
  std::string_view rest = endpoint;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (endpoint.starts_with('-')) return false;
  if (rest == "graphql" || rest.starts_with("graphql?")) return false;
  if (endpoint.find("://") != std::string_view::npos) return false;
  if (endpoint.find_first_of("{}") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < endpoint.size();) {
    // A byte that is not UTF-8 stands for itself (a C1 control when it is one).
    auto c = common::utf8::decode(endpoint, i);
    const char32_t cp = c ? *c : static_cast<unsigned char>(endpoint[i++]);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || common::utf8::is_white_space(cp)) return false;
  }
  return true;
}

std::optional<std::string> classify_read(std::string_view gh, const EnvPairs& env,
                                         const std::optional<std::string>& hostname,
                                         const std::vector<std::string>& endpoints,
                                         const std::optional<std::filesystem::path>& daemon_exe,
                                         const std::optional<std::string>& user_profile) {
  namespace sl = shim_lookup;
  const sl::Path exe = daemon_exe.value_or(sl::Path("/proc/self/exe"));
  std::optional<sl::Path> home;
  if (user_profile && !user_profile->empty()) home = sl::Path(*user_profile);
  const auto skip = sl::shim_skip_dirs(exe, std::nullopt, home);
  auto stem = multicall::command_stem(gh);
  if (!stem || common::ascii::lower(*stem) != "gh" ||
      !sl::is_real_target_candidate(sl::Path(std::string(gh)), exe, skip))
    return std::string("gh target is not a real gh executable");
  bool ok = !hostname || is_valid_hostname(*hostname);
  for (const auto& [name, value] : env) ok = ok && is_forwarded_env(name);
  for (const auto& e : endpoints) ok = ok && is_plain_rest_path(e);
  if (!ok) return std::string("not a brokerable gh api read");
  return std::nullopt;
}

}  // namespace dorv::gh_broker::classify
