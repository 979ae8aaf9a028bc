// The worker's shared state without processes: backlog budget, the snapshot carry-over of the
// daemon's patches, first-exit-wins, the exit linger, the replay/live-stream seam and log
// rotation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/base64.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/worker/process_start.hpp"
#include "daemon/worker/worker_shared.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ws = dorv::daemon::worker;
namespace wire = dorv::daemon::wire;
namespace state_files = dorv::daemon::state_files;

namespace {

wire::SessionSnapshot base_snapshot(wire::SessionKind kind = wire::SessionKind::Subprocess) {
  wire::SessionSnapshot s;
  s.id = "sess-1-1";
  s.kind = kind;
  s.daemon_pid = 1;
  s.worker_pid = static_cast<std::uint32_t>(::getpid());
  s.worker_port = 1;
  return s;
}

struct SharedState : ::testing::Test {
  dorv::test::TempDir tmp{"dorv-worker-shared"};
  int made = 0;
  // A worker of its own session, its record written once.
  std::shared_ptr<ws::WorkerShared> make(std::optional<std::uint64_t> budget = std::nullopt,
                                         wire::SessionKind kind = wire::SessionKind::Subprocess) {
    auto s = base_snapshot(kind);
    s.id = "sess-1-" + std::to_string(++made);
    auto w = std::make_shared<ws::WorkerShared>(tmp.path(), s.id, s, budget);
    EXPECT_TRUE(w->write_snapshot(w->snapshot_copy()));
    return w;
  }
  wire::SessionSnapshot on_disk(const ws::WorkerShared& w) {
    auto s = state_files::read_session_snapshot_file(w.snapshot_path());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : wire::SessionSnapshot{};
  }
};

// A connected socket pair whose other end the test reads or closes.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    if (b >= 0) ::close(b);
  }
};

}  // namespace

TEST_F(SharedState, BacklogKeepsTheNewestChunksWithinItsBudget) {
  struct Case {
    std::optional<std::uint64_t> budget;
    std::vector<std::string> chunks;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {10, {"aaaa", "bbbb", "cccc"}, {"bbbb", "cccc"}},
      {10, {"aaaa", "bbbb", "cccc", std::string(20, 'x')}, {}},
      {0, {"ab", "c", "de", "f"}, {"f"}},  // 0 counts as one byte
      {std::nullopt, {std::string(262144, 'a'), "b"}, {"b"}},
  };
  for (const auto& c : cases) {
    auto w = make(c.budget);
    for (const auto& chunk : c.chunks) w->capture_output(chunk);
    EXPECT_EQ(w->backlog_chunks(), c.kept);
    std::uint64_t total = 0;
    for (const auto& k : c.kept) total += k.size();
    EXPECT_EQ(w->backlog_total(), total);
  }
}

TEST_F(SharedState, CarryOverKeepsTheDaemonsPatches) {
  wire::SessionSnapshot mine = base_snapshot();
  mine.exit_code = 0;
  mine.background = true;
  mine.ctrl_c = wire::CtrlCProfile{};
  mine.ctrl_c->daemon_received_at_ms = 5;
  mine.ctrl_c->daemon_kill_ms = 7;

  wire::SessionSnapshot theirs = base_snapshot();
  theirs.exit_code = 130;
  theirs.background = false;
  theirs.ctrl_c = wire::CtrlCProfile{};
  theirs.ctrl_c->daemon_received_at_ms = 9;
  theirs.ctrl_c->cli_pid = 42;
  theirs.ctrl_c->fast_path = true;

  auto out = ws::carry_over(mine, theirs);
  EXPECT_EQ(out.exit_code, 130);
  EXPECT_FALSE(out.background);
  EXPECT_EQ(out.ctrl_c->daemon_received_at_ms, 9u);  // the file's member wins
  EXPECT_EQ(out.ctrl_c->daemon_kill_ms, 7u);         // ours stays where the file has none
  EXPECT_EQ(out.ctrl_c->cli_pid, 42u);
  EXPECT_TRUE(out.ctrl_c->fast_path);

  // A terminate sets 130 without a fast path; a later report of the killed agent's code (143)
  // must not replace it.
  wire::SessionSnapshot terminated = base_snapshot();
  terminated.exit_code = 130;
  mine.exit_code = 143;
  mine.ctrl_c.reset();
  out = ws::carry_over(mine, terminated);
  EXPECT_EQ(out.exit_code, 130);
  EXPECT_FALSE(out.ctrl_c);

  // No file: written as it is.
  EXPECT_EQ(ws::carry_over(mine, std::nullopt), mine);
}

