/*
 * Checks the two halves of the rm shim: planning a call and logging it. plan_shim_call either
 * refuses the arguments with a message or returns the program and arguments to hand over.
 * record_shim_call then appends one JSON line for a call, whether it was handed over or refused.
 */
#include "guards/rm_guard/shim.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv::rm_guard;

TEST(RmGuard, PlanRefusesDangerousTargetsAndHandsOffTheRest) {
  dorv::test::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path home = base / "home";
  fs::create_directories(home / "Music");
  fs::create_directories(home / ".cache" / "x");
  fs::create_directories(base / "work" / "build");
  fs::create_symlink(base / "work" / "build", base / "work" / "link");
  fs::path handoff = "/bin/rm";
  // The rows come in near pairs: `link/` is refused while `link` is planned, and
  // `--no-preserve-root` is refused as an option but planned after `--`, where it is only a file
  // name.
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: planned
  } cases[] = {
      {{"-rf", "--no-preserve-root", "x"}, "rm --no-preserve-root is refused"},
      {{"-rf", "/"}, "refusing to remove the filesystem root"},
      {{"-rf", "/usr"}, "refusing to remove top-level folder /usr"},
      {{"-rf", home.string()}, "it is your home directory or one of its ancestors"},
      {{"-rf", base.string()}, "it is your home directory or one of its ancestors"},
      {{"-r", (home / "Music").string()}, "a visible folder or file directly in your home"},
      {{"-rf", "link/"}, "a link named with a trailing '/'"},
      {{"-rf", (home / ".cache" / "x").string()}, ""},
      {{"-rf", "build", "link", "missing"}, ""},
      {{"--", "--no-preserve-root"}, ""},
  };
  for (const auto& c : cases) {
    // Relative operands such as `build` are taken from the work folder passed here, not from the
    // test process's own directory.
    auto plan = plan_shim_call(c.args, base / "work", home, "/usr/bin", "/shim/rm", handoff);
    if (c.refusal.empty()) {
      ASSERT_TRUE(plan) << plan.error().message();
      EXPECT_EQ(plan->program, handoff);
      // A planned call keeps its arguments exactly, including an operand that does not exist;
      // reporting that is left to the program handed over to.
      EXPECT_EQ(plan->args, c.args);
    } else {
      ASSERT_FALSE(plan) << c.refusal;
      EXPECT_NE(plan.error().message().find(c.refusal), std::string::npos)
          << plan.error().message();
    }
  }
}

TEST(RmGuard, RecordShimCallAppendsARedactedLine) {
  dorv::test::TempDir tmp;
  // Sends the audit log into the temporary folder; it must be set before the first record.
  dorv::test::ScopedEnv state("DORV_DAEMON_STATE_DIR", tmp.path().string());
  record_shim_call({"-f", "token=abc123"}, HandoffPlan{"/bin/rm", {"-f"}}, 1, std::nullopt);
  record_shim_call({"-rf", "/"}, std::nullopt, 2, "refusing to remove the filesystem root");
  std::ifstream in(tmp.path() / "logs" / "rm-audit.jsonl");
  std::string a, b;
  ASSERT_TRUE(std::getline(in, a));
  ASSERT_TRUE(std::getline(in, b));
  auto first = nlohmann::json::parse(a);
  auto second = nlohmann::json::parse(b);
  EXPECT_EQ(first["tool"], "rm-shim");
  EXPECT_EQ(first["handoff"], "/bin/rm");
  EXPECT_EQ(first["exit_code"], 1);
  // Only the value is masked; the key stays readable in the log.
  EXPECT_EQ(first["args"][1], "token=<redacted>");
  // A refused call has no program to hand over to, which the log shows as null.
  EXPECT_TRUE(second["handoff"].is_null());
  EXPECT_EQ(second["refusal"], "refusing to remove the filesystem root");
}
