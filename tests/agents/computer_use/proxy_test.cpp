// The lazy MCP proxy over real pipes, with a stand-in driver process (fake_zeto_driver.py) that
// is slow, hangs or crashes at `initialize`, refuses it, or dies while running.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/computer_use/driver.hpp"
#include "agents/computer_use/lazy_mcp/proxy.hpp"
#include "test_support/eventually.hpp"

namespace {

namespace cu = dorv::computer_use;
namespace lm = dorv::computer_use::lazy_mcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the proxy inside the test process, with a Python script as its driver, and checks what a
// client would see. A test writes JSON-RPC lines to one pipe; the serving task answers them from
// the snapshot, or installs and spawns the driver and forwards them. A collector thread splits the
// output pipe into lines, which the tests poll for answers. Closing the input ends a run, so tests
// wait for their answers before asking for the exit code.
const std::filesystem::path kFakeDriver =
    std::filesystem::path(DORV_TEST_SOURCE_DIR) / "tests/agents/computer_use/fake_zeto_driver.py";

// The version here is 0.57.3 while the script reports 9.9.9, so an answer shows who gave it. The
// capabilities name no tools entry, which lets a test see the proxy add one.
std::string snapshot_text() {
  return R"({
  "driver_version": "0.57.3",
  "initialize": {"capabilities": {"resources": {}}, "protocolVersion": "2025-06-18",
                 "serverInfo": {"name": "zeto-driver", "version": "0.57.3"}},
  "tools/list": {"tools": [{"name": "list_apps"}, {"name": "click"}]},
  "resources/list": {"resources": [{"uri": "skill://zeto-driver/SKILL.md"}]}
})";
}

