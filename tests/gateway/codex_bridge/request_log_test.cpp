// The request log: held events written at flush, the cap, the announce flag.
#include "gateway/codex_bridge/request_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace dorv::codex_bridge {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("dorv-request-log-" + std::to_string(::getpid()));
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::ordered_json event(int n) {
  return {{"ts_ms", n}, {"event", "e"}};
}

TEST(RequestLog, FlushWritesHeldEventsIntoAPrivateFolder) {
  TempDir dir;
  RequestLog log(dir.path / "sessions" / "7__9" / "bridge.jsonl");
  log.append(event(1), false);
  log.append(event(2), false);
  EXPECT_FALSE(log.announce());
  EXPECT_FALSE(fs::exists(log.path()));
  ASSERT_TRUE(log.flush());
  log.append(event(3), true);
  ASSERT_TRUE(log.flush());
  ASSERT_TRUE(log.flush());  // nothing held: nothing written
  EXPECT_EQ(read(log.path()),
            "{\"ts_ms\":1,\"event\":\"e\"}\n{\"ts_ms\":2,\"event\":\"e\"}\n"
            "{\"ts_ms\":3,\"event\":\"e\"}\n");
  EXPECT_TRUE(log.announce());
  struct stat st {};
  ASSERT_EQ(::stat(log.path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RequestLog, EndsWithOneTruncateLineAtItsBudget) {
  TempDir dir;
  const std::string line = "{\"ts_ms\":1,\"event\":\"e\"}\n";
  RequestLog log(dir.path / "bridge.jsonl", line.size() * 2);
  log.append(event(1), false);
  log.append(event(1), false);
  EXPECT_FALSE(log.full());
  log.append(event(1), false);
  EXPECT_TRUE(log.full());
  EXPECT_TRUE(log.announce());
  log.append(nlohmann::ordered_json{{"x", 1}}, false);  // small enough, but the log is full
  ASSERT_TRUE(log.flush());
  const auto text = read(log.path());
  ASSERT_TRUE(text.starts_with(line + line)) << text;
  const auto last = nlohmann::ordered_json::parse(text.substr(2 * line.size()));
  EXPECT_EQ(last["event"], "truncate");
  EXPECT_EQ(last["max_bytes"], line.size() * 2);
  EXPECT_EQ(std::string(last.begin().key()), "ts_ms");

  // A first event past a small budget leaves the truncate line alone.
  RequestLog small(dir.path / "small.jsonl", 100);
  small.append({{"ts_ms", 1}, {"event", "e"}, {"pad", std::string(100, 'x')}}, false);
  small.append(event(2), false);
  const auto only = read(small.path());
  ASSERT_EQ(std::count(only.begin(), only.end(), '\n'), 1) << only;
  EXPECT_TRUE(only.ends_with(R"(,"event":"truncate","max_bytes":100})"
                             "\n"))
      << only;
}

TEST(RequestLog, WritesInBatchesOfSixtyFour) {
  TempDir dir;
  RequestLog log(dir.path / "new" / "folder" / "bridge.jsonl");
  for (int i = 0; i < 63; ++i) log.append(event(i), false);
  EXPECT_FALSE(fs::exists(log.path()));
  log.append(event(63), false);
  ASSERT_TRUE(fs::exists(log.path()));
  std::size_t lines = 0;
  for (char c : read(log.path())) lines += c == '\n';
  EXPECT_EQ(lines, 64u);
}

TEST(RequestLog, DetailTextLosesItsSecrets) {
  TempDir dir;
  RequestLog log(dir.path / "bridge.jsonl");
  const std::string token = "sk-ant-api03-" + std::string(40, 'A');
  log.append({{"ts_ms", 1}, {"event", "e"}, {"detail", {"ok", "key " + token}}}, false);
  ASSERT_TRUE(log.flush());
  const auto text = read(log.path());
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("\"ok\""), std::string::npos) << text;
}

TEST(RequestLog, AnUnwritableLogGoesQuietForGood) {
  TempDir dir;
  fs::create_directories(dir.path);
  std::ofstream(dir.path / "file") << "x";
  RequestLog log(dir.path / "file" / "bridge.jsonl");
  log.append(event(1), true);
  auto r = log.flush();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file"), std::string::npos) << r.error().message();
  EXPECT_TRUE(log.failed());
  log.append(event(2), true);
  EXPECT_TRUE(log.flush());  // nothing more is tried
  EXPECT_EQ(log.bytes(), 0u);
}

}  // namespace
}  // namespace dorv::codex_bridge
