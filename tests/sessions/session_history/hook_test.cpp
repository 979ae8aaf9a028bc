// The session events as the hook command handles them, over a real state folder and transcript,
// and the history hook entries a launch's settings get.
#include "sessions/session_history/hook.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sessions/session_history/recovery.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace hk = dorv::session_history::hook;
namespace sh = dorv::session_history;
namespace fs = std::filesystem;
using dorv::test::TempDir;
using nlohmann::json;

namespace {

struct Events {
  TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path cwd = fs::canonical(dir.path());
  std::string key = sh::normalize_cwd_key(cwd);

  std::optional<std::string> send(const std::string& event, const json& payload,
                                  const std::string& route = "claude",
                                  std::optional<fs::path> recovery = std::nullopt) {
    return hk::handle_session_event({event, route, state, std::move(recovery)}, payload);
  }
  json payload(const std::string& id, std::optional<fs::path> transcript = std::nullopt) const {
    json p = {{"session_id", id}, {"cwd", cwd.string()}};
    if (transcript) p["transcript_path"] = transcript->string();
    return p;
  }
  sh::SessionEntry stored(std::size_t i = 0) const {
    return sh::load_cwd_index(state, key).sessions.at(i);
  }
};

}  // namespace

TEST(SessionEvents, RefreshTheEntryFromTheTranscriptAtEveryEvent) {
  Events ev;
  const fs::path t = ev.dir.path() / "t.jsonl";
  std::ofstream(t)
      << R"({"type":"user","uuid":"a","timestamp":"2025-01-01T00:00:00Z","message":{"content":"hello there"}})"
      << "\n";
  EXPECT_FALSE(ev.send("SessionStart", ev.payload("s", t)));
  auto e = ev.stored();
  EXPECT_EQ(e.title, std::optional<std::string>("hello there"));
  EXPECT_EQ(e.last_activity, std::optional<std::string>("2025-01-01T00:00:00Z"));
  EXPECT_FALSE(e.route_inferred);
  std::ofstream(t, std::ios::app)
      << R"({"type":"user","uuid":"c","parentUuid":"a","isCompactSummary":true,"timestamp":"2025-01-02T00:00:00Z","message":{"model":"gpt-x","content":"sum"}})"
      << "\n";
  json p = ev.payload("s", t);
  p["model"] = "payload-model";
  EXPECT_FALSE(ev.send("PostCompact", p));
  e = ev.stored();
  EXPECT_EQ(e.model, std::optional<std::string>("payload-model")) << "the payload's model wins";
  EXPECT_EQ(e.compact_checkpoints, 1u);
  EXPECT_EQ(e.last_activity, std::optional<std::string>("2025-01-02T00:00:00Z"));
  // Without a transcript: an empty path, the current time, and the stored title kept.
  EXPECT_FALSE(ev.send("SessionEnd", ev.payload("s"), "some-gateway"));
  e = ev.stored();
  EXPECT_EQ(e.transcript_path, "");
  EXPECT_EQ(e.title, std::optional<std::string>("hello there"));
  EXPECT_TRUE(std::regex_match(*e.last_activity, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *e.last_activity;
  EXPECT_EQ(e.route, sh::Route(dorv::launch_plan::RouteViaClaude{"some-gateway"}));
}

TEST(SessionEvents, TheRecoveryFileServesOneStartEvenWithABadPayload) {
  Events ev;
  fs::create_directories(ev.state / "session-history" / "recovery");
  const fs::path f = ev.state / "session-history" / "recovery" / "x.json";
  std::ofstream(f) << dorv::session_history::recover::encode_recovery_file(
      {"the text", {"old", "cp", 3}});
  auto answer = ev.send("SessionStart", nullptr, "claude", f);
  ASSERT_TRUE(answer);
  EXPECT_EQ(
      *answer,
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"the text"}})");
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(ev.send("SessionStart", ev.payload("n"), "claude", f));
  EXPECT_FALSE(ev.stored().lineage);
  // A damaged recovery file is deleted all the same and gives no context; on another event the
  // file is not touched.
  std::ofstream(f) << "{broken";
  EXPECT_FALSE(ev.send("PostCompact", ev.payload("n"), "claude", f));
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(ev.send("SessionStart", ev.payload("n"), "claude", f));
  EXPECT_FALSE(fs::exists(f));
  // Only files inside the recovery folder are ever read or deleted: not one beside it, not one
  // reached through a link, not a link itself.
  const fs::path outside = ev.dir.path() / "keep.json";
  std::ofstream(outside) << dorv::session_history::recover::encode_recovery_file(
      {"no", {"o", {}, 0}});
  const fs::path link = ev.state / "session-history" / "recovery" / "link.json";
  fs::create_symlink(outside, link);
  fs::create_directories(ev.state / "session-history" / "recovery" / "sub");
  const fs::path via =
      ev.state / "session-history" / "recovery" / "sub" / ".." / ".." / ".." / ".." / "keep.json";
  for (const auto& hostile : {outside, link, via}) {
    EXPECT_FALSE(ev.send("SessionStart", ev.payload("n"), "claude", hostile)) << hostile;
    EXPECT_TRUE(fs::exists(outside)) << hostile;
  }
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(SessionEvents, AStartOnALandedBranchCarriesTheHygieneNoteAfterTheRecoveryText) {
  Events ev;
  dorv::test::GitIdentity git(ev.dir.path());
  const fs::path origin = ev.dir.path() / "origin.git", repo = ev.dir.path() / "repo",
                 other = ev.dir.path() / "other";
  auto q = [](const fs::path& p) { return dorv::test::shq(p); };
  // `feat` landed on origin as a squash of the same patch.
  dorv::test::sh("git init -q --bare " + q(origin) + " && git clone -q " + q(origin) + " " +
                 q(repo) + " 2>/dev/null && cd " + q(repo) +
                 " && echo a > a && git add a && git commit -qm a && git push -q origin main" +
                 " && git switch -qc feat && echo b > b && git add b && git commit -qm b" +
                 " && git clone -q " + q(origin) + " " + q(other) + " && cd " + q(other) +
                 " && echo b > b && git add b && git commit -qm squashed && git push -q" +
                 " && cd " + q(repo) + " && git fetch -q");
  json p = {{"session_id", "s"}, {"cwd", repo.string()}};
  auto answer = ev.send("SessionStart", p);
  ASSERT_TRUE(answer);
  auto context = json::parse(*answer)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_EQ(context,
            "dorv branch hygiene: this checkout is still on `feat`, which has already landed "
            "(landed by patch match). Before starting new work, run `\"$DORV_EXE\" gc branches "
            "--retire` to switch back to `main`, fast-forward it, and delete the landed branch "
            "and its origin copy. If you keep the branch on purpose, tell the user why.");
  // Only at session start.
  EXPECT_FALSE(ev.send("PostCompact", p));
  fs::create_directories(ev.state / "session-history" / "recovery");
  const fs::path f = ev.state / "session-history" / "recovery" / "r.json";
  std::ofstream(f) << dorv::session_history::recover::encode_recovery_file(
      {"the text", {"old", "cp", 3}});
  answer = ev.send("SessionStart", p, "claude", f);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["hookSpecificOutput"]["additionalContext"],
            "the text\n\n" + context);
  for (const char* off : {"0", " 0 "}) {
    dorv::test::ScopedEnv nudge("DORV_BRANCH_NUDGE", off);
    EXPECT_FALSE(ev.send("SessionStart", p)) << off;
  }
  dorv::test::ScopedEnv nudge("DORV_BRANCH_NUDGE", "false");
  EXPECT_TRUE(ev.send("SessionStart", p));
  // A branch with nothing landed, or a detached HEAD: nothing to say.
  dorv::test::sh("cd " + q(repo) + " && git switch -qc fresh main && echo c > c && git add c" +
                 " && git commit -qm c");
  EXPECT_FALSE(ev.send("SessionStart", p));
  dorv::test::sh("cd " + q(repo) + " && git switch -q --detach feat");
  EXPECT_FALSE(ev.send("SessionStart", p));
}

