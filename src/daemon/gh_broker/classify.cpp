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

namespace {

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_space_or_control(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_plain_rest_path(std::string_view endpoint) {
  std::string_view rest = endpoint;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (endpoint.starts_with('-')) return false;
  if (rest == "graphql" || rest.starts_with("graphql?")) return false;
  if (endpoint.find("://") != std::string_view::npos) return false;
  if (endpoint.find_first_of("{}") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < endpoint.size();)
    if (is_space_or_control(next_code_point(endpoint, i))) return false;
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
