#include "remote/remote_connect/open_address.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "daemon/http/ui.hpp"
#include "entry/multicall/remote_assist.hpp"
#include "remote/remote_connect/url.hpp"

namespace dorv::remote_connect {

bool is_loopback_host(std::string_view host) {
  if (common::ascii::iequals(host, "localhost")) return true;
  if (host.starts_with('[') && host.ends_with(']')) {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1 &&
           std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
  }
  std::string h(host);
  in_addr a{};
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 &&
         (reinterpret_cast<const unsigned char*>(&a.s_addr)[0] == 127);
}

common::Result<std::string> check_open_address(std::string_view text) {
  auto fail = [](const char* reason) { return common::fail(std::string(reason)); };
  std::string_view t = common::utf8::trim_white_space(text);
  if (t.size() > kMaxOpenAddress) return fail("address too long");
  auto url = transport::parse_url(t);
  if (!url) return fail("not a valid address");
  if (!url->username.empty() || url->password)
    return fail("addresses with credentials are not allowed");
  if (url->scheme == "http") {
    if (url->host.empty() || !is_loopback_host(url->host))
      return fail("only https or loopback http is allowed");
  } else if (url->scheme != "https") {
    return fail("only https addresses are allowed");
  }
  if (url->host.empty()) return fail("missing host");
  return url->text();
}

void open_url(const nlohmann::json& event, bool allowed, const Opener& opener,
              const Notice& notice) {
  const std::string service(multicall::kRemoteServiceHost);
  if (!allowed) {
    notice(service + " refused to open an address (remote control is not granted).");
    return;
  }
  auto it = event.find("url");
  std::string text = it != event.end() && it->is_string() ? it->get<std::string>() : "";
  auto checked = check_open_address(text);
  if (!checked) {
    notice(service + " refused to open an address (" + checked.error().message() + ").");
    return;
  }
  if (opener(*checked))
    notice(service + " opened in your browser: " + *checked);
  else
    notice(service + " could not open: " + *checked);
}

common::Result<void> open_in_browser(const std::string& url) {
  return daemon::http::open_url(url);
}

}  // namespace dorv::remote_connect
