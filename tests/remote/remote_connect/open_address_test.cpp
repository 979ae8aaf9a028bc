#include "remote/remote_connect/open_address.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorv::remote_connect {
namespace {

TEST(RemoteOpenAddress, Checks) {
  struct Case {
    std::string in, out;  // the serialised address, or "!" and the reason
  };
  const std::vector<Case> cases = {
      {"  https://example.test  ", "https://example.test/"},
      {"HTTPS://EXAMPLE.TEST/A", "https://example.test/A"},
      {"http://LocalHost:3000/x", "http://localhost:3000/x"},
      {"http://127.8.9.10", "http://127.8.9.10/"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"http://example.test", "!only https or loopback http is allowed"},
      {"http://128.0.0.1", "!only https or loopback http is allowed"},
      {"ftp://example.test", "!only https addresses are allowed"},
      {"file:///etc/passwd", "!only https addresses are allowed"},
      {"javascript:alert(1)", "!only https addresses are allowed"},
      {"https://user@example.test", "!addresses with credentials are not allowed"},
      {"https://:secret@example.test", "!addresses with credentials are not allowed"},
      {"", "!not a valid address"},
      {"example.test", "!not a valid address"},
      {"https://" + std::string(2048 - 9, 'a') + "/", "https://" + std::string(2039, 'a') + "/"},
      {"https://" + std::string(2048 - 8, 'a') + "/", "!address too long"},
  };
  for (const auto& c : cases) {
    auto r = check_open_address(c.in);
    EXPECT_EQ(r ? *r : "!" + r.error().message(), c.out) << c.in.substr(0, 60);
  }
}

TEST(RemoteOpenAddress, EventNoticesAndGrant) {
  std::vector<std::string> notices, opened;
  auto notice = [&](const std::string& l) { notices.push_back(l); };
  bool fails = false;
  auto opener = [&](const std::string& u) -> common::Result<void> {
    opened.push_back(u);
    if (fails) return common::fail(std::string("no browser"));
    return {};
  };
  open_url({{"type", "open_url"}, {"url", "https://x.test"}}, false, opener, notice);
  open_url({{"type", "open_url"}, {"url", 5}}, true, opener, notice);
  open_url({{"type", "open_url"}, {"url", "https://x.test"}}, true, opener, notice);
  fails = true;
  open_url({{"type", "open_url"}, {"url", "https://y.test"}}, true, opener, notice);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://x.test/", "https://y.test/"}));
  EXPECT_EQ(notices,
            (std::vector<std::string>{
                "help.tovi.dev refused to open an address (remote control is not granted).",
                "help.tovi.dev refused to open an address (not a valid address).",
                "help.tovi.dev opened in your browser: https://x.test/",
                "help.tovi.dev could not open: https://y.test/"}));
}

}  // namespace
}  // namespace dorv::remote_connect
