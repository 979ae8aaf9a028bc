#include <gtest/gtest.h>
#include <unistd.h>
#include "common/error.hpp"

#include <cstdio>

#include "settings/preference/choice.hpp"
#include "settings/preference/launch.hpp"
#include "settings_support/pty_child.hpp"
#include "test_support/temp_dir.hpp"

using namespace dorv::preference;
using dorv::settings::HarnessChoice;
using dorv::settings::ModelProvider;

TEST(YesNoAnswers, OneRuleForEveryQuestion) {
  for (const char* yes : {"Y", " yes ", "YES", "yEs", "y\n"}) {
    EXPECT_TRUE(parse_yes_no_answer(yes, true)) << yes;
    EXPECT_TRUE(parse_yes_no_answer(yes, false)) << yes;
  }
  for (const char* no : {"n", "no", "ye", "yes!", "yeah", "1", "\xEF\xBC\xB9"}) {
    EXPECT_FALSE(parse_yes_no_answer(no, true)) << no;
    EXPECT_FALSE(parse_yes_no_answer(no, false)) << no;
  }
  EXPECT_FALSE(parse_yes_no_answer("  \n", true));
  EXPECT_TRUE(parse_yes_no_answer("", false));
}

TEST(ChoicePrompts, NextChoiceAndEntries) {
  std::vector<ChoiceOption> five;
  for (std::uint8_t v = 0; v < 5; ++v) five.push_back({"o", "", v});
  EXPECT_EQ(next_choice(five, 0), 1);
  EXPECT_EQ(next_choice(five, 4), 0);
  EXPECT_EQ(next_choice(five, 9), 1);
  EXPECT_EQ(next_choice({{"only", "", 7}}, 3), 7);
  auto p = launch_scope_prompt();
  p.cursor = 1;
  auto lines = dorv::selector::render_list(launch_scope_view(p), 24, 80);
  EXPECT_EQ(lines, (std::vector<std::string>{"Launch setup scope",
                                             "Up/Down move, Enter select, Esc session-only",
                                             "  [ ] Session only   this launch",
                                             "> [x] Globally       remember launch preferences"}));
}

TEST(LaunchScopePrompt, KeysUnderARealTerminal) {
  struct Case {
    std::vector<std::string> keys;
    int expected;  // 0 session only, 1 global, 100 cancelled
  } cases[] = {
      {{"\r"}, 0},           {{"\x1b[B", "\r"}, 1},   {{"j", "j", "\r"}, 1},
      {{"\x1b[A", "\r"}, 0}, {{"\x1b[B", "\x1b"}, 0}, {{"x", " ", "\r"}, 0},
      {{"\x03"}, 100},
  };
  for (const auto& c : cases) {
    auto r = dorv::test::run_in_pty(
        [](int tty) {
          auto prompt = launch_scope_prompt();
          auto v = prompt_launch_preference(tty, tty, prompt);
          if (!v) return v.error().message() == "selection cancelled" ? 100 : 101;
          return static_cast<int>(*v);
        },
        c.keys);
    EXPECT_EQ(r.exit_code, c.expected) << c.keys.size() << " keys: " << r.output;
    EXPECT_NE(r.output.find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(r.output.find("\x1b[?25h"), std::string::npos);  // the cursor comes back
  }
  // Each redraw moves up by exactly the lines of the previous drawing, even without movement.
  auto r = dorv::test::run_in_pty(
      [](int tty) {
        auto prompt = launch_scope_prompt();
        return prompt_launch_preference(tty, tty, prompt) ? 0 : 1;
      },
      {"\x1b[A", "\r"});
  EXPECT_NE(r.output.find("\x1b[4A\x1b[J"), std::string::npos) << r.output;
}

TEST(Failover, ListParsing) {
  EXPECT_TRUE(parse_failover_list("", false)->rungs.empty());
  EXPECT_TRUE(parse_failover_list("   ", true)->rungs.empty());
  for (const char* bad : {"a,,b", ",a", "a,", "a, ,b"}) {
    auto r = parse_failover_list(bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "a failover rung cannot be empty");
  }
  auto two = parse_failover_list("deepseek-flash, kimi-k3@high", true);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->rungs.size(), 2u);
  EXPECT_EQ(two->rungs[0].model, "deepseek-flash[1m]");
  EXPECT_EQ(two->rungs[0].provider, ModelProvider::DeepSeek);
  EXPECT_TRUE(two->rungs[0].metered);
  EXPECT_EQ(two->rungs[1].model, "kimi-k3[1m]");
  EXPECT_EQ(two->rungs[1].spec, "kimi-k3@high");
  EXPECT_TRUE(two->allow_metered);
  auto terra = parse_failover_list("codex-terra", false)->rungs.at(0);
  EXPECT_EQ(terra.model, "gpt-5.6-terra");
  EXPECT_FALSE(terra.metered);
  auto gpt = parse_failover_list("gpt-unknown", false)->rungs.at(0);
  EXPECT_EQ(gpt.provider, ModelProvider::Codex);
  EXPECT_EQ(gpt.model, "gpt-unknown");
  auto opus = parse_failover_list("claude-opus", false)->rungs.at(0);
  EXPECT_EQ(opus.provider, ModelProvider::Claude);
  EXPECT_EQ(opus.model, "claude-opus");
  EXPECT_EQ(parse_failover_list("mystery", false)->rungs.at(0).provider, ModelProvider::Claude);
}

