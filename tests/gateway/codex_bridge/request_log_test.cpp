// The request log: held events written at flush, the cap, the announce flag.
#include "gateway/codex_bridge/request_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

TEST(RequestLog, StopsGrowingAtItsCap) {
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
  EXPECT_EQ(read(log.path()), line + line);
}

TEST(RequestLog, UnwritablePathIsAnError) {
  TempDir dir;
  fs::create_directories(dir.path);
  std::ofstream(dir.path / "file") << "x";
  RequestLog log(dir.path / "file" / "bridge.jsonl");
  log.append(event(1), true);
  auto r = log.flush();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file"), std::string::npos) << r.error().message();
  // The events are kept for a later flush.
  EXPECT_GT(log.bytes(), 0u);
}

}  // namespace
}  // namespace dorv::codex_bridge