// One proxy run: the client's lines go in through a pipe, its answers come out of another.
class ProxyRun {
 public:
  // Sets up the pipes, writer and callbacks before starting the two threads that use them. The
  // first install_failures installs fail and later ones succeed; mode selects how the script
  // behaves.
  ProxyRun(std::optional<lm::McpSnapshot> snapshot, std::string mode,
           std::chrono::milliseconds init_limit = 30s, int install_failures = 0)
      : snapshot_(std::move(snapshot)), mode_(std::move(mode)), failures_left_(install_failures) {
    // Close-on-exec keeps a spawned driver from inheriting these pipe ends. An inherited write end
    // would hold the pipe open, and its reader would never see the end of input.
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    writer_ = std::make_unique<lm::ClientWriter>(out_[1]);
    // Stands in for the real download: it reports three progress steps when given a callback, then
    // fails or returns the script's path.
    install_ = [this](const lm::Progress* progress) -> ::common::Result<std::filesystem::path> {
      // Counted before the outcome is known, so failed attempts are included.
      ++installs;
      if (progress)
        for (int i = 0; i < 3; ++i) (*progress)("computer use: zeto-driver download: step");
      if (failures_left_ > 0) {
        --failures_left_;
        return ::common::fail("no network");
      }
      return kFakeDriver;
    };
    spawn_ = [this](const std::filesystem::path& p) {
      auto env = cu::process_env();
      env.emplace_back("FAKE_ZETO_MODE", mode_);
      env.emplace_back("FAKE_ZETO_EXIT", "0");
      // Read at spawn time rather than at construction, so a test can set log_path afterwards,
      // provided it does so before sending the request that starts the driver.
      if (!log_path.empty()) env.emplace_back("FAKE_ZETO_LOG", log_path.string());
      ++spawns;
      return cu::spawn_driver_mcp(p, cu::EnvList(std::move(env)));
    };
    collector_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(out_[0], buf, sizeof buf);
        // Zero means the last write end was closed, the normal end of a run; a read error also
        // stops the loop.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // One read may hold several lines or end in the middle of one. After "ab\nc", the line
        // "ab" is stored and "c" waits in pending for its newline.
        for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
          std::lock_guard lk(mu_);
          lines_.push_back(pending.substr(0, lf));
          pending.erase(0, lf + 1);
        }
      }
    });
    // The async policy forces a separate thread. A deferred task wouldn't start until its result
    // was requested, and a test waiting for an answer would wait in vain.
    result_ = std::async(std::launch::async, [this, init_limit] {
      lm::ServeOptions o;
      o.input_fd = in_[0];
      o.initialize_limit = init_limit;
      // The output's write end is closed straight after serving ends, which is what lets the
      // collector finish.
      int code = lm::serve(o, *writer_, snapshot_, install_, spawn_);
      ::close(out_[1]);
      return code;
    });
  }
  // The order matters: closing the input lets serving end, its end closes the output, and only
  // then can the collector be joined. The read ends go last, when no thread uses them any more.
  ~ProxyRun() {
    close_input();
    // The future is no longer valid once exit_code() has taken its result, and waiting on it then
    // would be undefined.
    if (result_.valid()) result_.wait();
    if (collector_.joinable()) collector_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  // Adds the newline that ends a message and expects the pipe to take the whole line in one write.
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    // Marks the descriptor as closed, so that the later call from the destructor doesn't close an
    // unrelated file that got the same number.
    in_[1] = -1;
  }
  // May be called once per run, because get() uses up the future. It closes the input first, since
  // serving would otherwise go on waiting for the client.
  int exit_code() {
    close_input();
    EXPECT_EQ(result_.wait_for(60s), std::future_status::ready);
    return result_.get();
  }
  std::vector<json> messages() {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    // Parsing without exceptions turns a line that isn't JSON, such as driver log output, into a
    // discarded value. It keeps its place, so indexes match those of raw_lines().
    for (const auto& l : lines_) out.push_back(json::parse(l, nullptr, false));
    return out;
  }
  std::vector<std::string> raw_lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The first message answering `id`, waiting up to a generous limit.
  std::optional<json> answer(const json& id) {
    std::optional<json> found;
    dorv::test::eventually(
        [&] {
          // Requires a result or an error besides the id, so a request that happens to carry the
          // same id isn't taken for the answer.
          for (auto& m : messages())
            if (m.is_object() && m.contains("id") && m["id"] == id &&
                (m.contains("result") || m.contains("error"))) {
              found = m;
              return true;
            }
          return false;
        },
        60s);
    return found;
  }

  // Atomic because the callbacks raise them from the serving side while the test thread reads
  // them.
  std::atomic<int> installs{0}, spawns{0};
  std::filesystem::path log_path;

 private:
  std::optional<lm::McpSnapshot> snapshot_;
  std::string mode_;
  int failures_left_;
  // The test writes to in_[1] and the proxy reads in_[0]; the proxy writes to out_[1] and the
  // collector reads out_[0].
  int in_[2]{-1, -1}, out_[2]{-1, -1};
  std::unique_ptr<lm::ClientWriter> writer_;
  lm::Installer install_;
  lm::Spawner spawn_;
  std::thread collector_;
  // Guards lines_, which the collector extends while tests copy it.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::future<int> result_;
};

lm::McpSnapshot snapshot() {
  return lm::parse_snapshot(snapshot_text()).value();
}

TEST(LazyMcpSnapshot, ParseErrorsInOrder) {
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(lm::parse_snapshot("{").error().message().starts_with("zeto MCP snapshot: "));
  EXPECT_EQ(lm::parse_snapshot("[]").error().message(), "zeto MCP snapshot has no driver_version");
  EXPECT_EQ(lm::parse_snapshot(R"({"driver_version":1})").error().message(),
            "zeto MCP snapshot has no driver_version");
  // An empty initialize object is accepted here; the complaint is that tools/list is an array.
  EXPECT_EQ(lm::parse_snapshot(R"({"driver_version":"1","initialize":{},"tools/list":[]})")
                .error()
                .message(),
            "zeto MCP snapshot has no `tools/list` object");
  auto s = snapshot();
  const auto doc = lm::snapshot_document(s);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Sorted keys would put resources/list before tools/list, so this also checks that the document
  // keeps its written order.
  EXPECT_EQ(keys, (std::vector<std::string>{"driver_version", "initialize", "tools/list",
                                            "resources/list"}));
}

