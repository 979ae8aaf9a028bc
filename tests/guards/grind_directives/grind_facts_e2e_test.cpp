// `dorv grind-facts` through the built binary: the facts path, recording a directive that the
// next tool call of a grind agent receives, the report, usage errors and clear.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;

// Follows one session from usage errors to clear. The steps build on each other: the facts file
// must be missing for the refused directive, present for the recorded one, and gone again after
// the first clear.
TEST(GrindFactsCommand, PathDirectiveDeliveryAndClear) {
  dorv::test::HookRunner h;
  const std::map<std::string, std::string> env{{"CLAUDE_CODE_SESSION_ID", "run-1"}};
  // Runs one subcommand with the session id in the environment, which is where the binary learns
  // the session from.
  auto gf = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "grind-facts");
    return h.run(args, "", env);
  };
  // No subcommand, an unknown one, a surplus argument and a missing one all end with exit code 2
  // and the same usage line.
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{}, {"nope"}, {"path", "x"}, {"owner"}}) {
    auto r = gf(bad);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(
        r.err.rfind("usage: dorv grind-facts <path|clear|task|owner|directive|directives>\n", 0),
        0u);
  }
  // This run gets no environment map, so the session id is missing.
  auto no_session = h.run({"grind-facts", "path"}, "");
  EXPECT_EQ(no_session.code, 2);
  EXPECT_NE(no_session.err.find("CLAUDE_CODE_SESSION_ID is missing or invalid"), std::string::npos);

  const fs::path facts = h.home() / ".dorv" / "tmp" / "grind" / "run-1.json";
  auto path = gf({"path"});
  EXPECT_EQ(path.code, 0);
  EXPECT_EQ(path.out, facts.string() + "\n");
  auto no_run = gf({"directive", "--", "use", "the", "new", "api"});
  EXPECT_EQ(no_run.code, 2);
  EXPECT_NE(no_run.err.find("no grind run is active in this session"), std::string::npos);
  // This write makes no folders, so the grind folder has to exist by now. Once the file is there,
  // the directive refused above is accepted.
  std::ofstream(facts) << "{}";
  auto recorded = gf({"directive", "--", "use", "the", "new", "api"});
  EXPECT_EQ(recorded.code, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "directive 1 recorded; delivered at each agent's next tool call\n");

  // A grind worker's next tool call is refused with the rule, once.
  const std::string call =
      R"({"hook_event_name":"PreToolUse","session_id":"run-1","agent_id":"w/1",)"
      R"("agent_type":"grind-worker","tool_name":"Read","tool_input":{"file_path":")" +
      (h.home() / "x").string() + R"("},"cwd":")" + h.home().string() + "\"}";
  auto first = h.hook(call);
  EXPECT_NE(first.out.find("Directive 1 (of 1): use the new api"), std::string::npos)
      << first.out << first.err;
  // The payload is identical, so the receipt left by the first delivery is what holds the
  // directive back.
  EXPECT_EQ(h.hook(call).out.find("Directive 1"), std::string::npos);
  auto report = nlohmann::json::parse(gf({"directives"}).out);
  EXPECT_EQ(report["directives"][0]["delivered_to"], nlohmann::json::array({"w-2f1"}));

  auto cleared = gf({"clear"});
  // The first clear names the file it removed; a second one finds nothing and says so.
  EXPECT_EQ(cleared.out, "removed " + facts.string() + "\n");
  EXPECT_EQ(gf({"clear"}).out, "no run facts at " + facts.string() + "\n");
}

// Covers how a task is added to the facts file without disturbing other keys, and how the sessions
// that own a pull request are found.
TEST(GrindFactsCommand, TaskRecorderAndOwnerScan) {
  dorv::test::HookRunner h;
  const std::map<std::string, std::string> env{{"CLAUDE_CODE_SESSION_ID", "run-2"}};
  auto gf = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "grind-facts");
    return h.run(args, "", env);
  };
  const fs::path grind = h.home() / ".dorv" / "tmp" / "grind";
  const std::string co = (h.home() / "wt").string();
  // Arguments with the message expected for them: a checkout without a value, a relative one, an
  // unknown option, and no files at all.
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {{{"task", "--checkout"}, "--checkout <dir> is required"},
             {{"task", "--checkout=rel", "a"}, "--checkout must be an absolute path"},
             {{"task", "--checkout", co, "-x"}, "unknown option -x"},
             {{"task", "--checkout", co}, "name the task's files"}};
  for (const auto& b : bad) {
    auto r = gf(b.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("dorv grind-facts task: " + b.message + "\nusage: ")) << r.err;
  }
  // A missing facts file is created holding the task alone; keys of the router are kept.
  auto first = gf({"task", "--checkout", co, "--", "-x", "b.cpp"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "recorded task 1: 2 file(s) in " + co + "\n");
  // ordered_json keeps the keys in file order, so the dump can be compared as text and a
  // reordering would show.
  auto facts = nlohmann::ordered_json::parse(dorv::test::slurp(grind / "run-2.json"));
  EXPECT_EQ(facts.dump(), R"({"tasks":[{"worktree":")" + co + R"(","files":["-x","b.cpp"]}]})");
  dorv::test::write_file(grind / "run-2.json",
                         R"({"mode":"parallel","feature":{"pr":"https://x/pull/42/"},"tasks":[]})");
  // The `--checkout=` form works like the two-word form. The tasks list was reset to empty, so
  // numbering is back at 1.
  ASSERT_EQ(gf({"task", "--checkout=" + co, "c"}).out,
            "recorded task 1: 1 file(s) in " + co + "\n");
  facts = nlohmann::ordered_json::parse(dorv::test::slurp(grind / "run-2.json"));
  EXPECT_EQ(facts.begin().key(), "mode");
  dorv::test::write_file(grind / "run-2.json", "[1]");
  auto not_object = gf({"task", "--checkout", co, "c"});
  // Facts of the wrong shape give exit code 1, unlike the usage errors, which give 2.
  EXPECT_EQ(not_object.code, 1);
  EXPECT_EQ(not_object.err, "dorv grind-facts task: facts are not a JSON object\n");

  // Four files mention 42 in different forms: a pull request URL with a trailing slash, a plain
  // number, a number under a file name with an extra dot, and the string "#42". The first two are
  // expected as owners; the other two are not.
  dorv::test::write_file(grind / "run-2.json", R"({"feature":{"pr":"https://x/pull/42/"}})");
  dorv::test::write_file(grind / "other.json", R"({"feature":{"pr":42}})");
  dorv::test::write_file(grind / "x.y.json", R"({"feature":{"pr":42}})");
  dorv::test::write_file(grind / "late.json", R"({"feature":{"pr":"#42"}})");
  // Leading `#` signs are dropped from the argument, so `##42` is looked up and reported as 42.
  auto owners = nlohmann::json::parse(gf({"owner", "##42"}).out);
  EXPECT_EQ(owners["pr"], "42");
  ASSERT_EQ(owners["owners"].size(), 2u) << owners.dump();
  EXPECT_EQ(owners["owners"][0]["session"], "other");
  // The flag compares the file's session with the caller's: `run-2` is the session in the
  // environment, `other` is not.
  EXPECT_EQ(owners["owners"][0]["own"], false);
  EXPECT_EQ(owners["owners"][1]["session"], "run-2");
  EXPECT_EQ(owners["owners"][1]["own"], true);
  EXPECT_EQ(gf({"owner", "7"}).out, "{\"pr\":\"7\",\"owners\":[]}\n");
}
