/*
 * Follows a crash from the dying process to a readable JSON report. The unit tests cover the
 * parts: masking of credentials, backtrace text, exception names, JSON output, pruning and the
 * last_seen marker. The later tests run a helper program that really crashes, then inspect the
 * state directory it shared with the test. A native crash leaves only a fixed-size record in
 * crash-spool, which import_spool later turns into JSON under crashes, either called by the test
 * or by the next helper started on the same directory; a panic writes its JSON itself.
 */
#include "entry/crash_report.hpp"

#include "core/secret_redaction/mask.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv::crash_report;
namespace spool = vantor_api::crash::spool;

namespace {

struct TempDir : dorv::test::TempDir {
  TempDir() : dorv::test::TempDir("dorv-crash") {}
};

using dorv::test::slurp;

// Runs the crash child with its state directory; returns the raw wait status and stderr.
std::pair<int, std::string> run_child(const fs::path& state, std::vector<std::string> args) {
  std::string exe = std::string(DORV_TEST_BINARY_DIR) + "/tests/crash_support/dorv_crash_child";
  // The file sits beside the state directory, not in it, because that directory may not exist
  // before the child runs and its contents are what the tests inspect.
  fs::path err = state.parent_path() / ("stderr-" + std::to_string(::getpid()));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DORV_DAEMON_STATE_DIR", state.c_str(), 1);
    ::unsetenv("VANTOR_API_NO_CRASH_HANDLER");
    FILE* f = std::freopen(err.c_str(), "w", stderr);
    (void)f;
    // execv wants writable strings and a null pointer at the end; exe is a non-const string and
    // args is taken by value so that data() gives such pointers, which stay valid because neither
    // is changed afterwards.
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // The status is returned undecoded, so callers must use the WIF macros; an exit code of 127
  // means the helper could not be started.
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto text = slurp(err);
  fs::remove(err);
  return {status, text};
}

std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code overload a missing directory gives an empty list instead of an exception,
  // so a test fails on its own size check.
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

// Thread 2 is the crashed one but is listed second, to show reordering. A frame pairs a module
// index with an offset; one frame has no module and another has index 5, beyond the two modules,
// so both must fall back to a bare address.
spool::CrashRecord sample_record() {
  spool::CrashRecord r;
  r.version = 3;
  r.process_id = 77;
  r.thread_id = 2;
  r.modules = {"dorv", "libc.so.6"};
  r.threads = {{1, {{0, 0x10}, {std::nullopt, 0xdead}}}, {2, {{1, 0xabc}, {5, 0x20}}}};
  return r;
}

}  // namespace

// Besides named keys, an unbroken run of 40 token characters counts as a credential. Letters,
// slash, plus and equals extend the run (38 + 3 = 41 hits), while a space or a dot splits it, so
// 20 + 20 does not hit. Non-ASCII bytes after 40 letters also prevent a match.
TEST(CrashRecords, CredentialAssignments) {
  struct Case {
    std::string text;
    bool hit;
  } cases[] = {
      {"--API-KEY=abc", true},
      {"Authorization=Bearer x", true},
      {std::string(40, 'a'), true},
      {std::string(39, 'a'), false},
      {std::string(20, 'a') + " " + std::string(20, 'b'), false},
      {std::string(20, 'a') + "." + std::string(20, 'b'), false},
      {std::string(38, 'a') + "/+=", true},
      {std::string(40, 'a') + "\xC3\xA9", false},
      {"--model=opus", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dorv::secret_redaction::has_credential_assignment(c.text), c.hit) << c.text;
}

TEST(CrashRecords, NativeBacktraceOrdersTheCrashedThreadFirst) {
  auto r = sample_record();
  EXPECT_EQ(native_backtrace(r),
            "thread 2 (crashed):\n"
            "   0: libc.so.6+0xabc\n"
            "   1: 0x20\n"
            "thread 1:\n"
            "   0: dorv+0x10\n"
            "   1: 0xdead\n");
  // Without threads the text still says so, and the truncation note is added at the end
  // independently of that.
  r.threads.clear();
  r.truncated = true;
  EXPECT_EQ(native_backtrace(r), "<no pre-crash thread sample in record>\n<record truncated>\n");
}

TEST(CrashRecords, ExceptionNames) {
  EXPECT_EQ(describe_exception(0xC0000005u).name, "EXCEPTION_ACCESS_VIOLATION");
  // The code is the same 32 bits read as signed: 0xC0000005 is 3221225477, and minus 2^32 that
  // gives -1073741819. 0x40000015 has its top bit clear and stays positive.
  EXPECT_EQ(describe_exception(0xC0000005u).code, -1073741819);
  EXPECT_EQ(describe_exception(0x40000015u).code, 1073741845);
  EXPECT_EQ(describe_exception(0x40000015u).name, "SIGABRT");
  EXPECT_EQ(describe_exception(SIGSEGV).name, "SIGSEGV");
  EXPECT_EQ(describe_exception(SIGSEGV).signal_number, SIGSEGV);
  EXPECT_EQ(describe_exception(0x12345).name, "UNKNOWN_EXCEPTION");
}

TEST(CrashRecords, OptionalKeysAreLeftOutAndCwdIsAlwaysWritten) {
  CrashReport r;
  r.version = "2.8.78";
  r.kind = "panic";
  // ordered_json keeps the keys as written; the plain json type would sort them and hide a change
  // of order.
  auto doc = nlohmann::ordered_json::parse(crash_report_to_json(r));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "target", "role", "kind", "pid", "cwd",
                                            "args", "timestamp_unix_ms", "backtrace"}));
  EXPECT_TRUE(doc["cwd"].is_null());
  EXPECT_NE(crash_report_to_json(r).find("\n  \"version\": \"2.8.78\""), std::string::npos);
}

