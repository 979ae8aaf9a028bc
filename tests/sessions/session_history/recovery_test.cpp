// The recovery text within its budget, the resume decision's table, the recovery file's form,
// the agent's folder names and the one-time import of a directory's transcripts.
#include "sessions/session_history/recovery.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace rc = dorv::session_history::recover;
namespace tr = dorv::session_history::transcript;
namespace sh = dorv::session_history;
namespace fs = std::filesystem;
using dorv::launch_plan::RouteAntigravity;
using dorv::launch_plan::RouteClaude;
using dorv::launch_plan::RouteViaClaude;
using dorv::test::TempDir;

namespace {

// root(user) -> a(assistant) -> cp(compact summary) -> u2 -> a2 (tool use) -> r (tool result) ->
// a3 -> u3 -> a4
constexpr const char* kChat = R"({"type":"user","uuid":"u1","message":{"content":"first question"}}
{"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"content":"first answer"}}
{"type":"user","uuid":"cp","parentUuid":"a1","isCompactSummary":true,"timestamp":"T","message":{"content":"  the summary  "}}
{"type":"user","uuid":"u2","parentUuid":"cp","message":{"content":"second"}}
{"type":"assistant","uuid":"a2","parentUuid":"u2","message":{"content":[{"type":"tool_use","name":"Bash"}]}}
{"type":"user","uuid":"r","parentUuid":"a2","message":{"content":[{"type":"tool_result"}]}}
{"type":"assistant","uuid":"a3","parentUuid":"r","message":{"content":"done two"}}
{"type":"user","uuid":"u3","parentUuid":"a3","message":{"content":"third"}}
{"type":"assistant","uuid":"a4","parentUuid":"u3","message":{"content":"done three"}})";

std::uint64_t est(const std::string& s) {
  return tr::estimate_tokens(s);
}

}  // namespace

TEST(RecoveryText, KeepsTheNewestTurnsThatFitAfterTheSummary) {
  const auto entries = tr::parse_transcript_lines(kChat).entries;
  const std::string turn2 = "User: second\n\nAssistant: [used tool Bash]\n\nAssistant: done two";
  const std::string turn3 = "User: third\n\nAssistant: done three";
  auto full = rc::build_recovery_context(entries, "src", std::nullopt, 100000);
  ASSERT_TRUE(full) << full.error().message();
  const std::string header =
      std::string(rc::kRecoveryMarker) +
      "\nThis session was recovered by dorv from Claude session src. Earlier "
      "history was truncated: what follows is a compact summary and the most "
      "recent complete turns, not the full conversation. Ask before relying "
      "on details that are not here.";
  const std::string summary = "## Compact summary\n\nthe summary";
  EXPECT_EQ(full->context,
            header + "\n\n" + summary + "\n\n## Most recent turns\n\n" + turn2 + "\n\n" + turn3);
  EXPECT_EQ(full->lineage,
            (sh::Lineage{"src", "cp",
                         est("first question") + est("first answer") + est("  the summary  ")}));
  EXPECT_EQ(full->context_tokens, est(full->context));

  // Room for the newest turn only; then for none (older, smaller turns are not tried).
  const std::uint64_t fixed = est(header) + est(summary);
  auto one = rc::build_recovery_context(entries, "src", std::nullopt, fixed + est(turn3));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->context.ends_with("## Most recent turns\n\n" + turn3));
  auto none = rc::build_recovery_context(entries, "src", std::nullopt, fixed + est(turn3) - 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->context, header + "\n\n" + summary);
  EXPECT_EQ(none->lineage.truncated_tokens,
            full->lineage.truncated_tokens + est(turn2) + est(turn3));
  auto over = rc::build_recovery_context(entries, "src", std::nullopt, fixed - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "even the compact summary (~" + std::to_string(fixed) +
                                        " tokens) exceeds the destination budget of " +
                                        std::to_string(fixed - 1) + " tokens");
  auto missing = rc::build_recovery_context(entries, "src", "nope", 100000);
  EXPECT_EQ(missing.error().message(), "checkpoint nope is not on the active branch");
  EXPECT_EQ(rc::build_recovery_context({}, "src", std::nullopt, 1).error().message(),
            "the selected transcript has no conversation to recover");
  // Without checkpoints: no summary section, the whole chain is turns, checkpoint null.
  const auto plain =
      tr::parse_transcript_lines(R"({"type":"user","uuid":"a","message":{"content":"hi"}})")
          .entries;
  auto p = rc::build_recovery_context(plain, "s", std::nullopt, 1000);
  EXPECT_EQ(p->context, header.substr(0, header.find("session src")) + "session s" +
                            header.substr(header.find("session src") + 11) +
                            "\n\n## Most recent turns\n\nUser: hi");
  EXPECT_FALSE(p->lineage.checkpoint);
}