TEST(SetupScope, DecisionTable) {
  LaunchChoices codex;
  codex.codex = true;
  auto P = ModelProvider::Codex;
  EXPECT_EQ(decide_setup_scope(codex, true, SetupScope::global, P, P, std::nullopt, std::nullopt),
            SetupScope::global);
  EXPECT_EQ(
      decide_setup_scope(codex, true, SetupScope::session_only, P, P, std::nullopt, std::nullopt),
      SetupScope::session_only);
  EXPECT_EQ(decide_setup_scope(codex, true, SetupScope::ask, P, P, std::nullopt, std::nullopt),
            SetupScope::ask);
  LaunchChoices openrouter;
  openrouter.openrouter = true;
  EXPECT_EQ(decide_setup_scope(openrouter, true, SetupScope::global, ModelProvider::OpenRouter,
                               ModelProvider::Claude, std::nullopt, std::nullopt),
            SetupScope::ask);
  EXPECT_EQ(decide_setup_scope(openrouter, false, SetupScope::ask, ModelProvider::OpenRouter,
                               ModelProvider::Claude, std::nullopt, std::nullopt),
            SetupScope::session_only);
  LaunchChoices with_prompt = codex;
  with_prompt.prompt = true;
  EXPECT_EQ(decide_setup_scope(with_prompt, true, SetupScope::ask, P, std::nullopt, std::nullopt,
                               std::nullopt),
            SetupScope::session_only);
  ::setenv("DORV_REMOTE_PROXY_ORIGIN", "x", 1);
  EXPECT_EQ(decide_setup_scope(codex, true, SetupScope::ask, P, P, std::nullopt, std::nullopt),
            SetupScope::session_only);
  ::unsetenv("DORV_REMOTE_PROXY_ORIGIN");
  LaunchChoices agy;
  agy.antigravity = true;
  agy.backend_args = {"doctor"};
  EXPECT_FALSE(global_setup_eligible(agy, true));
}

TEST(SetupScope, GlobalStepsPerHarness) {
  std::vector<std::string> log;
  std::vector<GlobalSetupStep> steps;
  for (const auto& s : global_setup_steps()) {
    auto copy = s;
    copy.run = [&log, name = s.name](const GlobalSetupContext&) -> common::Result<void> {
      log.push_back(name);
      return {};
    };
    steps.push_back(copy);
  }
  using dorv::settings::HarnessKind;
  EXPECT_EQ(*run_global_setup_steps("/h", true, HarnessKind::Claude, false, 2, steps),
            std::vector<std::string>{"bundled-skills"});
  EXPECT_EQ(*run_global_setup_steps("/h", true, HarnessKind::Codex, false, 2, steps),
            (std::vector<std::string>{"bundled-skills", "codex-hook-normalize",
                                      "codex-cmd-scan-install"}));
  EXPECT_TRUE(run_global_setup_steps("/h", true, HarnessKind::DeepSeek, false, 2, steps)->empty());
  EXPECT_TRUE(run_global_setup_steps("/h", false, HarnessKind::Codex, false, 2, steps)->empty());
  steps[1].run = [](const GlobalSetupContext&) -> common::Result<void> {
    return std::unexpected(std::string("boom"));
  };
  EXPECT_EQ(
      run_global_setup_steps("/h", true, HarnessKind::Codex, false, 2, steps).error().message(),
      "boom");
}

TEST(SetupScope, CodexHookStepsReportOnTheGivenHandleOnlyWhenVerbose) {
  using dorv::settings::HarnessKind;
  dorv::test::TempDir home("dorv-setup-steps");
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  std::vector<GlobalSetupStep> steps;
  for (const auto& s : global_setup_steps())
    if (s.name != "bundled-skills") steps.push_back(s);
  int fd = ::fileno(sink);
  auto written = [&] {
    std::string text(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  };
  // The install line shows whatever the verbose flag; nothing else without it.
  ASSERT_TRUE(run_global_setup_steps(home.path(), true, HarnessKind::Codex, false, fd, steps));
  const std::string hooks = (home.path() / ".codex" / "hooks.json").string();
  EXPECT_EQ(written(),
            "\x1b[32m[dorv] installed dorv-cmd-scan PreToolUse hook in " + hooks + "\x1b[0m\n");
  // Installed and normalised already: even a verbose run has nothing to say.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_TRUE(run_global_setup_steps(home.path(), true, HarnessKind::Codex, true, fd, steps));
  EXPECT_EQ(written(), "");
  std::fclose(sink);
}

TEST(BackendInstall, ErrorTexts) {
  BackendInstallError e;
  e.agent = dorv::settings::HarnessKind::Antigravity;
  EXPECT_EQ(e.message(), "error: agy not found on PATH. Install it or use --dry-run.");
  e.kind = BackendInstallError::Kind::InstallDeclined;
  e.name = "Claude Code";
  e.install_command = "curl x | sh";
  EXPECT_EQ(e.message(), "error: Claude Code install declined. Install manually with: curl x | sh");
}

TEST(ListRenderer, ShortTerminalsShowTheCursorAndNarrowOnesCutLines) {
  dorv::selector::ListView v;
  v.title = "title";
  for (int i = 0; i < 30; ++i)
    v.entries.push_back({i == 25, "[ ]", "row" + std::to_string(i), "a long description of the row",
                         dorv::selector::DescriptionPlacement::below});
  v.footer = {"footer"};
  auto lines = dorv::selector::render_list(v, 10, 20);
  ASSERT_EQ(lines.size(), 9u);  // one row stays free
  EXPECT_EQ(lines.front(), "title");
  EXPECT_EQ(lines.back(), "footer");
  bool cursor_shown = false;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 20u);
    cursor_shown = cursor_shown || l.starts_with("> [ ] row25");
  }
  EXPECT_TRUE(cursor_shown);
  EXPECT_EQ(dorv::selector::render_list(v, 0, 0).size(), 62u);  // size unknown: everything
}
