// The dashboard-side routes with their exact statuses and bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/dashboard_routes/routes.hpp"
#include "test_support/temp_dir.hpp"

namespace dr = dorv::daemon::dashboard_routes;
namespace hr = dorv::daemon::http_response;
namespace wire = dorv::daemon::wire;
namespace ps = dorv::process_scan;

namespace {

struct Routes {
  dorv::test::TempDir dir{"dash-routes"};
  dr::Context ctx;
  std::vector<std::uint32_t> killed;
  hr::ReapPlatform platform;
  bool snapshot_ok = true;

  Routes() {
    ctx.state = dir.path();
    ctx.daemon_pid = 1000;
    ctx.proc_snapshot = [this]() -> common::Result<wire::ProcTreeSnapshot> {
      if (!snapshot_ok) return common::fail("connection refused");
      wire::ProcTreeSnapshot t;
      t.sampler_pid = 999;
      dorv::daemon::wire::ProcRow r;
      r.pid = 50;
      r.start_time = 77;
      t.rows.push_back(r);
      r.pid = 999;
      t.rows.push_back(r);
      return t;
    };
    ctx.daemon_pids = [] { return std::set<std::uint32_t>{52}; };
    platform.snapshot = [] {
      std::map<std::uint32_t, ps::ProcInfo> t;
      for (auto [pid, ppid] : {std::pair{50u, 1u}, {51u, 50u}, {52u, 50u}, {999u, 50u}})
        t[pid] =
            ps::ProcInfo{.pid = pid, .ppid = ppid, .start_secs = 77, .state = 'S', .comm = "sh"};
      return t;
    };
    platform.one = [](std::uint32_t pid) {
      return std::optional<ps::ProcInfo>(
          ps::ProcInfo{.pid = pid, .start_secs = 77, .state = 'S', .comm = "sh"});
    };
    platform.kill = [this](std::uint32_t pid) { killed.push_back(pid); };
    ctx.reap_platform = &platform;
  }

  dr::Reply call(std::string_view method, std::string_view path, std::string body = "") {
    dr::Request r;
    r.method = method;
    r.path = path;
    r.read_body = [body] { return common::Result<std::string>(body); };
    auto reply = dr::serve(ctx, r);
    return reply ? *reply : dr::Reply{0, "", "<taken over>"};
  }
};

}  // namespace

