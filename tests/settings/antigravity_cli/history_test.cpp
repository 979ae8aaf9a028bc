#include "settings/antigravity_cli/history.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::antigravity_cli::history;
using namespace std::chrono_literals;

// A stand-in `agy acp`: answers initialize with SCENARIO's version, then serves pages, each
// request's line also logged. Scenarios pick the misbehaviour under test.
constexpr const char* kFakeAgy = R"PY(#!/usr/bin/env python3
import json, os, sys
scenario = os.environ.get("SCENARIO", "")
log = open(os.environ["ACP_LOG"], "a")
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
if sys.argv[1:] != ["acp"]:
    sys.exit(3)
for line in sys.stdin:
    req = json.loads(line)
    log.write(line); log.flush()
    rid, method, params = req["id"], req["method"], req["params"]
    if method == "initialize":
        version = {"v2": 2, "vtext": "1"}.get(scenario, 1)
        send({"jsonrpc": "2.0", "method": "notice", "params": {}})
        send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": version}})
        if scenario == "exit-after-init":
            sys.exit(0)
        continue
    page = rid - 2
    if scenario == "error":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -1, "message": "no"}})
    elif scenario == "string-id":
        send({"jsonrpc": "2.0", "id": str(rid), "result": {"sessions": []}})
    elif scenario == "huge":
        send({"jsonrpc": "2.0", "id": rid, "result": {"sessions": [], "pad": "x" * 1048576}})
    elif scenario == "repeat":
        send({"jsonrpc": "2.0", "id": rid, "result": {"sessions": [{"sessionId": "s%d" % page}], "nextCursor": "c"}})
    elif scenario == "endless":
        send({"jsonrpc": "2.0", "id": rid, "result": {"sessions": [], "nextCursor": "c%d" % page}})
    elif scenario == "99":
        nxt = "c%d" % page if page < 99 else None
        send({"jsonrpc": "2.0", "id": rid, "result": [[["s%d" % page, None, None]], nxt]})
    elif scenario == "no-id":
        send({"jsonrpc": "2.0", "id": rid, "result": {"sessions": [{"title": "t"}]}})
    elif scenario == "hang":
        continue
    else:
        if "cursor" not in params:
            send({"jsonrpc": "2.0", "id": rid, "result": {"sessions": [{"sessionId": "a", "title": "first", "updatedAt": "2026-01-01"}], "nextCursor": "p2"}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": {"sessions": [{"sessionId": "b"}], "nextCursor": None}})
)PY";

struct FakeAgy {
  dorv::test::TempDir dir{"dorv-acp"};
  fs::path agy = dir.path() / "agy";
  fs::path log = dir.path() / "log";
  dorv::test::ScopedEnv log_env{"ACP_LOG", (dir.path() / "log").string()};
  FakeAgy() {
    std::ofstream(agy) << kFakeAgy;
    fs::permissions(agy, fs::perms::owner_all);
  }
  common::Result<std::vector<Session>> list(const char* scenario,
                                            std::chrono::seconds budget = 20s) {
    dorv::test::ScopedEnv s("SCENARIO", scenario);
    return list_antigravity_sessions(agy.string(), dir.path(), budget);
  }
  std::string requests() const {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST(AntigravityHistory, PagesThroughTheFolderSessions) {
  FakeAgy f;
  auto r = f.list("");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].session_id, "a");
  EXPECT_EQ((*r)[0].title, "first");
  EXPECT_EQ((*r)[0].updated_at, "2026-01-01");
  EXPECT_EQ((*r)[1].session_id, "b");
  EXPECT_FALSE((*r)[1].title);
  const std::string sent = f.requests();
  EXPECT_NE(
      sent.find(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})"),
      std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"("cursor":"p2")"), std::string::npos);
  EXPECT_NE(sent.find(R"("cwd":")" + f.dir.path().string()), std::string::npos);
}

TEST(AntigravityHistory, MisbehavingAgents) {
  FakeAgy f;
  struct Case {
    const char* scenario;
    std::string error;
  } cases[] = {
      {"v2", "Antigravity returned an unsupported ACP version"},
      {"vtext", "Antigravity returned an unsupported ACP version"},
      {"error", R"(Antigravity ACP session/list failed: {"code":-1,"message":"no"})"},
      {"huge", "Antigravity ACP response exceeded 1 MiB"},
      {"repeat", "Antigravity repeated an ACP history cursor"},
      {"endless", "Antigravity ACP history exceeded the page limit"},
      {"no-id", "missing field `sessionId`"},
      {"exit-after-init", "Antigravity ACP closed during session/list"},
  };
  for (const auto& c : cases) {
    auto r = f.list(c.scenario);
    ASSERT_FALSE(r) << c.scenario;
    EXPECT_EQ(r.error().message(), c.error) << c.scenario;
  }
  auto last = f.list("99");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->size(), 100u);
}

TEST(AntigravityHistory, ASilentAgentCostsTheBudget) {
  FakeAgy f;
  for (const char* scenario : {"string-id", "hang"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = f.list(scenario, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Antigravity ACP session/list timed out");
    // The budget, then at most the shutdown's grace; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  auto missing = list_antigravity_sessions((f.dir.path() / "none").string(), f.dir.path(), 1s);
  EXPECT_FALSE(missing);
}

}  // namespace
