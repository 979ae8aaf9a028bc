#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "vantor_api/crash.hpp"
#include "vantor_api/process_probe.hpp"
#include "vantor_api/snapshot.hpp"

using namespace vantor_api;
using namespace vantor_api::crash;
using namespace vantor_api::crash::spool;
namespace stdfs = std::filesystem;

extern char** environ;

namespace {

struct ChildResult {
  int status = 0;
  std::string out;
};

// Runs the crash child with an optional extra environment entry.
ChildResult run_child(const std::vector<std::string>& args, const char* extra_env = nullptr) {
  std::string exe = std::string(DORV_TEST_BINARY_DIR) + "/tests/vantor_support/vantor_crash_child";
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv{exe.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::string extra = extra_env ? extra_env : "";
  if (extra_env) env.push_back(extra.data());
  env.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  ChildResult r;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(pipefd[0]);
  waitpid(pid, &r.status, 0);
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

std::vector<uint8_t> read_all(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

struct CrashFs : ::testing::Test {
  stdfs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-crash-test-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { stdfs::remove_all(root); }
  stdfs::path spool() const { return root / "crash-spool"; }
};

Record blank(uint32_t version = 3) {
  Record r{};
  std::memcpy(r.data(), "RVCRASH1", 8);
  std::memcpy(r.data() + 8, &version, 4);
  uint32_t size = kRecordSize;
  std::memcpy(r.data() + 12, &size, 4);
  return r;
}
void set32(Record& r, size_t off, uint32_t v) {
  std::memcpy(r.data() + off, &v, 4);
}

}  // namespace

TEST_F(CrashFs, AbortWritesOneFullRecordAndChainsTheEarlierHandler) {
  auto marker = root / "marker";
  auto r = run_child({spool().string(), "abort", marker.string()});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.out;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  auto bytes = read_all(r.out);
  ASSERT_EQ(bytes.size(), kRecordSize) << r.out;
  auto rec = parse_record(bytes);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->exception_code, kAbortCode);
  EXPECT_TRUE(rec->register_context.empty());
  EXPECT_EQ(rec->role, "first");
  EXPECT_EQ(rec->cwd, "/work/here");
  EXPECT_EQ(rec->started_at_unix_ms, 1234u);
  EXPECT_NE(rec->thread_id, 0u);
  EXPECT_GT(rec->crashed_at_unix_ms, 0u);
  ASSERT_GE(rec->arguments.size(), 3u);
  EXPECT_EQ(rec->arguments[2], "abort");
  std::ifstream m(marker);
  std::string line;
  std::getline(m, line);
  EXPECT_EQ(line, "earlier");
  // Owner-only spool and record.
  struct stat st;
  stat(spool().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stat(r.out.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashFs, FaultsOnTheAltStackAreRecorded) {
  for (const char* mode : {"segv", "overflow"}) {
    auto r = run_child({spool().string(), mode});
    // The fault then reaches the earlier handler: the default action, or a sanitizer's report.
    EXPECT_TRUE(WIFSIGNALED(r.status) || WEXITSTATUS(r.status) != 0) << mode;
    auto rec = parse_record(read_all(r.out));
    ASSERT_TRUE(rec) << mode;
    EXPECT_EQ(rec->exception_code, uint64_t(SIGSEGV)) << mode;
    EXPECT_GT(rec->register_context.size(), 0u) << mode;
  }
}

TEST_F(CrashFs, NewestMetadataWinsAndReleaseRestoresIt) {
  auto newer = run_child({spool().string(), "two"});
  EXPECT_EQ(parse_record(read_all(newer.out))->role, "second");
  auto restored = run_child({spool().string(), "two-released"});
  EXPECT_EQ(parse_record(read_all(restored.out))->role, "first");
}

TEST_F(CrashFs, ReleasedHandlerLeavesNoFileAndTheEarlierHandlerRuns) {
  auto marker = root / "marker";
  auto r = run_child({spool().string(), "released", marker.string()});
  EXPECT_TRUE(WIFSIGNALED(r.status));
  EXPECT_FALSE(stdfs::exists(r.out));
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_GT(stdfs::file_size(marker), 0u);
}

TEST_F(CrashFs, EnvironmentSwitch) {
  struct Case {
    const char* env;
    bool disabled;
  } cases[] = {
      {"VANTOR_API_NO_CRASH_HANDLER=1", true},   {"VANTOR_API_NO_CRASH_HANDLER=TrUe", true},
      {"VANTOR_API_NO_CRASH_HANDLER=yes", true}, {"VANTOR_API_NO_CRASH_HANDLER=0", false},
      {"VANTOR_API_NO_CRASH_HANDLER=on", false}, {"VANTOR_API_NO_CRASH_HANDLER=", false}};
  for (const auto& c : cases) {
    auto r = run_child({spool().string(), "exit"}, c.env);
    EXPECT_EQ(r.out == "inactive", c.disabled) << c.env << " -> " << r.out;
  }
}

TEST_F(CrashFs, IntervalsAreChecked) {
  CrashHandlerOptions o;
  o.spool_dir = spool();
  o.interval = std::chrono::nanoseconds(0);
  o.max_interval = std::chrono::milliseconds(10);
  EXPECT_EQ(install(o, false, {}).error().message(),
            "crash sampler intervals must be positive, with max_interval >= interval");
  o.interval = std::chrono::milliseconds(20);
  EXPECT_EQ(install(o, false, {}).error().which, CrashError::Case::Intervals);
  EXPECT_FALSE(install(o, true, {})->active());  // disabled wins before any check
}

TEST_F(CrashFs, PrepareSweepsOnlyEmptyFilesOfDeadOwners) {
  stdfs::create_directories(spool());
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  auto make = [&](const std::string& name, size_t size) {
    std::ofstream(spool() / name, std::ios::binary) << std::string(size, 'x');
    return spool() / name;
  };
  auto dead_empty = make("pending-" + std::to_string(dead) + "-1-00.rvcrash", 0);
  auto dead_full = make("pending-" + std::to_string(dead) + "-2-00.rvcrash", kRecordSize);
  auto live = make("pending-" + std::to_string(getpid()) + "-3-00.rvcrash", 0);
  auto zero = make("pending-0-4-00.rvcrash", 0);
  auto letters = make("pending-12a-5-00.rvcrash", 0);
  auto prepared = prepare_spool(spool(), {"cli", "dorv", "v", "r", "/c", 7});
  ASSERT_TRUE(prepared);
  close(prepared->fd);
  EXPECT_FALSE(stdfs::exists(dead_empty));
  EXPECT_TRUE(stdfs::exists(dead_full));
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_TRUE(stdfs::exists(zero));
  EXPECT_TRUE(stdfs::exists(letters));
  EXPECT_EQ(stdfs::file_size(prepared->pending_path), 0u);
  auto name = prepared->pending_path.filename().string();
  EXPECT_TRUE(name.starts_with("pending-" + std::to_string(getpid()) + "-")) << name;
  EXPECT_EQ(name.size() - name.rfind('-') - 1, 16u + 8u);  // 16 hex digits + ".rvcrash"
  // The template reads back.
  auto rec = parse_record(prepared->record);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->process_id, uint32_t(getpid()));
  EXPECT_EQ(rec->thread_id, 0u);
}

TEST(CrashRecordReader, RejectsMalformedRecords) {
  struct Case {
    std::function<void(Record&)> edit;
    const char* msg;
  } cases[] = {
      {[](Record& r) { r[0] = 'X'; }, "incomplete or invalid crash record"},
      {[](Record& r) { set32(r, 8, 0); }, "unsupported crash record version"},
      {[](Record& r) { set32(r, 8, 4); }, "unsupported crash record version"},
      {[](Record& r) { set32(r, 12, 16383); }, "unsupported crash record version"},
      {[](Record& r) { set32(r, 64, 16); }, "out-of-range crash record field"},
      {[](Record& r) { set32(r, 68, 17); }, "out-of-range crash record field"},
      {[](Record& r) { set32(r, 56, 33); }, "out-of-range crash record field"},
      {[](Record& r) { set32(r, 8, 1), set32(r, 60, 5249); }, "out-of-range crash record field"},
      {[](Record& r) { set32(r, 60, 3713); }, "out-of-range crash record field"},
      {[](Record& r) { set32(r, 56, 1), set32(r, 2432 + 8, 17); },
       "out-of-range crash frame count"},
      {[](Record& r) {
         set32(r, 68, 3), set32(r, 56, 1), set32(r, 2432 + 8, 1), set32(r, 2432 + 16, 3);
       },
       "crash frame references an unknown module"},
      {[](Record& r) {
         set32(r, 80, 1);
         std::memset(r.data() + 14848, 'a', 512);
       },
       "out-of-range crash argv count"},
  };
  for (const auto& c : cases) {
    Record r = blank();
    c.edit(r);
    auto p = parse_record(r);
    ASSERT_FALSE(p) << c.msg;
    EXPECT_EQ(p.error().message(), c.msg);
    EXPECT_EQ(p.error().kind, common::IoKind::InvalidData);
  }
  std::vector<uint8_t> short_rec(kRecordSize - 1), long_rec(kRecordSize + 1);
  EXPECT_EQ(parse_record(short_rec).error().message(), "incomplete or invalid crash record");
  EXPECT_EQ(parse_record(long_rec).error().message(), "incomplete or invalid crash record");
}

TEST(CrashRecordReader, VersionsAndBoundaries) {
  Record v3 = blank();
  set32(v3, 60, 3712);
  set32(v3, 56, 1);
  set32(v3, 2432 + 8, 1);
  set32(v3, 2432 + 16, 0xFFFFFFFF);  // no module, accepted with zero modules
  EXPECT_TRUE(parse_record(v3));

  Record v2 = blank(2);
  set32(v2, 80, 5);
  std::memcpy(v2.data() + 15360, "/cwd", 4);
  auto r2 = parse_record(v2);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->arguments.empty());
  EXPECT_EQ(r2->cwd, "/cwd");

  Record v1 = blank(1);
  std::memcpy(v1.data() + 15360, "/cwd", 4);
  v1[72] = 9;
  auto r1 = parse_record(v1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->cwd, "");
  EXPECT_EQ(r1->started_at_unix_ms, 0u);

  // Texts: 63 bytes are kept whole, 64 are cut to 63.
  Record t = blank();
  write_metadata(t, {std::string(63, 'a'), std::string(64, 'b'), "v", "r", "", 0});
  auto rt = parse_record(t);
  EXPECT_EQ(rt->component, std::string(63, 'a'));
  EXPECT_EQ(rt->product, std::string(63, 'b'));
}

TEST(CrashRecordWriter, SnapshotAndArgumentTruncation) {
  Record r = blank();
  std::vector<std::string> mods(17, "m");
  mods[0] = std::string(200, 'x');
  std::vector<CrashThread> threads(33);
  threads[0].id = 42;
  for (int i = 0; i < 20; ++i) threads[0].frames.push_back({uint32_t(0), uint64_t(i)});
  threads[1].frames = {{uint32_t(99), 1}, {std::nullopt, 7}};
  write_snapshot(r, mods, threads);
  auto rec = parse_record(r);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->modules.size(), 16u);
  EXPECT_EQ(rec->modules[0].size(), 127u);
  EXPECT_EQ(rec->threads.size(), 32u);
  EXPECT_EQ(rec->threads[0].frames.size(), 16u);
  EXPECT_EQ(rec->threads[1].frames, (std::vector<CrashFrame>{{std::nullopt, 7}}));
  EXPECT_TRUE(rec->truncated);

  Record a = blank();
  write_arguments(a, {"one", std::string(600, 'z'), "three"});
  auto ra = parse_record(a);
  EXPECT_EQ(ra->arguments, std::vector<std::string>{"one"});
  EXPECT_TRUE(ra->truncated);
}

TEST(ProcessProbe, LivenessAndErrors) {
  using namespace vantor_api::process_probe;
  EXPECT_EQ(open(0).error().cls, ProbeErrorClass::InvalidPid);
  EXPECT_EQ(open(-5).error().message(), "pid outside the range a host issues for a single process");
  auto self = open(getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->can_wait());
  EXPECT_TRUE(is_alive(*self));

  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);
    _exit(0);
  }
  auto probe = open(child);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(is_alive(*probe));
  close(gate[1]);
  close(gate[0]);
  // Exited but not yet reaped: no longer alive.
  for (int i = 0; i < 200 && is_alive(*probe); ++i) usleep(5000);
  EXPECT_FALSE(is_alive(*probe));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(open(child).error().cls, ProbeErrorClass::NoSuchProcess);
}