TEST(DashboardRoutes, StatusesAndBodies) {
  Routes t;
  struct Case {
    std::string_view method, path, body;
    unsigned status;
    std::string_view reply;  // empty: not compared
  };
  const Case cases[] = {
      {"POST", "/telemetry/log", "{", 400, ""},
      {"POST", "/telemetry/log", R"({"parent_pid":42,"time_ms":5,"cmd":"ls","cwd":"/w"})", 200,
       "{}"},
      {"GET", "/telemetry/by-pid/+42", "", 200, ""},
      {"GET", "/telemetry/by-pid/7", "", 200, R"({"parent_pid":7,"entries":[]})"},
      {"GET", "/telemetry/by-pid/000000000007", "", 200, R"({"parent_pid":7,"entries":[]})"},
      {"GET", "/telemetry/by-pid/4294967295", "", 200, R"({"parent_pid":4294967295,"entries":[]})"},
      {"GET", "/telemetry/by-pid/++7", "", 400, R"({"error":"invalid pid: ++7"})"},
      {"GET", "/telemetry/by-pid/", "", 400, R"({"error":"invalid pid: "})"},
      {"GET", "/telemetry/by-pid/-1", "", 400, R"({"error":"invalid pid: -1"})"},
      {"GET", "/telemetry/by-pid/+", "", 400, R"({"error":"invalid pid: +"})"},
      {"GET", "/telemetry/by-pid/4294967296", "", 400, R"({"error":"invalid pid: 4294967296"})"},
      {"GET", "/telemetry/by-pid/1/2", "", 400, R"({"error":"invalid pid: 1/2"})"},
      {"POST", "/telemetry/by-pid/42", "", 404, "not found"},
      {"POST", "/tools/event", R"({"event":"stop","id":"a","name":"n","start_time_ms":1})", 200,
       "{}"},
      {"POST", "/tools/event", R"({"event":"start"})", 400, ""},
      {"POST", "/tools", "", 404, "not found"},
      {"HEAD", "/", "", 404, "not found"},
      {"POST", "/gc/purge", "", 503, R"({"error":"gc registry unavailable"})"},
      {"POST", "/gc/purge", "[", 400, ""},
      {"POST", "/proc/reap", R"({"pid":50})", 403, R"({"error":"start_time required"})"},
      {"POST", "/proc/reap", R"({"pid":999,"start_time":77})", 403,
       R"({"error":"refusing to reap the daemon"})"},
      {"POST", "/proc/reap", R"({"pid":1000,"start_time":77})", 403,
       R"({"error":"refusing to reap the daemon"})"},
      {"POST", "/proc/reap", R"({"pid":50,"start_time":78})", 403,
       R"({"error":"process is not a live sampled dorv process"})"},
      {"POST", "/proc/reap", "pid=1", 400, ""},
      {"GET", "/gh/ledger", "", 503,
       R"({"error":"the GitHub broker is not available in this build"})"},
      {"POST", "/gh/invalidate", "garbage", 503, ""},
  };
  for (const auto& c : cases) {
    auto r = t.call(c.method, c.path, std::string(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
    if (r.status == 400 && r.body.find("invalid pid") == std::string::npos) {
      EXPECT_EQ(r.body.rfind(R"({"error":"invalid JSON: )", 0), 0u) << r.body;
    }
  }
  EXPECT_TRUE(t.killed.empty());
  auto entries = t.call("GET", "/telemetry/by-pid/+42");
  EXPECT_NE(entries.body.find(R"("cmd":"ls","cwd":"/w","env":{}})"), std::string::npos)
      << entries.body;
  EXPECT_NE(t.call("GET", "/telemetry").body.find(R"("parent_pid":42,"entry_count":1)"),
            std::string::npos);
}

TEST(DashboardRoutes, ThePageAnswersEveryOtherGet) {
  Routes t;
  for (auto path : {"/", "/index.html", "/processes/12/34", "/telemetry/55", "/state.json/",
                    "/tools/event", "/v1"}) {
    auto r = t.call("GET", path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << path;
    EXPECT_NE(r.body.find("<title>dorv dashboard</title>"), std::string::npos) << path;
  }
  auto state = t.call("GET", "/state.json");
  EXPECT_EQ(state.status, 200u);
  EXPECT_EQ(state.content_type, "application/json");
  EXPECT_EQ(state.body.rfind(R"({"daemon":{"pid":)", 0), 0u);
}

TEST(DashboardRoutes, ThePageLoadsNothingFromOutside) {
  auto page = dr::dashboard_page();
  for (auto needle : {"src=", "href=\"http", "@import", "url(", "<link"})
    EXPECT_EQ(page.find(needle), std::string::npos) << needle;
  EXPECT_NE(page.find("<style>"), std::string::npos);
  EXPECT_NE(page.find("<script>"), std::string::npos);
}

TEST(DashboardRoutes, ReapSparesDaemonsAndTheSampler) {
  Routes t;
  auto r = t.call("POST", "/proc/reap", R"({"pid":50,"start_time":77})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(t.killed, (std::vector<std::uint32_t>{51, 50}));
  t.snapshot_ok = false;
  r = t.call("POST", "/proc/reap", R"({"pid":50,"start_time":77})");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"error":"process sample unavailable: connection refused"})");
}

TEST(DashboardRoutes, PurgeMapsTheRegistryReplies) {
  Routes t;
  std::vector<hr::Json> sent;
  hr::Json answer;
  t.ctx.gc = [&](wire::GcOp op, std::function<void(wire::GcReply)> reply) {
    sent.push_back(op.value());
    wire::GcReply r;
    r.value() = answer;
    reply(r);
    return true;
  };
  answer = {{"gc_op", "purge_ok"}, {"removed", 2}, {"skipped", 1}};
  EXPECT_EQ(t.call("POST", "/gc/purge", R"({"id":7,"kind":"trash"})").body,
            R"({"removed":2,"skipped":1})");
  EXPECT_EQ(sent.back().dump(), R"({"gc_op":"delete_by_id","id":7})");
  answer = {{"gc_op", "purge_started"}, {"dispatched", 3}, {"skipped", 0}};
  EXPECT_EQ(t.call("POST", "/gc/purge", "").body, R"({"dispatched":3,"skipped":0})");
  EXPECT_EQ(sent.back().dump(), R"({"gc_op":"purge","duration":null,"kind":null,"dry_run":false})");
  answer = {{"gc_op", "error"}, {"message", "busy"}};
  auto r = t.call("POST", "/gc/purge", R"({"kind":"worktree"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"busy"})");
  answer = {{"gc_op", "watch_ok"}};
  EXPECT_EQ(t.call("POST", "/gc/purge", "{}").body.rfind(R"({"error":"unexpected reply: )", 0), 0u);
}

TEST(DashboardRoutes, BrokerReadsAreAnsweredFromTheirOwnThread) {
  Routes t;
  std::atomic<int> open_marks{0};
  t.ctx.activity_mark = [&]() -> std::shared_ptr<void> {
    ++open_marks;
    return std::shared_ptr<void>(nullptr, [&](void*) { --open_marks; });
  };
  std::promise<std::pair<unsigned, std::string>> answer;
  dr::Request r;
  r.method = "POST";
  r.path = "/gh/read";
  r.take_over = [&] {
    dorv::daemon::http::GhBrokerRequest g;
    g.read_body = [] { return common::Result<std::string>(std::string("{}")); };
    g.respond_json = [&](unsigned s, std::string b) { answer.set_value({s, std::move(b)}); };
    return g;
  };
  EXPECT_FALSE(dr::serve(t.ctx, r));  // taken over
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [status, body] = fut.get();
  EXPECT_EQ(status, 503u);
  EXPECT_EQ(body, R"({"error":"the GitHub broker is not available in this build"})");
  for (int i = 0; i < 100 && open_marks != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_marks.load(), 0);
}