// A session that only starts and lists costs no download and no driver.
TEST(LazyMcpProxy, StartUpAnsweredFromTheSnapshot) {
  ProxyRun run(snapshot(), "ok");
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})");
  run.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Empty lines and a lone carriage return get no answer, nor does the array below, which is valid
  // JSON but not a request object. Only the unfinished brace brings a parse error.
  run.send("");
  run.send("\r");
  run.send("{");
  run.send("[1,2]");
  run.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  run.send(R"({"jsonrpc":"2.0","id":"r","method":"resources/list"})");
  run.send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  auto init = run.answer(1);
  ASSERT_TRUE(init);
  // The snapshot declares no tools capability. The proxy adds this flag because it may later
  // announce that the driver's list replaces the snapshot's.
  EXPECT_EQ((*init)["result"]["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ((*init)["result"]["serverInfo"]["version"], "0.57.3");
  auto tools = run.answer(5);
  ASSERT_TRUE(tools);
  EXPECT_EQ((*tools)["result"]["tools"].size(), 2u);
  ASSERT_TRUE(run.answer("r"));
  auto ping = run.answer(6);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["result"], json::object());
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(run.installs, 0);
  EXPECT_EQ(run.spawns, 0);
  // Exactly: initialize, the parse error, tools/list, resources/list, ping.
  const auto msgs = run.messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[1]["id"], nullptr);
  EXPECT_EQ(msgs[1]["error"]["code"], -32700);
  EXPECT_EQ(msgs[1]["error"]["message"], "parse error");
  // Compares the raw text because a parsed comparison would ignore the order of the keys.
  EXPECT_EQ(run.raw_lines()[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
}

TEST(LazyMcpProxy, FirstCallInstallsReportsProgressAndForwards) {
  ProxyRun run(snapshot(), "ok");
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  run.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps","_meta":{"progressToken":7}}})");
  auto call = run.answer(2);
  ASSERT_TRUE(call);
  // The script puts the method it received into its result, which tells a forwarded answer from
  // one taken from the snapshot.
  EXPECT_EQ((*call)["result"]["method"], "tools/call");
  // Later requests go to the driver itself.
  run.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  auto list = run.answer(3);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["method"], "tools/list");
  EXPECT_EQ(run.exit_code(), 0);
  std::vector<json> progress;
  bool list_changed_before_answer = false;
  for (const auto& m : run.messages()) {
    if (m.value("method", "") == "notifications/progress") progress.push_back(m["params"]);
    if (m.value("method", "") == "notifications/tools/list_changed")
      list_changed_before_answer = true;
    if (m.contains("id") && m["id"] == 2) {
      // Messages are in arrival order, so the flag must already be set when the answer to request
      // 2 comes by.
      EXPECT_TRUE(list_changed_before_answer);
    }
  }
  // One notification for each of the three steps the installer callback reports.
  ASSERT_EQ(progress.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(progress[i]["progressToken"], 7);
    // The proxy numbers the steps itself, 1, 2, 3, and gives no total.
    EXPECT_EQ(progress[i]["progress"], i + 1);
    EXPECT_FALSE(progress[i].contains("total"));
  }
}

TEST(LazyMcpProxy, FailedInstallAnswersAndTheNextCallRetries) {
  // The final argument makes only the first install fail.
  ProxyRun run(snapshot(), "ok", 30s, 1);
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"click"}})");
  auto failed = run.answer(1);
  ASSERT_TRUE(failed);
  // For tools/call a failure is an ordinary result flagged isError, not a JSON-RPC error as for
  // other methods.
  EXPECT_EQ((*failed)["result"]["isError"], true);
  EXPECT_EQ((*failed)["result"]["content"][0]["text"],
            "computer use is unavailable: could not install the zeto driver: no network. Retry "
            "the call, or run `dorv computer-use install` and check `dorv computer-use status`.");
  run.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"click"}})");
  auto ok = run.answer(2);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["result"]["method"], "tools/call");
  // The failed attempt isn't remembered as final: the second call installs again.
  EXPECT_EQ(run.installs, 2);
  EXPECT_EQ(run.exit_code(), 0);
}

TEST(LazyMcpProxy, OtherMethodFailureIsAJsonRpcError) {
  ProxyRun run(snapshot(), "crash");
  // The snapshot has no answer for this method, so the request has to start the driver.
  run.send(R"({"jsonrpc":"2.0","id":"a","method":"prompts/list"})");
  auto failed = run.answer("a");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["code"], -32603);
  EXPECT_EQ((*failed)["error"]["message"],
            "computer use is unavailable: the zeto driver exited before it answered. Retry the "
            "call, or run `dorv computer-use install` and check `dorv computer-use status`.");
  // A driver that failed to start doesn't end the proxy; closing the input still gives a normal
  // exit.
  EXPECT_EQ(run.exit_code(), 0);
}