TEST(CrashRecords, TextsThatAreNotUtf8StayReadable) {
  CrashReport r;
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 is a lead byte with nothing after it; each must
  // come out as U+FFFD, the bytes EF BF BD.
  r.kind = "panic";
  r.cwd = "/w/\xff";
  r.args = {"dorv", "a\xfe"};
  r.panic_message = "bad \xc3";
  auto doc = nlohmann::ordered_json::parse(crash_report_to_json(r));  // throws on invalid UTF-8
  EXPECT_EQ(doc["cwd"], "/w/\xEF\xBF\xBD");
  EXPECT_EQ(doc["args"][1], "a\xEF\xBF\xBD");
  EXPECT_EQ(doc["panic_message"], "bad \xEF\xBF\xBD");
}

TEST(CrashRecords, PruneKeepsTheFiftyNewest) {
  TempDir t;
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 51; ++i) {
    auto p = t.path() / (std::to_string(1000 + i) + "-x-1.json");
    std::ofstream(p) << "{}";
    // File i is 100 - i minutes old, so 1000-x-1.json is the oldest of the 51 and the one that
    // exceeds the limit; last_seen has no .json ending and must not be counted or removed.
    fs::last_write_time(p, now - std::chrono::minutes(100 - i));
  }
  std::ofstream(t.path() / "last_seen") << "5";
  prune_crashes_dir(t.path());
  EXPECT_EQ(json_files(t.path()).size(), 50u);
  EXPECT_FALSE(fs::exists(t.path() / "1000-x-1.json"));
  EXPECT_TRUE(fs::exists(t.path() / "last_seen"));
}

TEST(CrashRecords, NewestUnseenIsTakenOnce) {
  TempDir t;
  std::ofstream(t.path() / "100-foreground-1.json") << "{}";
  std::ofstream(t.path() / "200-daemon-2.json") << "{}";
  std::ofstream(t.path() / "x-daemon-2.json") << "{}";
  // An unreadable marker counts as nothing seen, and the name with no leading number is passed
  // over. Taking 200 stores it as the new marker, so the second call finds nothing, not even the
  // older 100.
  std::ofstream(t.path() / "last_seen") << "letters";
  auto first = take_newest_unseen(t.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 200u);
  EXPECT_EQ(slurp(t.path() / "last_seen"), "200");
  EXPECT_FALSE(take_newest_unseen(t.path()));
  // The space, sign and newline around the number must not stop 200 from being offered again.
  std::ofstream(t.path() / "last_seen", std::ios::trunc) << " +150\n";
  EXPECT_EQ(take_newest_unseen(t.path())->first, 200u);
}

TEST(CrashRecords, SpoolImportSkipsWhatIsNotAWholeRecord) {
  TempDir t;
  auto sp = t.path() / "crash-spool", cr = t.path() / "crashes";
  // Each entry breaks one condition: being a regular file, having exactly 16384 bytes, or ending
  // in .rvcrash. The symlink points at a file of the right size, so only its type can rule it out.
  fs::create_directories(sp / "dir.rvcrash");
  std::ofstream(sp / "short.rvcrash") << std::string(16383, 'x');
  std::ofstream(sp / "long.rvcrash") << std::string(16385, 'x');
  std::ofstream(sp / "old.rvcrash.invalid") << std::string(16384, 'x');
  std::ofstream(sp / "garbage.rvcrash") << std::string(16384, 'x');
  fs::create_symlink(sp / "garbage.rvcrash", sp / "link.rvcrash");
  EXPECT_TRUE(import_spool(sp, cr).empty());
  // Only the complete-size file was claimed; it did not parse, so it stays for inspection.
  EXPECT_TRUE(fs::exists(sp / "garbage.rvcrash.invalid"));
  for (auto name : {"short.rvcrash", "long.rvcrash", "old.rvcrash.invalid", "dir.rvcrash"})
    EXPECT_TRUE(fs::exists(sp / name)) << name;
  // The renamed file no longer matches the ending, so a bad record is tried once and not on every
  // start.
  EXPECT_TRUE(import_spool(sp, cr).empty());
}

