#include "daemon/gh_broker/classify.hpp"

#include "common/ascii.hpp"

namespace dorv::gh_broker::classify {

std::optional<std::string_view> is_valid_gh_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!common::ascii::is_alnum(c) && c != '-' && c != '.' && c != ':') return std::nullopt;
  return host;
}

}  // namespace dorv::gh_broker::classify
