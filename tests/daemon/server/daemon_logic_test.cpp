// The daemon's pure rules and its state files, in tables.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/commands/commands.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/daemon_client/stale_state.hpp"
#include "daemon/daemon_events/daemon_events.hpp"
#include "daemon/handover_registry/handover_registry.hpp"
#include "daemon/login_env/login_env.hpp"
#include "daemon/runtime_config/runtime_config.hpp"
#include "daemon/server/daemon.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/top/top.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace client = dorv::daemon::client;
namespace commands = dorv::daemon::commands;
namespace login_env = dorv::daemon::login_env;
namespace top = dorv::daemon::top;
namespace state_files = dorv::daemon::state_files;
namespace daemon_client = dorv::daemon::daemon_client;

TEST(DaemonLogic, LogTailPrintsExactlyNLines) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc\n", 0, ""},
      {"a\nb\nc\n", 1, "c\n"},
      {"a\nb\n", 5, "a\nb\n"},
      {"a\nb\n", std::nullopt, "a\nb\n"},
      {"", 3, ""},
      {"\n\n\n", 2, "\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::log_tail(c.text, c.n), c.want) << c.text << " " << c.n.value_or(99);
}

TEST(DaemonLogic, SessionReferencesAreCheckedLikeIds) {
  dorv::test::TempDir tmp;
  fs::create_directories(tmp.path() / "sessions");
  for (std::string id : {"sess-1-1", "sess-1-2"}) {
    dorv::daemon::wire::SessionSnapshot s;
    s.id = id;
    if (id == "sess-1-2") s.name = "sess-1";
    ASSERT_TRUE(
        state_files::write_session_snapshot_file(tmp.path() / "sessions" / (id + ".json"), s));
  }
  struct Case {
    const char* ref;
    const char* want;  // id, or the error text
  } cases[] = {
      {"sess-1-1", "sess-1-1"},
      {"sess-1", "sess-1-2"},  // a name beats a prefix
      {"sess-", "ambiguous prefix 'sess-': matches "},
      {"../sessions/sess-1-1", "session '../sessions/sess-1-1' not found"},
      {"..", "session '..' not found"},
      {"", "session '' not found"},
      {"nope", "session 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto r = dorv::daemon::sessions::resolve_session_ref(tmp.path(), c.ref);
    std::string got = r ? *r : r.error().message();
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.ref;
  }
  std::atomic<bool> no{false};
  testing::internal::CaptureStderr();
  EXPECT_EQ(commands::run_logs_command(tmp.path(), std::string("../../etc/passwd"), false, {}, no),
            1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv] no session or log found for ../../etc/passwd\n");
}

TEST(DaemonLogic, IncompatibleVersionReportIsOneYellowErrorLine) {
  testing::internal::CaptureStderr();
  daemon_client::report_incompatible_daemon_version(
      client::EnsureError(common::IoError::custom(common::IoKind::Other, "daemon 9.0.0 is newer")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\x1b[33m[dorv] error: daemon 9.0.0 is newer\x1b[0m\n");
}

TEST(DaemonLogic, LoginEnvironmentMergeRules) {
  using login_env::EnvList;
  ::setenv("DORV_TEST_PROFILE", "C:\\Users\\u", 1);
  struct Case {
    EnvList machine, user;
    login_env::MergeRules rules;
    EnvList want;
  } cases[] = {
      {{{"Path", "C:\\Windows"}},
       {{"Path", "%DORV_TEST_PROFILE%\\bin"}},
       login_env::kRegistryRules,
       {{"Path", "C:\\Windows;C:\\Users\\u\\bin"}}},
      {{{"TEMP", "m"}}, {{"temp", "u"}}, login_env::kRegistryRules, {{"TEMP", "u"}}},
      {{{"A", "%NOPE%\\x"}, {"B", "50%"}, {"C", "a%%b"}},
       {},
       login_env::kRegistryRules,
       {{"A", "%NOPE%\\x"}, {"B", "50%"}, {"C", "a%%b"}}},
      {{{"X", "%LATER%"}, {"LATER", "1"}},
       {},
       login_env::kRegistryRules,
       {{"X", "%LATER%"}, {"LATER", "1"}}},
      {{{"PATH", "/usr/bin"}},
       {{"PATH", "$HOME_T/bin"}, {"HOME_T", "/h"}},
       login_env::kPosixRules,
       {{"PATH", "/usr/bin:$HOME_T/bin"}, {"HOME_T", "/h"}}},
      {{{"HOME_T", "/h"}},
       {{"P", "${HOME_T}/x"}, {"temp", "u"}},
       login_env::kPosixRules,
       {{"HOME_T", "/h"}, {"P", "/h/x"}, {"temp", "u"}}},
  };
  for (const auto& c : cases) {
    EnvList list;
    login_env::merge_registry_values(list, c.machine, c.rules);
    login_env::merge_registry_values(list, c.user, c.rules);
    EXPECT_EQ(list, c.want);
  }
  EXPECT_EQ(login_env::parse_env_file("# c\nA=1\nexport B=\"two words\"\n\nbad line\nC='x'\n"),
            (EnvList{{"A", "1"}, {"B", "two words"}, {"C", "x"}}));
  dorv::test::TempDir tmp;
  fs::create_directories(tmp.path() / ".config" / "environment.d");
  std::ofstream(tmp.path() / "etc-environment") << "PATH=/usr/bin\nLANG=C\n";
  std::ofstream(tmp.path() / ".config" / "environment.d" / "20-b.conf") << "LANG=de\n";
  std::ofstream(tmp.path() / ".config" / "environment.d" / "10-a.conf") << "PATH=$PATH:/opt\n";
  auto env = login_env::read_login_env(tmp.path() / "etc-environment", tmp.path());
  ASSERT_TRUE(env);
  auto get = [&](const char* k) {
    for (const auto& [n, v] : *env)
      if (n == k) return v;
    return std::string("<none>");
  };
  EXPECT_EQ(get("PATH"), "/usr/bin:/usr/bin:/opt");
  EXPECT_EQ(get("LANG"), "de");
}

TEST(DaemonLogic, ParsersOfSizesDurationsAndNumbers) {
  struct Size {
    const char* text;
    std::optional<std::uint64_t> want;
  } sizes[] = {{"64k", 65536}, {"2 MiB", 2097152}, {"1G", 1073741824},   {"+10", 10},
               {"10b", 10},    {"0", {}},          {"-5", {}},           {"k", {}},
               {"1.5m", {}},   {"", {}},           {"20000000000g", {}}, {"3 megs", {}}};
  for (const auto& s : sizes) EXPECT_EQ(daemon_client::parse_byte_size(s.text), s.want) << s.text;
  EXPECT_EQ(top::parse_since(std::string("30")).value(), 30u);
  EXPECT_EQ(top::parse_since(std::string("2H")).value(), 7200000u);
  EXPECT_EQ(top::parse_since(std::string("1.5h")).error().message(),
            "invalid --since duration suffix: 1.5h");
  EXPECT_EQ(top::parse_since(std::string("   ")).error().message(), "--since cannot be empty");
  EXPECT_EQ(commands::format_duration_ms(59900), "59s");
  EXPECT_EQ(commands::format_duration_ms(90000), "1m");
  EXPECT_EQ(commands::format_duration_ms(3600000), "1h0m");
  EXPECT_EQ(commands::format_duration_ms(7500000), "2h5m");
  namespace rc = dorv::daemon::runtime_config;
  EXPECT_EQ(rc::parse_env_number(std::string_view("+45")), 45u);
  for (const char* bad : {"0", "-5", "45s", "", "1234567890123456789012345"})
    EXPECT_FALSE(rc::parse_env_number(std::string_view(bad))) << bad;
  auto s = rc::daemon_settings_from(nlohmann::json::parse(
      R"({"daemon":{"idle_timeout_secs":"600","orphan_sweep":{"interval_ms":1000,"grace_ms":1}}})"));
  EXPECT_FALSE(s.idle_timeout_secs);
  EXPECT_EQ(s.orphan_sweep_grace_ms, 1000u);
  EXPECT_EQ(top::format_size(1023), "0KiB");
  EXPECT_EQ(top::format_size(1048576), "1MiB");
  EXPECT_EQ(top::format_size(1610612736), "1.50GiB");
  EXPECT_EQ(top::truncate_with_ellipsis(std::string(89, 'a')), std::string(85, 'a') + "...");
}

TEST(DaemonLogic, TopTreeViewOrdersAndCaps) {
  dorv::daemon::wire::ProcTreeSnapshot s;
  auto row = [](std::uint32_t pid, std::optional<std::uint32_t> ppid, const char* o, float cpu) {
    dorv::daemon::wire::ProcRow r;
    r.pid = pid;
    r.ppid = ppid;
    r.originator = o;
    r.cpu_pct = cpu;
    return r;
  };
  s.rows = {row(1, 0, "DORV:9", 1), row(2, 1, "DORV:9", 5), row(3, 1, "DORV:9", 9),
            row(4, 4, "DORV:9", 0), row(5, std::nullopt, "DORV:8", 2)};
  top::ViewSettings v;
  v.limit = 3;
  auto view = top::build_top_view(s, v);
  std::vector<std::uint32_t> pids;
  for (const auto& r : view.rows) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{5, 1, 3, 2}));  // each cohort counts its own 3
  v.originator = "8";
  EXPECT_EQ(top::build_top_view(s, v).rows.size(), 1u);
  v.originator = "DORV:7";
  EXPECT_NE(top::render_top_table(s, v).find("No dorv-rooted processes currently sampled."),
            std::string::npos);
}

TEST(DaemonLogic, DaemonInfoFileFormAndReader) {
  state_files::DaemonInfo info{812, 0, 4000, std::nullopt, std::nullopt, std::nullopt, "2.8.78"};
  EXPECT_EQ(
      state_files::daemon_info_text(info),
      "{\n  \"pid\": 812,\n  \"pid_start\": 0,\n  \"port\": 4000,\n  \"dashboard_port\": null,\n"
      "  \"dashboard_token\": null,\n  \"api_token\": null,\n  \"version\": \"2.8.78\"\n}");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"pid":1,"port":2,"extra":[1]})", ""},
      {R"({"pid":1,"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":2})", "missing field `pid`"},
      {R"({"pid":1,"pid":1,"port":2})", "duplicate field `pid`"},
  };
  for (const auto& c : cases) {
    auto r = state_files::parse_daemon_info(c.text);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.text;
    } else {
      EXPECT_EQ(r.error().message().substr(0, std::string(c.error).size()), c.error);
    }
  }
}

