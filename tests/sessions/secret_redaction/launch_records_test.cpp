#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/launch_plan/read.hpp"
#include "core/secret_redaction/logging/launch_records.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::secret_redaction::logging {
namespace {
namespace fs = std::filesystem;
using launch_plan::launch_record_from_slice;
using launch_plan::LaunchRecord;

const Redactor kKeep = [](std::string_view s) { return std::string(s); };

constexpr const char* kRequired =
    R"("id":"1-2","source":"direct","dorv_pid":7,"backend":"claude","launch_mode":"pty",)"
    R"("command":[],"dorv_argv":["dorv"],"launched_at_ms":5)";

std::string record_with(const std::string& extra) {
  return std::string("{") + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(LaunchRecordRead, RequiredKeysAndOptionalDefaults) {
  auto r = launch_record_from_slice(record_with(""));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->cwd || r->repo_root || r->exited_at_ms || r->exit_code || r->failure_reason ||
               r->metered_warning || r->soul);
  auto full = launch_record_from_slice(record_with(
      R"("exit_code":-1,"soul":null,"backend2":{"a":1},"cwd":"/w","exited_at_ms":null)"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->exit_code, -1);
  EXPECT_EQ(full->cwd, "/w");
  auto any_backend = launch_record_from_slice(
      R"({"id":"x","source":"s","dorv_pid":4294967295,"backend":"not-a-harness",)"
      R"("launch_mode":"?","command":[],"dorv_argv":[],"launched_at_ms":0})");
  ASSERT_TRUE(any_backend) << any_backend.error().message();
  EXPECT_EQ(any_backend->dorv_pid, 4294967295u);

  const std::pair<std::string, std::string> bad[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"x","source":"s"})", "missing field `dorv_pid`"},
      {record_with(R"("exit_code":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"x","source":"s","dorv_pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {record_with(R"("command":null)"), "duplicate field `command`"},
      {R"({"command":null})", "invalid type: null, expected a sequence"},
      {record_with(R"("id":"again")"), "duplicate field `id`"},
      {record_with(R"("exited_at_ms":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {record_with("") + "\n}", "trailing characters"},
  };
  for (const auto& [doc, text] : bad) {
    auto r2 = launch_record_from_slice(doc);
    ASSERT_FALSE(r2) << doc;
    EXPECT_EQ(r2.error().text(), text) << doc;
  }
}

class LaunchRecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-launches-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    state_ = tmpl;
  }
  void TearDown() override { fs::remove_all(state_); }

  fs::path dir() const { return state_ / "launches"; }

  static LaunchRecord record(std::string id, std::uint64_t at) {
    LaunchRecord r;
    r.id = std::move(id);
    r.source = "direct";
    r.dorv_pid = 42;
    r.backend = "claude";
    r.launch_mode = "pty";
    r.command = {"claude", "--api-key", "sk-secret"};
    r.dorv_argv = {"dorv"};
    r.launched_at_ms = at;
    return r;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void set_mtime(const fs::path& p, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  fs::path state_;
};

TEST_F(LaunchRecordFiles, WrittenRecordIsOwnerOnlyRedactedAndReadsBack) {
  const Redactor mask = [](std::string_view s) {
    return s.starts_with("sk-") ? std::string("[redacted]") : std::string(s);
  };
  LaunchRecord r = record("100-42", 100);
  r.failure_reason = "sk-leak";
  ASSERT_TRUE(write_launch_record(state_, r, mask));
  fs::path file = dir() / "100-42.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read(file);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text.find("sk-leak"), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"id\": \"100-42\",\n  \"source\": \"direct\",", 0), 0u) << text;
  auto back = launch_record_from_slice(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->command, (std::vector<std::string>{"claude", "--api-key", "[redacted]"}));
}

TEST_F(LaunchRecordFiles, HostileIdsAreRefused) {
  for (const char* id : {"../escape", "a/b", "..", ""}) {
    EXPECT_FALSE(write_launch_record(state_, record(id, 1), kKeep)) << id;
    EXPECT_FALSE(record_launch_exit(state_, id, 0, std::nullopt, kKeep)) << id;
  }
  EXPECT_FALSE(fs::exists(state_ / "escape.json"));
}

TEST_F(LaunchRecordFiles, ListingSkipsWhatDoesNotDecodeAndSortsNewestFirst) {
  EXPECT_TRUE(list_launch_records(state_).empty());  // no folder yet
  ASSERT_TRUE(write_launch_record(state_, record("a", 10), kKeep));
  ASSERT_TRUE(write_launch_record(state_, record("b", 30), kKeep));
  ASSERT_TRUE(write_launch_record(state_, record("c", 20), kKeep));
  std::ofstream(dir() / "corrupt.json") << R"({"id": "half)";
  std::string valid = read(dir() / "a.json");
  std::ofstream(dir() / "upper.JSON") << valid;
  std::ofstream(dir() / "copy.json.bak") << valid;
  std::ofstream(dir() / "noext") << valid;
  auto list = list_launch_records(state_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
  EXPECT_EQ(list[2].id, "a");
}

TEST_F(LaunchRecordFiles, ListingKeepsTwoHundredAndWritingBoundsTheFolder) {
  fs::create_directories(dir());
  for (int i = 0; i < 201; ++i) {
    ASSERT_TRUE(write_launch_record(state_, record("r" + std::to_string(i), 1000 + i), kKeep));
    set_mtime(dir() / ("r" + std::to_string(i) + ".json"), 1'700'000'000 + i);
  }
  // The 201st write removed the file written longest ago.
  EXPECT_FALSE(fs::exists(dir() / "r0.json"));
  EXPECT_EQ(list_launch_records(state_).size(), 200u);
  EXPECT_EQ(list_launch_records(state_).back().id, "r1");

  // Listing alone caps at 200 too: the smallest launched_at_ms is left out.
  std::ofstream(dir() / "extra.json") << read(dir() / "r5.json");
  auto list = list_launch_records(state_);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().id, "r200");
}

TEST_F(LaunchRecordFiles, ExitUpdatesTheRecordOrLeavesItAlone) {
  ASSERT_TRUE(write_launch_record(state_, record("run", 5), kKeep));
  ASSERT_TRUE(record_launch_exit(state_, "run", 3, "bridge failed", kKeep));
  auto r = launch_record_from_slice(read(dir() / "run.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->failure_reason, "bridge failed");
  EXPECT_TRUE(r->exited_at_ms && *r->exited_at_ms > 0);

  auto gone = record_launch_exit(state_, "deleted", 0, std::nullopt, kKeep);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(fs::exists(dir() / "deleted.json"));

  std::ofstream(dir() / "broken.json") << R"({"id":"broken"})";
  auto broken = record_launch_exit(state_, "broken", 0, std::nullopt, kKeep);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "missing field `source` at line 1 column 15");
  EXPECT_EQ(read(dir() / "broken.json"), R"({"id":"broken"})");
}

}  // namespace
}  // namespace dorv::secret_redaction::logging

TEST(LaunchRecordRedaction, DefaultRedactorMasksAndCutsTheFailureReason) {
  dorv::test::TempDir tmp;
  dorv::launch_plan::LaunchRecord r;
  r.id = "l1";
  r.command = {"claude", "--api-key=sk-ant-api03-Ab3dEf6hIj9kLm2oPq5sTu8wXy1z"};
  ASSERT_TRUE(dorv::secret_redaction::logging::write_launch_record(tmp.path(), r));
  std::string reason = "GITHUB_TOKEN=abc123 " + std::string(400, 'x');
  ASSERT_TRUE(dorv::secret_redaction::logging::record_launch_exit(tmp.path(), "l1", 3, reason));
  auto records = dorv::secret_redaction::logging::list_launch_records(tmp.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command[1].find("Ab3dEf6h"), std::string::npos);
  ASSERT_TRUE(records[0].failure_reason);
  EXPECT_EQ(records[0].failure_reason->size(), 300u);
  EXPECT_TRUE(records[0].failure_reason->starts_with("GITHUB_TOKEN=<redacted> xxx"));
}
