#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "ui/toast/compositor/queue.hpp"
#include "ui/toast/compositor/sink.hpp"

namespace tc = dorv::toast::compositor;
using namespace std::chrono_literals;

namespace {
const tc::MonoTime t0{1000s};
tc::Toast toast(std::string key, std::string text, tc::ToastSeverity sev, tc::MonoTime posted,
                std::optional<tc::MonoTime> expires = std::nullopt) {
  return {std::move(key), std::move(text), posted, expires, sev};
}
std::optional<std::string> top_key(const tc::ToastQueue& q, tc::MonoTime now) {
  const auto* t = q.top(now);
  return t ? std::optional(t->key) : std::nullopt;
}
}  // namespace

TEST(ToastQueue, RepostsChangeOnlyWhatTheyChange) {
  tc::ToastQueue q;
  EXPECT_TRUE(q.apply(tc::Upsert{toast("a", "x", tc::ToastSeverity::info, t0)}));
  EXPECT_TRUE(q.apply(tc::Upsert{toast("b", "y", tc::ToastSeverity::info, t0 + 1s)}));
  // Identical but for posted_at: no change, so "a" does not move ahead of the newer "b".
  EXPECT_FALSE(q.apply(tc::Upsert{toast("a", "x", tc::ToastSeverity::info, t0 + 2s)}));
  EXPECT_EQ(top_key(q, t0 + 2s), "b");
  EXPECT_TRUE(q.apply(tc::Upsert{toast("a", "x2", tc::ToastSeverity::info, t0 + 3s)}));
  EXPECT_EQ(top_key(q, t0 + 3s), "a");
  EXPECT_TRUE(q.apply(tc::Upsert{toast("b", "y", tc::ToastSeverity::info, t0 + 4s, t0 + 60s)}));
  EXPECT_EQ(top_key(q, t0 + 4s), "b");
  EXPECT_FALSE(q.apply(tc::Remove{"zz"}));
  EXPECT_TRUE(q.apply(tc::Remove{"b"}));
}

TEST(ToastQueue, SeverityThenRecencyThenTheLastKey) {
  tc::ToastQueue q;
  q.apply(tc::Upsert{toast("old-alert", "!", tc::ToastSeverity::alert, t0)});
  q.apply(tc::Upsert{toast("new-info", "i", tc::ToastSeverity::info, t0 + 100s)});
  EXPECT_EQ(top_key(q, t0 + 100s), "old-alert");
  q.apply(tc::Remove{"old-alert"});
  q.apply(tc::Upsert{toast("m", "i", tc::ToastSeverity::info, t0 + 100s)});
  EXPECT_EQ(top_key(q, t0 + 100s), "new-info");  // equal: the key that sorts last
}

TEST(ToastQueue, ExpiryPinnedToastsAndDismissal) {
  tc::ToastQueue q;
  EXPECT_EQ(q.snapshot(t0, "cpu").top, std::nullopt);
  q.post(tc::Upsert{toast("cpu", "hot", tc::ToastSeverity::warn, t0)});
  q.dismiss_top_except(t0, "cpu");  // only the pinned toast is live
  auto s = q.snapshot(t0, "cpu");
  ASSERT_TRUE(s.pinned && s.top);
  EXPECT_FALSE(s.other);
  q.post(tc::Upsert{toast("soul", "hello", tc::ToastSeverity::info, t0, t0 + 5s)});
  s = q.snapshot(t0 + 1s, "cpu");
  ASSERT_TRUE(s.other);
  EXPECT_EQ(s.other->key, "soul");
  EXPECT_EQ(s.top->key, "cpu");
  // At its expiry instant a toast is no longer live, and the snapshot drops it.
  EXPECT_EQ(top_key(q, t0 + 5s), "cpu");
  s = q.snapshot(t0 + 5s, "cpu");
  EXPECT_FALSE(s.other);
  q.dismiss_top(t0 + 5s);
  EXPECT_TRUE(q.empty());
  q.dismiss_top(t0 + 5s);
  EXPECT_TRUE(q.empty());
  q.post(tc::Upsert{toast("gone", "x", tc::ToastSeverity::alert, t0, t0 + 1s)});
  s = q.snapshot(t0 + 2s, "cpu");
  EXPECT_FALSE(s.pinned || s.other || s.top);
  EXPECT_TRUE(q.empty());
}

TEST(ToastQueue, ExpiryThatOverflowsIsNone) {
  const tc::MonoTime late{tc::MonoTime::duration::max() - 1ns};
  EXPECT_EQ(tc::expiry_after(late, 10ns), std::nullopt);
  EXPECT_EQ(tc::expiry_after(t0, 5s), t0 + 5s);
  EXPECT_EQ(tc::strip_control_chars("a\x1b]52;c;x\x07\xc2\x9b"
                                    "b\xc2\xa0"),
            "a]52;c;xb\xc2\xa0");
}

TEST(ToastSink, PostsToTheSharedQueueTheStatusFileOrNowhere) {
  tc::post_toast(tc::SinkOff{}, tc::Remove{"x"});
  auto queue = std::make_shared<tc::ToastQueue>();
  const tc::ToastSink a = tc::SinkOverlay{queue}, b = a;
  tc::post_toast(a, tc::Upsert{toast("k", "one", tc::ToastSeverity::info, t0)});
  tc::post_toast(b, tc::Upsert{toast("k2", "two", tc::ToastSeverity::warn, t0)});
  EXPECT_EQ(top_key(*queue, t0), "k2");
  tc::post_toast(b, tc::Remove{"k2"});
  EXPECT_EQ(top_key(*queue, t0), "k");

  dorv::test::TempDir dir("dorv-sink");
  const auto path = dorv::toast::statusline::toast_file_path(dir.path(), 5);
  auto publisher = dorv::toast::statusline::create_status_publisher(path, "claude");
  const tc::ToastSink file = tc::SinkStatusFile{publisher};
  const auto now = std::chrono::steady_clock::now();
  tc::post_toast(file, tc::Upsert{toast("soul", "hello", tc::ToastSeverity::alert, now)});
  auto state = dorv::toast::statusline::read_status_state(path);
  ASSERT_TRUE(state && state->toast);
  EXPECT_EQ(state->toast->text, "hello");
  EXPECT_EQ(state->toast->severity, tc::ToastSeverity::alert);
  tc::post_toast(file, tc::Remove{"soul"});
  EXPECT_FALSE(dorv::toast::statusline::read_status_state(path)->toast);
}