TEST(DaemonLogic, StateFilesAndStaleCleanup) {
  dorv::test::TempDir tmp;
  const fs::path state = tmp.path() / "state";
  dorv::daemon::wire::SessionSnapshot gone;
  gone.id = "gone";
  gone.worker_pid = 999999;
  gone.background = true;
  dorv::daemon::wire::SessionSnapshot alive = gone;
  alive.id = "alive";
  alive.worker_pid = static_cast<std::uint32_t>(::getpid());
  for (const auto& s : {gone, alive})
    ASSERT_TRUE(state_files::write_session_snapshot_file(state / "sessions" / (s.id + ".json"), s));
  EXPECT_EQ(fs::status(state / "sessions" / "gone.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(state / "specs");
  std::ofstream(state / "specs" / "young.json") << "{}";
  std::ofstream(state / "specs" / "old.json") << "{}";
  fs::last_write_time(state / "specs" / "old.json",
                      fs::file_time_type::clock::now() - std::chrono::seconds(11));
  ASSERT_TRUE(
      state_files::write_daemon_info_file(state / "daemon.json", {999999, 0, 1, {}, {}, {}, {}}));
  daemon_client::clean_stale_daemon_state(state);
  auto g = state_files::read_session_snapshot_file(state / "sessions" / "gone.json");
  EXPECT_EQ(g->exit_code, std::optional<std::int32_t>(137));
  EXPECT_FALSE(g->background);
  EXPECT_FALSE(
      state_files::read_session_snapshot_file(state / "sessions" / "alive.json")->exit_code);
  EXPECT_TRUE(fs::exists(state / "specs" / "young.json"));
  EXPECT_FALSE(fs::exists(state / "specs" / "old.json"));
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
  std::ofstream(state / "sessions" / "torn.json") << "{";
  auto torn = state_files::read_session_snapshot_file(state / "sessions" / "torn.json");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind, common::IoKind::InvalidData);
}

TEST(DaemonLogic, HandoverRegistry) {
  namespace hr = dorv::daemon::handover_registry;
  dorv::test::TempDir tmp;
  std::ofstream(tmp.path() / "handover-registry.json") << "[3,1,3]";
  EXPECT_EQ(hr::load(tmp.path()), (std::set<std::uint32_t>{1, 3}));
  hr::register_pid(tmp.path(), 2);
  EXPECT_EQ(*state_files::read_text_file(tmp.path() / "handover-registry.json"), "[1,2,3]");
  hr::retain(tmp.path(), {});
  EXPECT_EQ(*state_files::read_text_file(tmp.path() / "handover-registry.json"), "[]");
  for (const char* bad : {"[1] x", "{}", "[-1]", "[4294967296]"}) {
    std::ofstream(tmp.path() / "handover-registry.json") << bad;
    EXPECT_TRUE(hr::load(tmp.path()).empty()) << bad;
  }
}

TEST(DaemonLogic, DaemonLockSerialisesHolders) {
  dorv::test::TempDir tmp;
  auto first = daemon_client::acquire_daemon_lock(tmp.path());
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto second = daemon_client::acquire_daemon_lock(tmp.path());
    got = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());  // an open-file-description lock holds within one process too
  { auto release = std::move(*first); }
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(DaemonLogic, ReadLineIsBoundedInSizeAndTime) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  client::LineLimits limits;
  limits.max_bytes = 16;
  limits.deadline = std::chrono::milliseconds(200);
  limits.timeout_text = "late";
  limits.size_text = "big";
  ASSERT_EQ(::write(sv[1], "0123456789abcdefXYZ", 19), 19);
  auto big = client::read_line(sv[0], limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "big");
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
  ASSERT_EQ(::write(sv2[1], "abc", 3), 3);  // a line that never ends
  auto late = client::read_line(sv2[0], limits);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "late");
  ASSERT_EQ(::write(sv2[1], "\nrest", 5), 5);
  for (int fd : {sv[0], sv[1], sv2[0], sv2[1]}) ::close(fd);
}