TEST_F(SharedState, TheFirstExitCodeWinsAndTheDaemonsCodeIsHonoured) {
  auto w = make();
  EXPECT_EQ(w->record_exit(0), 0);
  const auto first = on_disk(*w);
  EXPECT_EQ(w->record_exit(137), 0);
  EXPECT_EQ(on_disk(*w).exit_code, 0);
  EXPECT_EQ(on_disk(*w).exited_at, first.exited_at);

  // The daemon recorded 130 (terminate) before the agent's own exit reached the worker.
  auto v =
      std::make_shared<ws::WorkerShared>(tmp.path(), "sess-2-2", base_snapshot(), std::nullopt);
  ASSERT_TRUE(v->write_snapshot(v->snapshot_copy()));
  auto patched = on_disk(*v);
  patched.exit_code = 130;
  ASSERT_TRUE(state_files::write_session_snapshot_file(v->snapshot_path(), patched));
  EXPECT_EQ(v->record_exit(143), 130);
  EXPECT_EQ(on_disk(*v).exit_code, 130);
}

TEST_F(SharedState, InterruptWithoutProfileFillsTheHandOff) {
  auto w = make();
  w->record_interrupt(std::nullopt, nullptr, nullptr);
  for (int i = 0; i < 200 && !w->exited(); ++i) usleep(10000);
  ASSERT_TRUE(w->exited());
  auto s = on_disk(*w);
  ASSERT_TRUE(s.ctrl_c);
  EXPECT_TRUE(s.ctrl_c->fast_path);
  EXPECT_TRUE(s.ctrl_c->daemon_received_at_ms);
  EXPECT_TRUE(s.ctrl_c->daemon_kill_finished_at_ms);
  EXPECT_EQ(s.exit_code, 130);

  // A profile's own receive time is kept.
  auto v =
      std::make_shared<ws::WorkerShared>(tmp.path(), "sess-3-3", base_snapshot(), std::nullopt);
  wire::CtrlCProfile p;
  p.daemon_received_at_ms = 1234;
  v->record_interrupt(p, nullptr, nullptr);
  for (int i = 0; i < 200 && !v->exited(); ++i) usleep(10000);
  EXPECT_EQ(on_disk(*v).ctrl_c->daemon_received_at_ms, 1234u);
}

TEST_F(SharedState, LingerEndsWithTheFirstAttach) {
  auto w = make();
  EXPECT_TRUE(w->in_exit_linger(std::chrono::seconds(30)));  // no exit yet
  w->broadcast_exit(0);
  EXPECT_TRUE(w->in_exit_linger(std::chrono::seconds(30)));
  EXPECT_FALSE(w->in_exit_linger(std::chrono::seconds(0)));

  auto v = make();
  Pair p;
  auto reg = v->attach_client(std::make_shared<ws::SocketHandle>(p.a));
  ASSERT_TRUE(reg);
  v->detach_client(reg->generation);
  EXPECT_FALSE(v->in_exit_linger(std::chrono::seconds(30)));
  EXPECT_TRUE(on_disk(*v).background);  // left while the agent ran
}