TEST(RecoveryFile, IsOneCompactObjectReadStrictly) {
  const rc::RecoveryFile f{"ctx \u00e9\n", {"old", std::nullopt, 12}};
  const auto text = rc::encode_recovery_file(f);
  EXPECT_EQ(text,
            "{\"context\":\"ctx \u00e9\\n\",\"lineage\":{\"recovered_from\":\"old\",\"checkpoint\":"
            "null,\"truncated_tokens\":12}}");
  EXPECT_EQ(rc::decode_recovery_file(text).value(), f);
  EXPECT_FALSE(rc::decode_recovery_file(R"({"context":"c"})"));
  EXPECT_FALSE(rc::decode_recovery_file(R"({"context":"c","lineage":{"checkpoint":null,)"
                                        R"("truncated_tokens":1}})"));
}

TEST(ResumeDecision, FollowsTheTableInOrder) {
  using M = rc::ResumeMode;
  const sh::Route claude = RouteClaude{}, agy = RouteAntigravity{}, codex = RouteViaClaude{"Codex"},
                  deepseek = RouteViaClaude{"DeepSeek"};
  struct Case {
    sh::Route session;
    std::optional<sh::Route> launch;
    M mode;
    bool checkpoint;
    std::uint64_t tokens;
    std::string want;  // "native", "fork", "portable" or the refusal's start
  };
  const Case cases[] = {
      {agy, codex, M::Auto, false, 0, "Antigravity sessions cannot be resumed on another"},
      {agy, std::nullopt, M::Portable, false, 0, "Antigravity sessions keep conversation"},
      {agy, agy, M::Native, false, 999999999, "native"},
      {codex, std::nullopt, M::Native, true, 0, "a compact checkpoint can only be resumed"},
      {codex, std::nullopt, M::Native, false, 0,
       "Codex via Claude sessions keep conversation state outside Claude's transcript; resume "
       "with --resume-mode portable"},
      {codex, std::nullopt, M::Auto, false, 0, "portable"},
      {claude, std::nullopt, M::Portable, false, 0, "portable"},
      {claude, std::nullopt, M::Native, true, 0, "a compact checkpoint can only be resumed"},
      {claude, codex, M::Native, false, 0, "Codex via Claude sessions keep"},
      {claude, std::nullopt, M::Native, false, 200,
       "the selected session (~200 tokens) exceeds the destination budget of 100 tokens; use "
       "--resume-mode portable"},
      {claude, deepseek, M::Native, false, 0, "fork"},
      {claude, claude, M::Native, false, 0, "native"},
      {claude, std::nullopt, M::Auto, false, 200, "portable"},
      {claude, std::nullopt, M::Auto, true, 0, "portable"},
      {claude, codex, M::Auto, false, 0, "portable"},
      {claude, deepseek, M::Auto, false, 0, "fork"},
      {deepseek, RouteViaClaude{"DeepSeek"}, M::Auto, false, 0, "native"},
  };
  int row = 0;
  for (const auto& c : cases) {
    ++row;
    rc::ResumeRequest q{"id", c.session, c.launch, std::nullopt, c.tokens, 100, c.mode};
    if (c.checkpoint) q.checkpoint = "cp";
    auto plan = rc::plan_resume(q);
    std::string got;
    if (!plan)
      got = plan.error().message();
    else if (std::holds_alternative<rc::PlanNative>(*plan))
      got = "native";
    else if (std::holds_alternative<rc::PlanFork>(*plan))
      got = "fork";
    else
      got = "portable";
    EXPECT_TRUE(got.starts_with(c.want)) << "row " << row << ": " << got;
  }
}

