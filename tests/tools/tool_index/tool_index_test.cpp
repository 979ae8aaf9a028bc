#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "test_support/temp_dir.hpp"
#include "tools/tool_run/tool_index.hpp"

namespace fs = std::filesystem;
using namespace dorv::tool_run;

namespace {
struct TempDir : dorv::test::TempDir {
  TempDir() : dorv::test::TempDir("dorv-tool-index") {}
};
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}
}  // namespace

TEST(ToolIdCounter, ReadsTrimsAndRewrites) {
  struct Case {
    std::optional<std::string> before;
    std::uint32_t id;
  } cases[] = {{std::nullopt, 1}, {" 41 \n", 42}, {"garbage", 1}, {"", 1}};
  for (const auto& c : cases) {
    TempDir t;
    if (c.before) write(t.path() / "tools/next_id", *c.before);
    auto id = allocate_tool_id(t.path());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(read(t.path() / "tools/next_id"), std::to_string(c.id));
  }
}

TEST(ToolIdCounter, RefusesToWrapAndKeepsTheFile) {
  TempDir t;
  write(t.path() / "tools/next_id", "4294967295");
  auto id = allocate_tool_id(t.path());
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("overflowed u32"), std::string::npos);
  EXPECT_EQ(read(t.path() / "tools/next_id"), "4294967295");
}

TEST(ToolIdCounter, ConcurrentProcessesGetDistinctIds) {
  TempDir t;
  constexpr int kProcs = 4, kEach = 50;
  std::vector<int> pipes;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0; i < kEach; ++i) {
        auto id = allocate_tool_id(t.path());
        std::uint32_t v = id ? *id : 0;
        (void)!::write(fds[1], &v, sizeof v);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    pipes.push_back(fds[0]);
    kids.push_back(pid);
  }
  std::set<std::uint32_t> seen;
  for (int fd : pipes) {
    std::uint32_t v;
    while (::read(fd, &v, sizeof v) == sizeof v) {
      EXPECT_NE(v, 0u);
      EXPECT_TRUE(seen.insert(v).second) << "id handed out twice: " << v;
    }
    ::close(fd);
  }
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  EXPECT_EQ(seen.size(), std::size_t(kProcs * kEach));
  EXPECT_EQ(*seen.rbegin(), std::uint32_t(kProcs * kEach));
}

TEST(ToolLedger, LinesCarryTagFirstVersionLastAndRedactedArgs) {
  TempDir t;
  std::string key = "sk-ant-" + std::string(40, 'a');
  ASSERT_TRUE(append_index_event(
      t.path(),
      Started{3, "ci/check.sh", {"--token=abc", "plain", "key: " + key}, 99, 123456, 1700}));
  ASSERT_TRUE(append_index_event(t.path(), Finished{3, -1, 1800}));
  ASSERT_TRUE(append_index_event(t.path(), ObservationDelayed{4, "late", 2, 1900}));
  EXPECT_EQ(read(t.path() / "tools/index.jsonl"),
            "{\"event\":\"started\",\"tool_id\":3,\"tool\":\"ci/"
            "check.sh\",\"args\":[\"--token=<redacted>\","
            "\"plain\",\"key: "
            "[REDACTED:anthropic]\"],\"pid\":99,\"pid_start_time\":123456,\"started_at_ms\":1700,"
            "\"v\":1}\n"
            "{\"event\":\"finished\",\"tool_id\":3,\"exit_code\":-1,\"ended_at_ms\":1800,\"v\":1}\n"
            "{\"event\":\"observation-delayed\",\"tool_id\":4,\"reason\":\"late\",\"exit_code\":2,"
            "\"ended_at_ms\":1900,\"v\":1}\n");
}

TEST(ToolLedger, ConcurrentAppendersNeverMergeLines) {
  TempDir t;
  std::vector<std::jthread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i)
        (void)append_index_event(
            t.path(), Aborted{std::uint32_t(w * 1000 + i), std::string(500, char('a' + w)), i});
    });
  }
  threads.clear();
  std::ifstream in(t.path() / "tools/index.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(line.starts_with("{\"event\":\"aborted\"") && line.ends_with(",\"v\":1}")) << line;
  }
  EXPECT_EQ(lines, 800);
}
