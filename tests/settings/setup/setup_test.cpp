/*
 * Runs the setup wizard, its status report and the default-choice helpers in-process against a
 * throwaway home, then checks exit codes, exact messages and the settings saved on disk. A test
 * creates the home first, derives PATH or credential paths from it, and hands the wizard temporary
 * files in place of the standard streams. Environment variables are shared by the whole process,
 * so the tests set or clear the ones they depend on, mostly through scoped helpers. The last test
 * covers temporary install homes and the environment given to an installer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "settings/harness_install/temp_home.hpp"
#include "settings/settings/file.hpp"
#include "settings/setup/setup.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::setup;
using dorv::test::ScopedEnv;
using dorv::test::TempHome;
namespace fs = std::filesystem;

namespace {

// Owns three temporary files and lends them to `io` as raw pointers, so it must outlive the call
// that uses `io`. With no arguments it stands for a non-interactive run with empty input.
struct Captured {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = std::tmpfile();
  SetupIo io;
  explicit Captured(bool terminal = false, std::string input = "") {
    std::fputs(input.c_str(), in);
    // Without the rewind the first read would start after the text just written and find nothing.
    std::rewind(in);
    io.out = out;
    io.err = err;
    io.in = in;
    io.terminal = terminal;
  }
  ~Captured() {
    std::fclose(out);
    std::fclose(err);
    std::fclose(in);
  }
  static std::string text(std::FILE* f) {
    // Flushing and rewinding make each call return everything written so far, not only what is new
    // since the last call.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[1024];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
  std::string o() { return text(out); }
  std::string e() { return text(err); }
};

// Replaces PATH outright rather than adding to it, so a claude installed on the machine cannot be
// found. `old` is initialised before the constructor body runs and therefore holds the previous
// value.
struct PathEnv {
  std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  explicit PathEnv(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }
  ~PathEnv() { ::setenv("PATH", old.c_str(), 1); }
};

}  // namespace

TEST(Setup, NoTerminalWithoutYesOrDryRunIsRefused) {
  TempHome h;
  Captured c;
  EXPECT_EQ(run_setup_wizard({}, c.io), 2);
  EXPECT_EQ(c.e(),
            "dorv setup: no interactive terminal; rerun with --yes (optionally --provider "
            "claude|codex|openrouter|antigravity), or --dry-run to preview\n");
  // The refusal must come before anything is written.
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
}

TEST(Setup, YesChoosesClaudeWithoutAKeyAndSavesIt) {
  TempHome h;
  ::unsetenv("OPENROUTER_API_KEY");
  // The test puts nothing in this directory, so no agent CLI is found through PATH.
  PathEnv path((h.path() / "bin").string());
  // Starting from another backend makes the switch to claude visible in the saved file.
  h.write_settings(R"({"backend":{"default":"deepseek"}})");
  Captured c;
  SetupFlags f;
  f.yes = true;
  EXPECT_EQ(run_setup_wizard(f, c.io), 1);  // the missing agent CLI cannot be installed here
  auto out = c.o();
  EXPECT_NE(out.find("provider: default set to claude\n"), std::string::npos) << out;
  // The choice is on disk although the run returned 1: a failure to install the CLI does not undo
  // the saved provider.
  auto doc = *dorv::settings::load_user_settings(h.path());
  EXPECT_EQ(doc["backend"]["default"], "claude");
  EXPECT_EQ(doc["harness"]["default"], "default");
  EXPECT_EQ(doc["providers"]["claude"]["harness"], "default");
}

TEST(Setup, SecondRunReportsWorkAlreadyDone) {
  TempHome h;
  auto bin = h.path() / "bin";
  h.write(bin / "claude", "#!/bin/sh\n");
  // The stub is only a shebang line, but it needs its execute bit to count as a program on PATH.
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  PathEnv path(bin.string());
  SetupFlags f;
  f.yes = true;
  f.provider = SetupChoice::Claude;
  {
    // The first run has its own capture, so the output checked further down comes from the second
    // run alone.
    Captured c;
    EXPECT_EQ(run_setup_wizard(f, c.io), 0) << c.e();
  }
  Captured c;
  EXPECT_EQ(run_setup_wizard(f, c.io), 0);
  auto out = c.o();
  EXPECT_NE(out.find("provider: already claude\n"), std::string::npos) << out;
  EXPECT_NE(out.find("frontend: claude found at " + (bin / "claude").string()), std::string::npos);
  // A fresh capture is needed because the status text is compared whole.
  Captured check;
  EXPECT_EQ(report_setup_status(check.io), 0);
  EXPECT_EQ(check.o(), "dorv setup: set up\n");
}

TEST(Setup, AntigravityKeepsBackendAndClaudeResetsHarness) {
  TempHome h;
  h.write_settings(R"({"backend":{"default":"openrouter"}})");
  // A false result means the save succeeded; a true one carries the error.
  ASSERT_FALSE(save_default_choice(h.path(), SetupChoice::Antigravity));
  auto doc = *dorv::settings::load_user_settings(h.path());
  // Antigravity is recorded in the harness default alone, which is why the earlier backend
  // survives. Choosing Claude afterwards has to put the harness back to "default", or the saved
  // choice would still read as Antigravity.
  EXPECT_EQ(doc["backend"]["default"], "openrouter");
  EXPECT_EQ(doc["harness"]["default"], "antigravity");
  EXPECT_EQ(saved_choice(h.path()), SetupChoice::Antigravity);
  ASSERT_FALSE(save_default_choice(h.path(), SetupChoice::Claude));
  doc = *dorv::settings::load_user_settings(h.path());
  EXPECT_EQ(doc["harness"]["default"], "default");
}

TEST(Setup, CheckWithOpenRouterAndNoKey) {
  TempHome h;
  ::unsetenv("OPENROUTER_API_KEY");
  h.write_settings(R"({"backend":{"default":"openrouter"}})");
  Captured c;
  // Code 3 separates "not set up yet" from the 0 of a finished setup.
  EXPECT_EQ(report_setup_status(c.io), 3);
  EXPECT_EQ(c.o(), "dorv setup: not set up yet; run `dorv setup`\n");
  ::setenv("OPENROUTER_API_KEY", "   ", 1);
  // A key made only of spaces counts as no key.
  EXPECT_FALSE(openrouter_key_available());
  ::unsetenv("OPENROUTER_API_KEY");
}

TEST(Setup, DryRunOpenRouterMentionsTheMaskedPrompt) {
  TempHome h;
  ::unsetenv("OPENROUTER_API_KEY");
  PathEnv path((h.path() / "bin").string());
  Captured c;
  SetupFlags f;
  f.dry_run = true;
  f.provider = SetupChoice::Openrouter;
  // A preview returns 0 even though both the key and the CLI are absent here, where a real run
  // would have work to do.
  EXPECT_EQ(run_setup_wizard(f, c.io), 0);
  auto out = c.o();
  EXPECT_NE(out.find("credentials: would store the OpenRouter key from the masked prompt in the "
                     "credential store"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("model: would set the OpenRouter default to deepseek/deepseek-v4.1-flash-1017"),
      std::string::npos);
  EXPECT_NE(out.find("frontend: claude is not installed; would install Claude Code"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
}

TEST(Setup, OpenRouterKeyFromTheEnvironmentIsStored) {
  TempHome h;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // no vault: the owner-only file
  // D-Bus clients can also find the session bus under this directory, so clearing the bus address
  // alone would not hide it.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // Each call gets new streams, and the texts are copied into the tuple before the capture closes
  // its files.
  auto run = [&](const std::string& input) {
    auto c = std::make_unique<Captured>(true, input);
    c->io.menu = [](const std::string& title, const std::vector<std::string>&) {
      // The menu callback answers with an index: 2 in the model menu and 0 in every other one.
      return title == "Select a model:" ? 2 : 0;
    };
    SetupFlags f;
    f.provider = SetupChoice::Openrouter;
    int code = run_setup_wizard(f, c->io);
    return std::tuple{code, c->o(), c->e()};
  };
  const fs::path file = h.dorv() / "credentials/dorv_openrouter--api_key_v1.secret";
  {
    // A malformed key is refused and nothing is stored.
    ScopedEnv key("OPENROUTER_API_KEY", "sk-test");
    // The typed line is blank, so the key under test is the one in the environment.
    auto [code, out, err] = run("  \n");
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find("openrouter-auth: invalid API key; nothing was stored"), std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(file));
  }
  const std::string good = "sk-or-v1-0123456789abcdefghij";
  ScopedEnv key("OPENROUTER_API_KEY", good);
  auto [code, out, err] = run("  \n");
  EXPECT_NE(out.find("OpenRouter API key stored in the owner-only credential file "
                     "(~/.dorv/credentials)"),
            std::string::npos)
      << out << err;
  EXPECT_NE(err.find("openrouter-auth: the native credential vault is unavailable; using the "
                     "owner-only fallback file instead"),
            std::string::npos);
  // The file holds exactly the key, with no line feed added.
  EXPECT_EQ(dorv::test::slurp(file), good);
  // The key must not be echoed on either stream.
  EXPECT_EQ(out.find(good), std::string::npos);
  EXPECT_EQ(err.find(good), std::string::npos);
  (void)code;
}

TEST(HarnessInstall, TemporaryHomesAndEnvironment) {
  auto home = dorv::harness_install::create_temporary_install_home();
  ASSERT_TRUE(home) << home.error().message();
  auto name = home->filename().string();
  // The prefix "dorv-claude-home-" is 17 characters and the unique suffix 16, giving 33.
  EXPECT_EQ(name.size(), 17u + 16u);
  EXPECT_TRUE(name.starts_with("dorv-claude-home-"));
  auto bin = dorv::harness_install::temporary_claude_binary_path(*home);
  std::filesystem::create_directories(bin.parent_path());
  std::ofstream(bin) << "x";
  EXPECT_EQ(dorv::harness_install::temporary_install_home_of(bin),
            std::filesystem::canonical(*home));
  TempHome user;
  auto linked = dorv::harness_install::link_claude_from_temporary_home(*home, user.path());
  ASSERT_TRUE(linked) << linked.error().message();
  // `second` is the path of the link made in the user's home; it must point at the binary in the
  // temporary home.
  EXPECT_EQ(std::filesystem::read_symlink(linked->second), bin);
  // A dangling link is replaced as well.
  std::filesystem::remove(linked->second);
  // `exists()` follows links and reports false for this one, yet creating a link over it would
  // still fail, so the old entry has to be removed first.
  std::filesystem::create_symlink("/nonexistent", linked->second);
  EXPECT_TRUE(dorv::harness_install::link_claude_from_temporary_home(*home, user.path()));
  // This directory lies outside `user`, so the test removes it itself.
  std::filesystem::remove_all(*home);
  EXPECT_FALSE(dorv::harness_install::temporary_install_home_of(user.path()));

  dorv::harness_install::EnvPairs env = {
      {"HOME", "/a"}, {"Home", "/b"}, {"X", "1"}, {"HOME", "/c"}};
  auto out = dorv::harness_install::installer_env_with_home(env, "/tmp/t");
  // Both HOME entries go, "Home" stays because names are compared with case, and the single new
  // HOME is placed last.
  EXPECT_EQ(out, (dorv::harness_install::EnvPairs{{"Home", "/b"}, {"X", "1"}, {"HOME", "/tmp/t"}}));
  EXPECT_LE(dorv::harness_install::missing_cpu_features().size(), 6u);
}