TEST(AgentProjects, FolderNamesAndTheImportRunOnce) {
  EXPECT_EQ(rc::projects_folder_name("/home/ada/my proj"), "-home-ada-my-proj");
  EXPECT_EQ(rc::projects_folder_name("/a/\U0001F600b\u00e9"), "-a---b-");
  TempDir dir;
  const fs::path state = dir.path() / "state", config = dir.path() / "claude";
  const fs::path work = fs::canonical(dir.path()) / "w";
  fs::create_directories(work);
  const fs::path folder = config / "projects" / rc::projects_folder_name(work);
  fs::create_directories(folder);
  auto line = [&](const std::string& id, const fs::path& cwd) {
    return R"({"type":"user","uuid":"u","sessionId":")" + id + R"(","cwd":")" + cwd.string() +
           R"(","timestamp":"2025-01-01T00:00:00Z","message":{"content":"hello"}})";
  };
  std::ofstream(folder / "one.jsonl") << line("one", work);
  std::ofstream(folder / "moved.jsonl") << line("moved", dir.path() / "elsewhere");
  std::ofstream(folder / "note.txt") << line("txt", work);
  // A file name of raw bytes cannot be stored as text: it is passed over, the rest imported.
  std::ofstream(folder / "\xff.jsonl") << line("raw", work);
  ASSERT_TRUE(rc::import_agent_sessions(state, config, work));
  const auto key = sh::normalize_cwd_key(work);
  auto index = sh::load_cwd_index(state, key);
  EXPECT_TRUE(index.imported);
  ASSERT_EQ(index.sessions.size(), 1u);
  EXPECT_EQ(index.sessions[0].session_id, "one");
  EXPECT_EQ(index.sessions[0].title, std::optional<std::string>("hello"));
  // A second import does not scan again, even when new transcripts appeared.
  std::ofstream(folder / "two.jsonl") << line("two", work);
  ASSERT_TRUE(rc::import_agent_sessions(state, config, work));
  EXPECT_EQ(sh::load_cwd_index(state, key).sessions.size(), 1u);
  EXPECT_EQ(rc::list_recent_sessions(state, key).size(), 1u);
}

TEST(Continuation, RefusesWhatItCannotDoAndLeavesAPlainContinueAlone) {
  TempDir dir;
  const fs::path work = fs::canonical(dir.path());
  const rc::ContinueRequest q{dir.path() / "state", dir.path() / "claude", work, false};
  auto never = [](std::vector<tr::SessionEntryDetail>)
      -> common::Result<std::optional<rc::SessionChoice>, common::IoError> {
    ADD_FAILURE() << "no picker without a terminal";
    return std::optional<rc::SessionChoice>{};
  };
  rc::ContinueOptions plain;
  auto r = rc::import_earlier_sessions(plain, q, never);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(dir.path() / "state")) << "a plain -c without a terminal imports nothing";
  rc::ContinueOptions last;
  last.last = true;
  EXPECT_EQ(rc::import_earlier_sessions(last, q, never).error().text,
            "no earlier Claude sessions were found for this directory");
  // With a terminal, a cancelled picker is "cancelled" and its failure is reported.
  auto e = sh::SessionEntry{};
  e.session_id = "s";
  e.route = RouteAntigravity{};
  e.last_activity = "2025";
  ASSERT_TRUE(sh::upsert_session_entries(dir.path() / "state", sh::normalize_cwd_key(work), {e}));
  rc::ContinueRequest tty = q;
  tty.interactive = true;
  rc::ContinueOptions o;
  EXPECT_EQ(rc::import_earlier_sessions(
                o, tty,
                [](std::vector<tr::SessionEntryDetail>)
                    -> common::Result<std::optional<rc::SessionChoice>, common::IoError> {
                  return std::optional<rc::SessionChoice>{};
                })
                .error()
                .text,
            "cancelled");
  EXPECT_EQ(rc::import_earlier_sessions(
                o, tty,
                [](std::vector<tr::SessionEntryDetail>)
                    -> common::Result<std::optional<rc::SessionChoice>, common::IoError> {
                  return std::optional<rc::SessionChoice>(rc::SessionChoice{"gone"});
                })
                .error()
                .text,
            "the selected session disappeared");
  // An Antigravity session continues natively whatever its size; with another provider it is
  // refused.
  rc::ContinueOptions n;
  n.index = 0;
  auto native = rc::import_earlier_sessions(n, q, never);
  ASSERT_TRUE(native) << native.error().text;
  EXPECT_EQ(**native, "[dorv] resuming \"untitled session\" (Antigravity)");
  EXPECT_EQ(n.resume_session, std::optional<std::string>("s"));
  EXPECT_FALSE(n.index);
  rc::ContinueOptions codex;
  codex.index = 0;
  codex.launch_route = RouteViaClaude{"Codex"};
  EXPECT_TRUE(rc::import_earlier_sessions(codex, q, never)
                  .error()
                  .text.starts_with("Antigravity sessions cannot be resumed on another provider"));
}