TEST(CrashRecords, AbortingChildLeavesANativeRecordForTheNextProcess) {
  TempDir t;
  auto state = t.path() / "state";
  auto [status, err] = run_child(state, {"worker", "abort", "--api-key=hunter2", "plain"});
  ASSERT_TRUE(WIFSIGNALED(status)) << err;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // The helper is dead by now, so the import runs in this process; role, pid and arguments must
  // all come from the record.
  auto written = import_spool(state / "crash-spool", state / "crashes");
  ASSERT_EQ(written.size(), 1u);
  auto doc = nlohmann::json::parse(slurp(written[0]));
  EXPECT_EQ(doc["kind"], "native");
  EXPECT_EQ(doc["role"], "worker");
  EXPECT_EQ(doc["signal_or_exception"], "SIGABRT");
  EXPECT_EQ(doc["exception_code"], 1073741845);
  auto args = doc["args"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 4u);
  // args[0] is the program path, which puts the key option at index 3. The whole argument is
  // replaced, name included, and its neighbour is left alone.
  EXPECT_EQ(args[3], "<redacted>");
  EXPECT_EQ(args[4], "plain");
  EXPECT_TRUE(written[0].filename().string().ends_with("-worker-" + doc["pid"].dump() + ".json"));
  struct stat st {};
  ASSERT_EQ(::stat(written[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The spool record is gone once imported.
  for (auto& e : fs::directory_iterator(state / "crash-spool"))
    EXPECT_NE(e.path().extension(), ".draining") << e.path();
  EXPECT_TRUE(import_spool(state / "crash-spool", state / "crashes").empty());
}

TEST(CrashRecords, NextAttachImportsAndHintsOnce) {
  TempDir t;
  auto state = t.path() / "state";
  run_child(state, {"worker", "segv"});
  // This second helper imports the earlier crash as it starts and prints the hint to stderr; the
  // third run below finds the report already seen and stays quiet.
  auto [status, err] = run_child(state, {"daemon", "idle"});
  EXPECT_TRUE(WIFEXITED(status));
  auto files = json_files(state / "crashes");
  ASSERT_EQ(files.size(), 1u);
  auto doc = nlohmann::json::parse(slurp(files[0]));
  EXPECT_EQ(doc["signal_or_exception"], "SIGSEGV");
  EXPECT_NE(err.find("dorv: backtrace appears unsymbolicated; run `dorv symbols verify`"),
            std::string::npos)
      << err;
  auto again = run_child(state, {"daemon", "idle"});
  EXPECT_EQ(again.second.find("unsymbolicated"), std::string::npos);
}

TEST(CrashRecords, PanicsWriteTheirOwnRecord) {
  struct Case {
    const char* mode;
    std::string message;
    bool location;
  } cases[] = {{"panic", "invariant broken", true},
               {"throw", "thrown text", false},
               {"throw-int", "<non-string panic payload>", false}};
  // A fresh state directory per case keeps the count of one report meaningful. Only the explicit
  // panic knows its source location; an uncaught exception has just its text, or a placeholder
  // when the thrown value is not a string.
  for (const auto& c : cases) {
    TempDir t;
    auto state = t.path() / "state";
    auto [status, err] = run_child(state, {"foreground", c.mode});
    EXPECT_TRUE(WIFSIGNALED(status)) << c.mode;
    auto files = json_files(state / "crashes");
    ASSERT_EQ(files.size(), 1u) << c.mode << err;
    auto doc = nlohmann::json::parse(slurp(files[0]));
    EXPECT_EQ(doc["kind"], "panic");
    EXPECT_EQ(doc["role"], "foreground");
    EXPECT_EQ(doc["panic_message"], c.message);
    EXPECT_EQ(doc.contains("panic_location"), c.location);
    if (c.location) {
      EXPECT_NE(doc["panic_location"].get<std::string>().find("crash_child.cpp:"),
                std::string::npos);
    }
    // The abort after a panic is not recorded a second time.
    EXPECT_TRUE(import_spool(state / "crash-spool", state / "crashes").empty()) << c.mode;
  }
}

TEST(CrashRecords, ReattachingUnderAnotherRoleRecordsThatRole) {
  TempDir t;
  auto state = t.path() / "state";
  // The helper is started as worker, yet the report must name daemon, so the record has to use the
  // role of the latest attach and not the first.
  auto [status, err] = run_child(state, {"worker", "reattach"});
  ASSERT_TRUE(WIFSIGNALED(status)) << err;
  auto written = import_spool(state / "crash-spool", state / "crashes");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(slurp(written[0]))["role"], "daemon");
}