TEST(Snapshot, RelocationAndDisplayNames) {
  using namespace vantor_api::snapshot;
  std::vector<ModuleInfo> mods = {{0x1000, 0x100, "/usr/lib/liba.so", {}, {}},
                                  {0x5000, 0x100, std::nullopt, {}, {}}};
  auto s = relocate_frames({{1, {0x5010, 0x1004}}, {2, {0x1008, 0x9999}}}, mods);
  ASSERT_EQ(s.modules.size(), 2u);
  EXPECT_EQ(s.modules[0].display_name, "0x5000");  // first referenced
  EXPECT_EQ(s.modules[1].display_name, "liba.so");
  EXPECT_EQ(s.threads[0].frames[0], (RelocatedFrame{0, 0x10}));
  EXPECT_EQ(s.threads[1].frames[0], (RelocatedFrame{1, 0x8}));
  EXPECT_EQ(s.threads[1].frames[1], (RelocatedFrame{std::nullopt, 0x9999}));
  EXPECT_EQ(display_name("C:\\x\\y.dll", 0), "y.dll");
  EXPECT_EQ(capture_process().error().kind, common::IoKind::Unsupported);
}

TEST_F(CrashFs, GuardsShareOneHandlerAndTheLastReleaseCleansUp) {
  CrashHandlerOptions o;
  o.spool_dir = spool();
  o.max_interval = std::chrono::milliseconds(400);  // with a sampler thread
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  stdfs::path pending;
  {
    auto a = install(o, false, {"cli", "dorv", "v", "first", "/", 1});
    ASSERT_TRUE(a) << a.error().message();
    auto b = install(o, false, {"cli", "dorv", "v", "second", "/", 2});
    ASSERT_TRUE(b);
    pending = a->pending_path();
    EXPECT_EQ(b->pending_path(), pending);
    EXPECT_TRUE(stdfs::exists(pending));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(spool()), {}), 1);
    release_guard(*a);  // the older one: nothing changes
    EXPECT_TRUE(stdfs::exists(pending));
  }
  EXPECT_FALSE(stdfs::exists(pending));
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // the earlier disposition is back

  // Installing again after a fork in the child is refused.
  auto g = install(o, false, {});
  ASSERT_TRUE(g);
  pid_t child = fork();
  if (child == 0) {
    auto again = install(o, false, {});
    _exit(!again && again.error().which == CrashError::Case::Forked ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
