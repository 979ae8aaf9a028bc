// The base URL an OpenCode launch is pointed at: what is refused, and the one form it is given.
#include <gtest/gtest.h>

#include "agents/opencode_harness.hpp"

namespace {

using dorv::opencode_harness::normalize_base_url;

constexpr std::string_view kInvalid = "invalid OpenCode base URL";
constexpr std::string_view kShape =
    "OpenCode base URL must be HTTP(S) without credentials, query or fragment";
constexpr std::string_view kLoopback =
    "OpenCode base URL must be HTTPS, or plain HTTP to a loopback address";

TEST(OpenCodeBaseUrl, TrailingSlashesGoAndOneV1Ends) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1"},
      {"https://gateway.test/api//", "https://gateway.test/api/v1"},
      {"https://gateway.test/v1/", "https://gateway.test/v1"},
      {"https://gateway.test/v1", "https://gateway.test/v1"},
      {"https://gateway.test/v10", "https://gateway.test/v10/v1"},
      {"http://localhost:9", "http://localhost:9/v1"},
      {"http://[::1]:9/", "http://[::1]:9/v1"},
      {"http://127.1.2.3/", "http://127.1.2.3/v1"},
  };
  for (const auto& [in, want] : cases) {
    auto r = normalize_base_url(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(OpenCodeBaseUrl, RefusesWhatIsNotAPlainHttpEndpoint) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", kInvalid},
      {"127.0.0.1:8080", kInvalid},
      {"not a url", kInvalid},
      {std::string("http://127.0.0.1/\0@evil", 23), kInvalid},
      {"ftp://127.0.0.1/", kShape},
      {"file:///etc/passwd", kShape},
      {"http://user@127.0.0.1/", kShape},
      {"http://user:secret@127.0.0.1/", kShape},
      {"http://127.0.0.1/?key=1", kShape},
      {"http://127.0.0.1/#part", kShape},
      // Plain HTTP would carry the key off the machine.
      {"http://gateway.test/", kLoopback},
      {"http://127.0.0.1.evil.test/", kLoopback},
      {"http://10.0.0.1:8080/", kLoopback},
  };
  for (const auto& [in, want] : cases) {
    auto r = normalize_base_url(in);
    ASSERT_FALSE(r) << in << " gave " << *r;
    EXPECT_EQ(r.error().message(), want) << in;
  }
}

}  // namespace
