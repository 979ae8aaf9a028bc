/*
 * Picks the DORV_ variables out of a null-terminated environment array, leaving out the token.
 */
#include "shims/shim_telemetry/environment.hpp"

#include <cstring>

namespace dorv::shim_telemetry {

std::vector<std::pair<std::string, std::string>> dorv_environment(char** environment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environment; e && *e; ++e) {
    // The first "=" splits, so "DORV_X=a=b" gives the value "a=b".
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, static_cast<size_t>(eq - *e));
    if (name.size() >= 5 && name.starts_with("DORV_") && name != "DORV_DAEMON_HTTP_TOKEN")
      out.emplace_back(std::move(name), std::string(eq + 1));
  }
  return out;
}

}  // namespace dorv::shim_telemetry