TEST_F(SharedState, OneClientAtATimeAndADeadOneIsDropped) {
  auto w = make();
  Pair first, second;
  auto reg = w->attach_client(std::make_shared<ws::SocketHandle>(first.a));
  ASSERT_TRUE(reg);
  EXPECT_FALSE(on_disk(*w).background);
  auto refused = w->attach_client(std::make_shared<ws::SocketHandle>(second.a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session already has an attached client");
  ::close(first.b);  // the first client vanishes without a word
  first.b = -1;
  Pair third;
  auto again = w->attach_client(std::make_shared<ws::SocketHandle>(third.a));
  ASSERT_TRUE(again);
  EXPECT_GT(again->generation, reg->generation);
  EXPECT_FALSE(w->is_current_client(reg->generation));
}

TEST_F(SharedState, NoChunkReachesTheClientTwice) {
  // Chunks captured before the attach are in the replay; chunks captured after it arrive live;
  // the writer skips any live copy the replay already holds.
  for (auto kind : {wire::SessionKind::Subprocess, wire::SessionKind::Pty}) {
    auto w = make(std::nullopt, kind);
    if (kind == wire::SessionKind::Pty) w->install_capture(5, 40);
    w->capture_output("one\r\n");
    Pair p;
    auto reg = w->attach_client(std::make_shared<ws::SocketHandle>(p.a));
    ASSERT_TRUE(reg);
    w->capture_output("two\r\n");
    w->detach_client(reg->generation);
    std::vector<std::string> live;
    while (auto item = reg->queue->recv()) {
      if (item->seq != 0 && item->seq <= reg->replay_seq) continue;
      if (auto* o = std::get_if<wire::worker::Output>(&item->message))
        live.push_back(*common::base64::decode(o->data_b64));
    }
    EXPECT_EQ(live, std::vector<std::string>{"two\r\n"});
    ASSERT_EQ(reg->replay.size(), 1u);
    EXPECT_NE(reg->replay[0].find("one"), std::string::npos);
    EXPECT_EQ(reg->replay[0].find("two"), std::string::npos);
  }
}

TEST_F(SharedState, SessionLogRotatesAtTenMebibytes) {
  auto w = make();
  w->open_session_log();
  fs::path log = w->log_path(), old = log;
  old.replace_extension("log.1");
  { std::ofstream(old) << "older"; }
  w->capture_output(std::string(ws::kLogRotateBytes - 1, 'a'));
  EXPECT_FALSE(fs::exists(old) && fs::file_size(old) > 5);
  w->capture_output("bb");
  ASSERT_TRUE(fs::exists(old));
  EXPECT_EQ(fs::file_size(old), ws::kLogRotateBytes + 1);
  w->capture_output("next");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "next");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SharedState, TranscriptIsTruncatedAndGetsEveryChunk) {
  auto w = make();
  fs::path t = tmp.path() / "t" / "transcript.txt";
  fs::create_directories(t.parent_path());
  { std::ofstream(t) << "stale content"; }
  ASSERT_TRUE(w->start_transcript(t));
  w->capture_output("hello ");
  w->capture_output("world");
  w->finish_transcript();
  std::ifstream in(t);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello world");
  auto bad = w->start_transcript(tmp.path() / "t" / "transcript.txt" / "under-a-file");
  EXPECT_FALSE(bad);
}

TEST(ProcessStart, TicksSecondsAndTheMatchRule) {
  EXPECT_EQ(ws::unix_secs_from_ticks(ws::kUnixEpochTicks - 1), std::nullopt);
  EXPECT_EQ(ws::unix_secs_from_ticks(ws::kUnixEpochTicks + 9'999'999), 0u);
  EXPECT_EQ(ws::unix_secs_from_ticks(ws::kUnixEpochTicks + 10'000'000), 1u);
  EXPECT_EQ(ws::live_process_start_time(0), std::nullopt);
  auto mine = ws::process_start_unix_secs(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(mine);
  EXPECT_GT(*mine, 0u);
  struct Case {
    std::uint64_t recorded;
    std::optional<std::uint64_t> live;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {0, 5, true}, {5, 0, true}, {5, 5, true}, {5, 6, false}, {0, std::nullopt, false}})
    EXPECT_EQ(ws::start_times_match(c.recorded, c.live), c.match);
  // A child that has exited (a zombie until reaped) has no start time.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  usleep(100000);
  EXPECT_EQ(ws::live_process_start_time(static_cast<std::uint32_t>(child)), std::nullopt);
  ::waitpid(child, nullptr, 0);
}
