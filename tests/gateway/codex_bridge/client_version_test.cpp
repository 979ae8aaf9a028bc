// The Codex client version resolver: seeded once, refreshed at most once a minute, a failed
// fetch keeping the version in use, concurrent refreshes served by one fetch.
#include "gateway/codex_bridge/client_version.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dorv::codex_bridge {
namespace {

using namespace std::chrono_literals;

struct Script {
  std::chrono::steady_clock::time_point now{};
  std::atomic<int> seeds{0}, fetches{0};
  std::optional<std::string> served;
  std::vector<std::string> said;
};

CodexClientVersion resolver_of(Script& s) {
  return CodexClientVersion(
      [&s] {
        ++s.seeds;
        return std::string("0.171.0");
      },
      [&s]() -> std::optional<std::string> {
        ++s.fetches;
        return s.served;
      },
      [&s] { return s.now; }, [&s](const std::string& m) { s.said.push_back(m); });
}

TEST(CodexClientVersion, RefreshesAtMostOnceAMinuteAndKeepsTheOldOnFailure) {
  Script s;
  auto v = resolver_of(s);
  EXPECT_EQ(v.get(false), "0.171.0");
  EXPECT_EQ(v.get(false), "0.171.0");
  EXPECT_EQ(s.seeds, 1);
  EXPECT_EQ(s.fetches, 0);  // reading never fetches

  // A failed fetch keeps the version and still counts as the minute's attempt.
  EXPECT_EQ(v.get(true), "0.171.0");
  EXPECT_EQ(s.fetches, 1);
  s.served = "0.180.0";
  s.now += 30s;
  EXPECT_EQ(v.get(true), "0.171.0");
  EXPECT_EQ(s.fetches, 1);
  s.now += 29s;  // 59 whole seconds since the attempt: still within the minute
  EXPECT_EQ(v.get(true), "0.171.0");
  EXPECT_EQ(s.fetches, 1);
  s.now += 1s;
  EXPECT_EQ(v.get(true), "0.180.0");
  EXPECT_EQ(s.fetches, 2);
  EXPECT_EQ(v.get(false), "0.180.0");
  ASSERT_EQ(s.said.size(), 1u);
  EXPECT_EQ(s.said[0], "refreshed Codex subscription client version to 0.180.0");
  // An empty answer is no version.
  s.served = "";
  s.now += 61s;
  EXPECT_EQ(v.get(true), "0.180.0");
  EXPECT_EQ(s.seeds, 1);
}

TEST(CodexClientVersion, ConcurrentRefreshesRunOneFetch) {
  Script s;
  s.served = "1.2.3";
  auto v = resolver_of(s);
  std::vector<std::jthread> threads;
  std::atomic<int> fresh{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (v.get(true) == "1.2.3") ++fresh;
    });
  threads.clear();
  EXPECT_EQ(s.fetches, 1);
  EXPECT_EQ(s.seeds, 1);
  EXPECT_EQ(fresh, 8);  // a refresh waits for the one under way and gets its answer
}

}  // namespace
}  // namespace dorv::codex_bridge
