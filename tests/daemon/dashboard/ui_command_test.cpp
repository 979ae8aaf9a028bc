// `dorv ui` against a real daemon started in a temporary home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

namespace {
struct Daemon {
  dorv::test::HookRunner dorv;
  ~Daemon() { dorv.run({"daemon", "stop"}, ""); }
};
}  // namespace

TEST(UiCommand, NoOpenPrintsOneAddressAndJsonWins) {
  Daemon d;
  // No browser can be found on this PATH: --no-open never looks for one.
  auto url = d.dorv.run({"ui", "--no-open"}, "");
  ASSERT_EQ(url.code, 0) << url.err;
  ASSERT_EQ(std::count(url.out.begin(), url.out.end(), '\n'), 1) << url.out;
  EXPECT_EQ(url.out.rfind("http://127.0.0.1:", 0), 0u) << url.out;
  EXPECT_EQ(url.out.size(), url.out.find("/?token=") + 8 + 22 + 1);  // a 22-character token

  auto state = d.dorv.run({"ui", "--json", "--no-open"}, "");
  ASSERT_EQ(state.code, 0) << state.err;
  auto doc = nlohmann::json::parse(state.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << state.out;
  EXPECT_EQ(doc["daemon"]["dashboard_port"],
            std::stoi(url.out.substr(17, url.out.find('/', 17) - 17)));
  EXPECT_TRUE(doc["sessions"].is_array());

  // Without a browser the note names the URL's fallback and the daemon's pid.
  auto open = d.dorv.run({"ui"}, "", {{"PATH", "/nonexistent"}});
  EXPECT_EQ(open.code, 1);
  EXPECT_NE(open.err.find("note: could not auto-open browser ("), std::string::npos) << open.err;
  EXPECT_NE(open.err.find("); paste the URL above. (daemon pid "), std::string::npos) << open.err;
}