TEST(DaemonLogic, StateFoldersAreOwnerOnlyUnderAnyUmask) {
  dorv::test::TempDir tmp{"dorv-state-modes"};
  const auto state = tmp.path() / "state";
  const mode_t old = ::umask(0);
  auto w = state_files::write_state_file(state / "sessions" / "s1.json", "{}");
  auto w2 = state_files::write_state_file(state / "specs" / "s1.json", "{}");
  ::umask(old);
  ASSERT_TRUE(w && w2);
  for (const auto& p : {state, state / "sessions", state / "specs"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(fs::status(state / "sessions" / "s1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DaemonLogic, UnfinishedLinesShareOneBudget) {
  client::LineBudget budget(100);
  client::LineLimits limits;
  limits.deadline = std::chrono::milliseconds(3000);
  limits.budget = &budget;
  limits.budget_text = "full";
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  // One reader holds 80 unfinished bytes...
  ASSERT_EQ(::write(a[1], std::string(80, 'a').data(), 80), 80);
  std::optional<common::Result<std::string, common::IoError>> first;
  std::thread reader([&] { first = client::read_line(a[0], limits); });
  for (int i = 0; i < 300 && budget.held() < 80; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(budget.held(), 80u);
  // ...so a second line of 30 bytes does not fit beside it.
  ASSERT_EQ(::write(b[1], (std::string(29, 'b') + "\n").data(), 30), 30);
  auto second = client::read_line(b[0], limits);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "full");
  // The first ends its line: every byte is given back, and the next line fits again.
  ASSERT_EQ(::write(a[1], "\n", 1), 1);
  reader.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(first->value().size(), 81u);
  EXPECT_EQ(budget.held(), 0u);
  ASSERT_EQ(::write(b[1], "ok\n", 3), 3);
  EXPECT_EQ(client::read_line(b[0], limits).value_or("?"), "ok\n");
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(DaemonLogic, ConnectionsWaitingForTheirLineAreCappedOldestDroppedFirst) {
  dorv::daemon::server::ConnectionSockets conns(2);
  std::vector<std::array<int, 2>> pairs(4);
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
  auto shut = [](int peer) {
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  };
  ASSERT_TRUE(conns.add(pairs[0][0]));
  ASSERT_TRUE(conns.add(pairs[1][0]));
  conns.answered(pairs[0][0]);  // a presence line: served, no longer waiting
  ASSERT_TRUE(conns.add(pairs[2][0]));
  EXPECT_FALSE(shut(pairs[0][1]));
  EXPECT_FALSE(shut(pairs[1][1]));
  ASSERT_TRUE(conns.add(pairs[3][0]));  // two wait already: the older of them makes room
  EXPECT_TRUE(shut(pairs[1][1]));
  EXPECT_TRUE(conns.dropped(pairs[1][0]));
  EXPECT_FALSE(shut(pairs[0][1]));
  EXPECT_FALSE(shut(pairs[2][1]));
  EXPECT_FALSE(conns.dropped(pairs[2][0]));
  for (auto& p : pairs) {
    conns.remove(p[0]);
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST(DaemonLogic, EventLogRotatesAtOneMebibyte) {
  namespace ev = dorv::daemon::daemon_events;
  dorv::test::TempDir tmp;
  const fs::path log = tmp.path() / "daemon-events.jsonl";
  std::ofstream(log) << std::string(1048575, 'x');
  ev::emit_event(tmp.path(), "one",
                 {{"error", "token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123"}});
  EXPECT_FALSE(fs::exists(tmp.path() / "daemon-events.jsonl.1"));  // one byte short: appended
  ev::emit_event(tmp.path(), "two");
  EXPECT_TRUE(fs::exists(tmp.path() / "daemon-events.jsonl.1"));
  auto fresh = *state_files::read_text_file(log);
  EXPECT_NE(fresh.find("\"op\":\"two\""), std::string::npos);
  EXPECT_EQ(fresh.find("\"op\":\"one\""), std::string::npos);
  auto old = *state_files::read_text_file(tmp.path() / "daemon-events.jsonl.1");
  EXPECT_EQ(old.find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos);  // masked
  auto line = nlohmann::ordered_json::parse(fresh.substr(0, fresh.find('\n')));
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts_ms", "event_id", "daemon_pid", "thread", "op"}));
  EXPECT_EQ(line["thread"], "unnamed");
}

namespace {

TEST(StateFiles, ReadTextFileHoldsItsCapAndRefusesWhatIsNotAFile) {
  dorv::test::TempDir tmp;
  const fs::path big = tmp.path() / "big.json";
  std::ofstream(big) << std::string(2048, 'x');
  auto over = state_files::read_text_file(big, 1024);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find(big.string()), std::string::npos) << over.error().message();
  EXPECT_EQ(state_files::read_text_file(big, 2048).value().size(), 2048u);

  auto missing = state_files::read_text_file(tmp.path() / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, common::IoKind::NotFound);
  // A FIFO at a state path is refused at once instead of waiting for a writer.
  const fs::path fifo = tmp.path() / "daemon.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(state_files::read_text_file(fifo));
  EXPECT_FALSE(state_files::read_text_file(tmp.path()));
}

}  // namespace
