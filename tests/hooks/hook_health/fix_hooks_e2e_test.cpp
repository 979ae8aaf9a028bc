// `dorv --fix-hooks` (and `--dry-run`) and `dorv extern trust` through the built binary, and the
// real Codex CLI reading the config.toml that --fix-hooks repaired: its repository hook runs dorv.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "settings/codex_cmd_scan.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using dorv::test::slurp;
using dorv::test::write_file;

namespace {

const fs::path kCodex = fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/codex/codex";

class FixHooks : public testing::Test {
 protected:
  void SetUp() override {
    repo = h.home() / "repo";
    bin = h.home() / "bin";
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    // A stand-in `claude` for the repair prompts: it records its prompt and succeeds.
    write_file(bin / "claude", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/prompts.txt\"\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    h.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
  dorv::test::HookOutcome dorv(const std::vector<std::string>& args) {
    return h.run(args, "", {}, repo);
  }
  fs::path config() const { return h.home() / ".codex" / "config.toml"; }
  dorv::test::HookRunner h;
  fs::path repo, bin;
};

}  // namespace

TEST_F(FixHooks, DryRunListsAndTheRunRepairs) {
  write_file(
      repo / ".codex" / "hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"guard.bat"}]}]}})");
  write_file(config(), "# mine\n[features]\ncodex_hooks = true # old\n");
  auto dry = dorv({"--fix-hooks", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out.rfind("hook health dry-run\nwarnings:\n- ", 0), 0u) << dry.out;
  EXPECT_NE(dry.out.find("- add Codex project trust key `" + repo.string() + "` to " +
                         config().string() + "\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.err.find("[dorv] warning: Codex hook command in"), std::string::npos);
  EXPECT_EQ(slurp(config()), "# mine\n[features]\ncodex_hooks = true # old\n") << "a dry run";
  EXPECT_FALSE(fs::exists(h.home() / ".dorv" / "settings.json")) << "not recorded on a dry run";

  auto run = dorv({"--fix-hooks"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(slurp(config()), "# mine\n[features]\nhooks = true\n\n[projects.\"" + repo.string() +
                                 "\"]\ntrust_level = \"trusted\"\n");
  EXPECT_NE(slurp(repo / ".codex" / "hooks.json").find("guard.bat; exit $LASTEXITCODE"),
            std::string::npos);
  EXPECT_NE(run.err.find("[dorv] running hook migration prompt 1/1"), std::string::npos) << run.err;
  EXPECT_NE(slurp(h.home() / "prompts.txt")
                .find("Migrate or copy exactly one hook from Codex to "
                      "Claude."),
            std::string::npos);
  EXPECT_NE(run.err.find("[dorv] remaining hook health warnings:"), std::string::npos);
  EXPECT_NE(slurp(h.home() / ".dorv" / "settings.json").find("\"auto_fix_hooks\": true"),
            std::string::npos);

  // A prompt agent that fails passes its exit code up.
  write_file(bin / "claude", "#!/bin/sh\nexit 7\n");
  auto failed = dorv({"--fix-hooks"});
  EXPECT_EQ(failed.code, 7);
  EXPECT_NE(failed.err.find("[dorv] hook migration prompt exited with 7"), std::string::npos);
}

TEST_F(FixHooks, ExternTrust) {
  auto outside = h.run({"extern", "trust", "--list"}, "", {}, h.home());
  EXPECT_EQ(outside.code, 1);
  EXPECT_NE(outside.err.find("not inside a git repo"), std::string::npos);
  EXPECT_EQ(dorv({"extern", "trust", "--revoke"}).code, 2) << "a name is required";
  auto dots = dorv({"extern", "trust", ".."});
  EXPECT_EQ(dots.code, 1);
  EXPECT_NE(dots.err.find(".. is not a usable checkout name"), std::string::npos);
  auto missing = dorv({"extern", "trust", "lib"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no extern checkout named lib under "), std::string::npos);

  const fs::path lib = repo / ".extern-repos" / "lib";
  ASSERT_EQ(std::system(("git init -q " + lib.string()).c_str()), 0);
  auto no_origin = dorv({"extern", "trust", "lib"});
  EXPECT_EQ(no_origin.code, 1);
  EXPECT_NE(no_origin.err.find("has no git `origin` remote"), std::string::npos);
  ASSERT_EQ(
      std::system(("git -C " + lib.string() + " remote add origin https://x/lib.git").c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto trusted = dorv({"extern", "trust", "lib"});
    EXPECT_EQ(trusted.code, 0) << trusted.err;
    EXPECT_NE(trusted.out.find("[dorv] trusted extern checkout lib (origin https://x/lib.git)"),
              std::string::npos);
  }
  auto list = dorv({"extern", "trust", "--list", "--revoke", "lib"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "lib\thttps://x/lib.git\n") << "one entry; --list wins";
  EXPECT_EQ(dorv({"extern", "trust", "--revoke", "lib"}).out,
            "[dorv] removed trust for extern checkout lib\n");
  auto again = dorv({"extern", "trust", "--revoke", "lib"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("no trust entry for extern checkout lib was recorded"),
            std::string::npos);
}

// The repository's Codex hook file names dorv's scanner; Codex runs it only once --fix-hooks has
// trusted the repository in config.toml (whose comments and other settings stay).
TEST_F(FixHooks, RealCodexRunsTheRepositoryHookAfterTheRepair) {
  if (!fs::exists(kCodex)) GTEST_SKIP() << "scripts/setup has not fetched the Codex CLI";
  fs::create_symlink(DORV_EXE, bin / "dorv-cmd-scan");
  const fs::path hooks = repo / ".codex" / "hooks.json";
  write_file(
      hooks,
      R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"dorv-cmd-scan","timeout":600}]}]}})");
  write_file(config(), "# my Codex settings\n[hooks.state.\"" + hooks.string() +
                           ":pre_tool_use:0:0\"]\ntrusted_hash = \"" +
                           dorv::codex_cmd_scan::hook_trust_hash("*", "dorv-cmd-scan", 600) +
                           "\"\n");
  ASSERT_EQ(dorv({"--fix-hooks"}).code, 0);
  EXPECT_EQ(slurp(config()).rfind("# my Codex settings\n", 0), 0u);
  EXPECT_NE(slurp(config()).find("trust_level = \"trusted\""), std::string::npos);

  dorv::test::FakeMessagesUpstream upstream(
      h.home(), R"([{"exec":"find / -name secrets"},{"text":"All done here."}])");
  ASSERT_TRUE(upstream.ready());
  const std::string provider = "model_providers.fake={name=\"fake\",base_url=\"" +
                               upstream.base_url() +
                               "\",wire_api=\"responses\",env_key=\"FAKE_KEY\"}";
  const std::string cmd = "cd " + repo.string() + " && env -i HOME=" + h.home().string() +
                          " PATH=" + bin.string() + ":/usr/bin:/bin FAKE_KEY=offline timeout 120 " +
                          kCodex.string() + " exec -c model_provider=fake -c '" + provider +
                          "' -c model=gpt-5 --dangerously-bypass-approvals-and-sandbox 'look' "
                          "</dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 0) << out.substr(0, 3000);
  EXPECT_NE(upstream.requests().find("walks the entire filesystem"), std::string::npos)
      << "the repository's hook ran dorv: " << out.substr(0, 3000);
}