TEST(LazyMcpProxy, RefusedInitializeIsReported) {
  ProxyRun run(snapshot(), "refuse");
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
  auto failed = run.answer(1);
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["result"]["content"][0]["text"].get<std::string>().find(
                R"(the zeto driver refused initialize: {"code":-1,"message":"no"})"),
            std::string::npos);
}

// A driver that never answers `initialize`: the wait ends at its limit, and the client's lines
// sent meanwhile are still read and answered.
TEST(LazyMcpProxy, HungDriverTimesOutWhileClientLinesKeepComing) {
  // The message reports whole seconds, so 1500 ms appears as "within 1 s".
  ProxyRun run(snapshot(), "hang", 1500ms);
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
  run.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto failed = run.answer(1);
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["result"]["content"][0]["text"].get<std::string>().find(
                "the zeto driver did not answer initialize within 1 s"),
            std::string::npos);
  auto ping = run.answer(2);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["result"], json::object());
  EXPECT_EQ(run.exit_code(), 0);
}

TEST(LazyMcpProxy, SlowDriverLogLinesReachTheClient) {
  ProxyRun run(snapshot(), "slow");
  run.send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})");
  ASSERT_TRUE(run.answer(9));
  // Taken as raw text because the driver's log line isn't JSON and would be lost in messages().
  const auto lines = run.raw_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fake driver warming up"), lines.end());
  EXPECT_EQ(run.exit_code(), 0);
}

TEST(LazyMcpProxy, DriverExitWhileRunningEndsWithItsCode) {
  ProxyRun run(snapshot(), "die_on_call");
  // This first request gets the driver running and answered, so the exit that follows happens
  // after start-up.
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})");
  ASSERT_TRUE(run.answer(1));
  run.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})");
  // The client keeps its input open: the driver's end alone ends the proxy.
  std::this_thread::sleep_for(100ms);
  // A run ended by the client gives 0 in the other tests, so 3 has to come from the driver.
  EXPECT_EQ(run.exit_code(), 3);
}

// Without a built-in snapshot nothing is made up: `initialize` itself starts the driver and the
// client gets the driver's own answer, with its own parameters passed on.
TEST(LazyMcpProxy, WithoutSnapshotTheDriverAnswersInitialize) {
  ProxyRun run(std::nullopt, "ok");
  run.send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
  // Ping needs no driver even when there is no snapshot, as the spawn count confirms.
  ASSERT_TRUE(run.answer(0));
  EXPECT_EQ(run.spawns, 0);
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"p1"}})");
  auto init = run.answer(1);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["serverInfo"]["version"], "9.9.9");
  EXPECT_EQ((*init)["result"]["seen"]["protocolVersion"], "p1");
  run.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  auto list = run.answer(2);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["method"], "tools/list");
  EXPECT_EQ(run.exit_code(), 0);
  // The client never received a snapshot list, so there is nothing to announce as changed.
  for (const auto& m : run.messages())
    EXPECT_NE(m.value("method", ""), "notifications/tools/list_changed");
}

TEST(LazyMcpProxy, DefaultInitializeParametersWhenTheClientSentNone) {
  // The process id keeps test processes running at the same time from sharing a log.
  const auto log = std::filesystem::temp_directory_path() /
                   ("dorv-zeto-log-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(log);
  {
    // The inner scope ends the run before the log is read.
    ProxyRun run(snapshot(), "ok");
    run.log_path = log;
    run.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    ASSERT_TRUE(run.answer(1));
    run.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})");
    ASSERT_TRUE(run.answer(2));
    EXPECT_EQ(run.exit_code(), 0);
  }
  std::ifstream in(log);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  std::filesystem::remove(log);
  const auto init = json::parse(first);
  // A text id chosen by the proxy can't be confused with the numeric ids this client uses.
  EXPECT_EQ(init["id"], "dorv-lazy-initialize");
  // The client sent no parameters, so the version matches the one in the snapshot's initialize
  // result.
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["params"]["clientInfo"]["name"], "dorv");
  EXPECT_EQ(init["params"]["capabilities"], json::object());
  EXPECT_EQ(json::parse(second)["method"], "notifications/initialized");
  // The triggering request goes on as the client wrote it.
  EXPECT_EQ(third, R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})");
}

}  // namespace
