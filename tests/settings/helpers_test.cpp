#include <gtest/gtest.h>

#include "daemon/dashboard_url.hpp"
#include "runner/markers.hpp"
#include "shim_telemetry/environment.hpp"
#include "test_runtime/summary.hpp"

namespace store = dorv::test_runtime::store;

TEST(TestRuntimeSummary, VerdictsDurationsAndPadding) {
  EXPECT_EQ(store::duration_text(999), "999ms");
  EXPECT_EQ(store::duration_text(1000), "1.0s");
  EXPECT_EQ(store::duration_text(59999), "60.0s");
  EXPECT_EQ(store::duration_text(60000), "1m0s");
  EXPECT_EQ(store::duration_text(125000), "2m5s");
  EXPECT_EQ(store::verdict({"unit", 4, 0, 0}), "little history, prefer run-all");
  EXPECT_EQ(store::verdict({"unit", 5, 0, 30000}), "cheap");
  EXPECT_EQ(store::verdict({"unit", 5, 0, 30001}), "expensive");
  std::vector<std::string> lines;
  store::format_summary_lines({{"unit", 7, 950, 12300}, {"a-very-long-bucket", 1, 0, 0}}, lines);
  EXPECT_EQ(lines[0], "unit         p50=950ms     p90=12.3s     n=7    \u2192 cheap");
  EXPECT_TRUE(lines[1].starts_with("a-very-long-bucket p50=0ms"));
  std::vector<store::BucketSummary> list = {{"e2e"}, {"unit"}, {"e2e"}};
  store::keep_bucket(list, "e2e");
  EXPECT_EQ(list.size(), 2u);
  store::keep_bucket(list, "smoke");
  EXPECT_TRUE(list.empty());
}

TEST(SmallHelpers, MarkersTelemetryAndDashboard) {
  EXPECT_TRUE(dorv::runner::is_unrecognized_marker_file("NOTES.MD"));
  EXPECT_FALSE(dorv::runner::is_unrecognized_marker_file("Done.md"));
  EXPECT_FALSE(dorv::runner::is_unrecognized_marker_file("BLOCKED.md"));
  EXPECT_FALSE(dorv::runner::is_unrecognized_marker_file("x.markdown"));
  char a[] = "DORV_=1", b[] = "dorv_x=2", c[] = "DORVX=3", d[] = "DORV_DAEMON_HTTP_TOKEN=s",
       e[] = "DORV_DAEMON_HTTP_TOKEN2=t", f[] = "DORV_MODE=\xff";
  char* env[] = {a, b, c, d, e, f, nullptr};
  auto pairs = dorv::shim_telemetry::dorv_environment(env);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "DORV_");
  EXPECT_EQ(pairs[1].first, "DORV_DAEMON_HTTP_TOKEN2");
  EXPECT_EQ(pairs[2].second, "\xff");
  EXPECT_EQ(dorv::daemon::http::dashboard_url(8080, "t"), "http://127.0.0.1:8080/?token=t");
}

#include "graphics/sixel_demo.hpp"

TEST(SixelDemo, BoxesFittingAndOutput) {
  using dorv::graphics::demo_box;
  using dorv::graphics::fit_size;
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(demo_box(true, 100), (P{800, 450}));
  EXPECT_EQ(demo_box(true, 20), (P{240, 135}));
  EXPECT_EQ(demo_box(true, 200), (P{960, 540}));
  EXPECT_EQ(demo_box(false, 100), (P{640, 360}));
  EXPECT_EQ(demo_box(true, 0), (P{640, 360}));
  EXPECT_EQ(fit_size(2000, 500, 800, 450), (P{800, 200}));  // wider: fitted by width
  EXPECT_EQ(fit_size(500, 1000, 800, 450), (P{225, 450}));  // taller: fitted by height
  auto img = dorv::graphics::decode_demo_image(240, 135);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 240u);
  EXPECT_EQ(img->height, 135u);
  auto text = dorv::graphics::render_sixel_demo(true, 20);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("\x1bPq\"1;1;240;135"));
  EXPECT_TRUE(text->ends_with("\x1b\\\ndorv Sixel demo: hero-dorv\n"));
}

#include <cstdlib>

#include "antigravity_cli/options.hpp"

TEST(InstallerEnvironment, PairsOnlyForSetUnicodeValues) {
  using dorv::antigravity_cli::env_var_pair;
  const char* name = "DORV_TEST_INSTALLER_PAIR";
  ::unsetenv(name);
  EXPECT_FALSE(env_var_pair(name));
  struct Case {
    const char* value;
    bool pair;
  } cases[] = {{"C:\\Users\\me\\AppData\\Local", true},
               {"", true},
               {"caf\xc3\xa9", true},
               {"\xff", false},
               {"\xed\xa0\x80", false}};  // an encoded surrogate is not Unicode either
  for (const auto& c : cases) {
    ::setenv(name, c.value, 1);
    auto p = env_var_pair(name);
    EXPECT_EQ(p.has_value(), c.pair) << c.value;
    if (p) EXPECT_EQ(*p, (std::pair<std::string, std::string>{name, c.value}));
  }
  ::unsetenv(name);
}
