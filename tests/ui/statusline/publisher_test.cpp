#include <gtest/gtest.h>

#include <thread>

#include "test_support/temp_dir.hpp"
#include "ui/toast/statusline/publisher.hpp"

namespace sl = dorv::toast::statusline;

namespace {
struct Publisher : ::testing::Test {
  dorv::test::TempDir dir{"dorv-publisher"};
  std::filesystem::path path = sl::toast_file_path(dir.path(), 77);
  sl::StatusState read() const { return sl::read_status_state(path).value(); }
};
sl::StatusUsage usage(std::uint64_t generation, std::uint64_t requests) {
  return {"claude", "m", requests, 0, 0, 0, "unavailable", generation};
}
}  // namespace

TEST_F(Publisher, FirstFileAndReleaseRemovesTheLaunchFiles) {
  {
    auto p = sl::create_status_publisher(path, "deepseek");
    auto s = read();
    EXPECT_EQ(s.launch_nonce.size(), 32u);
    EXPECT_EQ(s.launch_nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.provider_label, "deepseek");
    EXPECT_FALSE(s.toast || s.usage || s.redaction);
    ASSERT_TRUE(s.owner_identity);
    EXPECT_EQ(s.owner_identity->pid, static_cast<std::uint32_t>(::getpid()));
    dorv::test::write_file(sl::sibling_path(path, "usage.json"), "{}");
    dorv::test::write_file(sl::sibling_path(path, "usage.lock"), "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(path.parent_path()));
}

TEST_F(Publisher, UsageGenerationsOrderTheUpdates) {
  auto p = sl::create_status_publisher(path, "claude");
  p->update_usage(usage(5, 10));
  std::filesystem::remove(path);
  p->clear_usage(5);  // not newer: nothing written
  EXPECT_FALSE(std::filesystem::exists(path));
  p->clear_usage(6);
  EXPECT_FALSE(read().usage);
  p->update_usage(usage(5, 99));
  EXPECT_FALSE(p->current_usage());
  p->update_usage(usage(6, 10));
  p->update_usage(usage(6, 9));  // fewer requests in one generation
  EXPECT_EQ(p->current_usage()->request_count, 10u);
  p->update_usage(usage(6, 10));
  p->update_usage(usage(7, 1));
  EXPECT_EQ(read().usage, usage(7, 1));
}

TEST_F(Publisher, EffortsRedactionAndToasts) {
  auto p = sl::create_status_publisher(path, "claude");
  std::filesystem::remove(path);
  p->push_effort_event("\x1b\x07", false);  // nothing left after cleaning: no write
  EXPECT_FALSE(std::filesystem::exists(path));
  p->push_effort_event(
      "a\x1b"
      "bcdefghijklmnopqrstuvwxyz",
      true);
  EXPECT_EQ(read().efforts.back().level, "abcdefghijklmnop");
  for (int i = 0; i < 300; ++i) p->push_effort_event("high", false);
  EXPECT_EQ(read().efforts.size(), 256u);

  p->merge_redaction({{{"b", 3}, {"a", 1}}, 2});
  p->merge_redaction({{{"b", 1}, {"c", 4}}, 0});
  EXPECT_EQ(read().redaction, (sl::Counts{{{"a", 1}, {"b", 3}, {"c", 4}}, 2}));

  const auto now = std::chrono::steady_clock::now();
  p->publish_toast(sl::ToastUpsert{"k1", {"warned", sl::Severity::warn, std::nullopt}});
  p->publish_toast(
      sl::ToastUpsert{"k2", {"later info", sl::Severity::info, now + std::chrono::seconds(60)}});
  auto s = read();
  EXPECT_EQ(s.toast->text, "warned");  // the higher severity wins
  EXPECT_FALSE(s.toast->expires_ms);
  p->publish_toast(sl::ToastRemove{"k1"});
  s = read();
  EXPECT_EQ(s.toast->text, "later info");
  ASSERT_TRUE(s.toast->expires_ms);
  EXPECT_LE(*s.toast->expires_ms - s.updated_ms, 60000u);
  EXPECT_GE(*s.toast->expires_ms - s.updated_ms, 59000u);
}

TEST(PublisherEfforts, PruneKeepsTheLastTenMinutesAndTheNewest256) {
  std::vector<sl::EffortEvent> e{{0, "old", false}, {1, "edge", false}, {2, "in", false}};
  sl::prune_efforts(e, 600001);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e.front().level, "edge");
}

TEST_F(Publisher, ConcurrentWritersLeaveTheNewestWholeDocument) {
  auto p = sl::create_status_publisher(path, "claude");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          p->update_usage(usage(0, static_cast<std::uint64_t>(t * 50 + i)));
      });
  }
  // Whatever order the threads ran in, the file holds the largest count stored in memory.
  EXPECT_EQ(read().usage, p->current_usage());
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 1u);
}
