#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support/temp_dir.hpp"
#include "ui/toast/statusline/state.hpp"

namespace sl = dorv::toast::statusline;

TEST(StatusStateFile, WritesCompactMembersInOrder) {
  sl::StatusState fresh;
  fresh.updated_ms = 7;
  fresh.launch_nonce = "ab";
  fresh.provider_label = "claude";
  // A fresh launch: null toast, usage and redaction, no efforts key.
  EXPECT_EQ(
      sl::status_state_json(fresh),
      R"({"updated_ms":7,"owner_identity":null,"launch_nonce":"ab","provider_label":"claude",)"
      R"("toast":null,"usage":null,"redaction":null})");

  sl::StatusState s = fresh;
  s.owner_identity = sl::ProcessIdentity{12, 34};
  s.toast = sl::StatusToast{"t\x7f", sl::Severity::warn, std::nullopt};
  s.usage = sl::StatusUsage{"codex", "m", 1, 2, 3, 4, "cold", 5};
  s.redaction = sl::Counts{{{"b", 1}, {"A", 2}}, 0};
  s.efforts = {{9, "high", true}};
  EXPECT_EQ(sl::status_state_json(s),
            R"({"updated_ms":7,"owner_identity":{"pid":12,"start_time":34},"launch_nonce":"ab",)"
            R"("provider_label":"claude","toast":{"text":"t)"
            "\x7f"
            R"(","severity":"warn","expires_ms":null},)"
            R"("usage":{"provider":"codex","model":"m","request_count":1,"cached_input_tokens":2,)"
            R"("uncached_input_tokens":3,"output_tokens":4,"cache_health":"cold","generation":5},)"
            R"("redaction":{"kinds":{"A":2,"b":1},"unknown_tokens":0},)"
            R"("efforts":[{"ms":9,"level":"high","agent":true}]})");
  EXPECT_EQ(sl::parse_status_state(sl::status_state_json(s)).value(), s);
}

TEST(StatusStateFile, ReadsDefaultsAndSkipsUnknownKeys) {
  auto s = sl::parse_status_state(
      R"({"updated_ms":1,"x":{"deep":[1]},"toast":{"text":"a","severity":"info","y":null},)"
      R"("usage":{"provider":"p","model":"m","request_count":0,"cached_input_tokens":0,)"
      R"("uncached_input_tokens":0,"output_tokens":0,"cache_health":"unavailable","z":1},)"
      R"("efforts":[{"ms":1,"level":"low"}]})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->launch_nonce, "");
  EXPECT_FALSE(s->owner_identity);
  EXPECT_FALSE(s->toast->expires_ms);
  EXPECT_EQ(s->usage->generation, 0u);
  EXPECT_FALSE(s->efforts[0].agent);
  EXPECT_TRUE(sl::parse_status_state(R"({"updated_ms":1,"efforts":[]})")->efforts.empty());
}

TEST(StatusStateFile, RejectsTheWholeDocument) {
  for (const char* bad : {
           R"({"launch_nonce":"n"})",                                     // no updated_ms
           R"({"updated_ms":1,"toast":{"text":"a","severity":"Warn"}})",  // case of a severity
           R"({"updated_ms":1,"efforts":null})",
           R"({"updated_ms":1,"launch_nonce":null})",
           R"({"updated_ms":1,"updated_ms":2})",  // a member twice
           R"({"updated_ms":-1})",
           R"([1])",
           "{\"updated_ms\":1",
           "",
       })
    EXPECT_FALSE(sl::parse_status_state(bad)) << bad;
}

TEST(StatusStateFile, StoreReplacesTheFileAndLeavesNoTemporary) {
  dorv::test::TempDir dir("dorv-status");
  const auto path = sl::toast_file_path(dir.path(), 42);
  EXPECT_EQ(path, dir.path() / "toasts" / "42.json");
  EXPECT_EQ(sl::sibling_path(path, "usage.state.json"),
            dir.path() / "toasts" / "42.usage.state.json");
  EXPECT_FALSE(sl::read_status_state(path));
  sl::StatusState s;
  s.updated_ms = 1;
  ASSERT_TRUE(sl::store_status_state(path, s));
  s.updated_ms = 2;
  ASSERT_TRUE(sl::store_status_state(path, s));
  EXPECT_EQ(sl::read_status_state(path)->updated_ms, 2u);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  // A folder where the file should be: the store fails and says so.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "x");
  EXPECT_FALSE(sl::store_status_state(path, s));
}