TEST(HistoryHooks, CommandsAreBuiltOnlyFromTextsThatQuoteSafely) {
  auto block = hk::build_history_hooks("C:\\dorv\\dorv.exe", "C:\\state", "claude", "/s/r.json");
  ASSERT_TRUE(block);
  const auto& hooks = (*block)["hooks"];
  std::vector<std::string> events;
  for (const auto& [k, v] : hooks.items()) events.push_back(k);
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "PostCompact", "SessionEnd"}));
  EXPECT_EQ(
      hooks["SessionStart"][0]["hooks"][0],
      (nlohmann::ordered_json{{"type", "command"},
                              {"command",
                               "C:/dorv/dorv.exe session-hook --event SessionStart --route "
                               "claude --state-dir \"C:/state\" --recovery-file \"/s/r.json\""}}));
  EXPECT_EQ(hooks["SessionEnd"][0]["hooks"][0]["command"],
            "C:/dorv/dorv.exe session-hook --event SessionEnd --route claude --state-dir "
            "\"C:/state\"");
  EXPECT_FALSE(hooks["PostCompact"][0].contains("matcher"));
  EXPECT_FALSE(hk::build_history_hooks("/my apps/dorv", "/s", "claude", std::nullopt));
  EXPECT_FALSE(hk::build_history_hooks("/bin/dorv", "/s$HOME", "claude", std::nullopt));
  EXPECT_FALSE(hk::build_history_hooks("/bin/dorv", "/s", "claude;rm", std::nullopt));
  EXPECT_FALSE(hk::build_history_hooks("/bin/dorv", "/s", "claude", "/r`x`"));
  EXPECT_TRUE(hk::is_bare_path_word("/opt/d\u00e9v/dorv_1.2:x\\y"));
  EXPECT_FALSE(hk::is_bare_path_word(""));
  EXPECT_FALSE(hk::is_bare_path_word("a\u00a0b"));
}

TEST(HistoryHooks, OnlyClaudeLaunchesGetThemWithTheirRouteLabel) {
  using namespace dorv::launch_plan;
  LaunchPlan plan;
  plan.backend = HarnessKind::Codex;
  EXPECT_FALSE(hk::history_hooks_for_launch(plan, std::nullopt));
  EXPECT_EQ(hk::launch_route_label(plan), "codex");
  plan.backend = HarnessKind::Claude;
  plan.model_provider = ModelProvider::OpenRouter;
  EXPECT_EQ(hk::launch_route_label(plan), "openrouter");
  plan.routing_mode = RoutingMode::Unified;
  EXPECT_EQ(hk::launch_route_label(plan), "unified");
  auto block = hk::history_hooks_for_launch(plan, std::nullopt);
  ASSERT_TRUE(block);
  const std::string cmd = (*block)["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  EXPECT_NE(cmd.find(" --route unified "), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("--recovery-file"), std::string::npos) << cmd;
}
