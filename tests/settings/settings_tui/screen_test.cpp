/*
 * Tests the settings screen at three levels: the printed list, single values and keys through
 * direct calls, and the whole screen in a pseudo-terminal. Rows are built from the settings file
 * under a temporary home, a screen is made from the rows, keys change the values the screen holds,
 * and saving writes just the rows that differ from their start. A test that builds rows therefore
 * has to create its TempHome first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings/file.hpp"
#include "settings/settings_tui/screen.hpp"
#include "settings_support/pty_child.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::settings_tui;
using dorv::settings::ModelProvider;
using dorv::test::TempHome;

namespace {
// The reference points into `rows`, so it is valid only until that vector changes. An unknown key
// throws, which fails the test by naming the key.
const SettingsRow& row(const std::vector<SettingsRow>& rows, const std::string& key) {
  for (const auto& r : rows)
    if (r.key == key) return r;
  throw std::runtime_error(key);
}
// Returns steps + 1 texts, the starting value first, so a full cycle of n values takes n steps and
// ends on the text it began with.
std::vector<std::string> walk(SettingValue v, int steps) {
  std::vector<std::string> out{value_text(v)};
  for (int i = 0; i < steps; ++i) out.push_back(value_text(v = next_value(v)));
  return out;
}
}  // namespace

TEST(SettingsList, EmptyFileGivesTwentySevenExactLines) {
  // The override variable has to be cleared as well as the home, because it changes the text of
  // the last row.
  TempHome h;
  ::unsetenv("DORV_GC_DELETE_REMOTE_BRANCHES");
  auto lines = list_lines(build_settings_rows());
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0],
            "backend.default = claude  # Used when neither --claude, --codex, nor --deepseek is "
            "supplied.");
  EXPECT_EQ(
      lines[1],
      "harness.default = default  # default follows the model provider; explicit overrides are "
      "announced.");
  EXPECT_EQ(lines[2],
            "providers.claude.model = claude-opus  # Canonical catalog model for direct launches.");
  EXPECT_EQ(lines[6],
            "providers.codex.model = codex-sol  # Canonical catalog model for direct launches.");
  EXPECT_EQ(
      lines[24],
      "bash.block_cd = auto  # A stray `cd` moves the cwd for every later tool call and breaks "
      "repo-relative hooks. `auto` decides per repo from the hooks in scope; a repo's "
      ".dorv/settings.json overrides this.");
  // The prefix is 36 characters long and stops at the # sign, leaving the description to the check
  // below.
  EXPECT_EQ(lines[26].substr(0, 36), "gc.delete_remote_branches = false  #");
  // Listing the defaults must not create the settings file.
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
  ::setenv("DORV_GC_DELETE_REMOTE_BRANCHES", "1", 1);
  EXPECT_TRUE(list_lines(build_settings_rows())[26].ends_with(
      "Off by default. Currently overridden by DORV_GC_DELETE_REMOTE_BRANCHES."));
  ::unsetenv("DORV_GC_DELETE_REMOTE_BRANCHES");
}

TEST(SettingsList, StoredValuesAndFallbacks) {
  TempHome h;
  h.write_settings(R"({"providers":{"deepseek":{"context_window":"1m","effort":"high"}},)"
                   R"("bash":{"block_cd":"never"},"web_term":{"enabled":true}})");
  auto rows = build_settings_rows();
  EXPECT_EQ(value_text(row(rows, "providers.deepseek.context_window").value), "1m");
  EXPECT_EQ(value_text(row(rows, "providers.deepseek.effort").value), "high");
  EXPECT_EQ(value_text(row(rows, "bash.block_cd").value), "never");
  EXPECT_EQ(value_text(row(rows, "web_term.enabled").value), "true");
  // A stored model that is no catalog id shows the default and is not overwritten on leave.
  h.write_settings(R"({"providers":{"openrouter":{"model":"meta/llama"}}})");
  rows = build_settings_rows();
  EXPECT_EQ(value_text(row(rows, "providers.openrouter.model").value), "openrouter-claude-sonnet");
  auto screen = make_screen(rows);
  EXPECT_TRUE(edits_for_changes(screen).providers.empty());
}

TEST(SettingsScreenValues, SpaceWalksEachKind) {
  // The five catalog models form a ring, so the fifth step is back at codex-sol.
  EXPECT_EQ(walk(CatalogModelValue{ModelProvider::Codex, "codex-sol"}, 5),
            (std::vector<std::string>{"codex-sol", "codex-terra", "codex-luna", "codex-sol-6.1",
                                      "codex-terra-6.1", "codex-sol"}));
  // An unset effort shows as default and is itself a stop in the ring. Kimi's ring has no medium.
  EXPECT_EQ(walk(EffortValue{ModelProvider::Kimi, std::nullopt}, 4),
            (std::vector<std::string>{"default", "low", "high", "max", "default"}));
  EXPECT_EQ(walk(ContextValue{ModelProvider::Codex, std::nullopt}, 2),
            (std::vector<std::string>{"default", "auto", "default"}));
  // The choices depend on the provider: DeepSeek offers 1m, which Codex above does not.
  EXPECT_EQ(walk(ContextValue{ModelProvider::DeepSeek, std::nullopt}, 3),
            (std::vector<std::string>{"default", "auto", "1m", "default"}));
  EXPECT_EQ(walk(CdChoice{CdPolicy::auto_}, 3),
            (std::vector<std::string>{"auto", "always", "never", "auto"}));
  EXPECT_EQ(walk(ProviderChoice{ModelProvider::OpenRouter}, 1),
            (std::vector<std::string>{"openrouter", "claude"}));
  // Medium is not in Kimi's ring, yet a file may hold it; the step then goes to default instead of
  // getting stuck.
  EXPECT_EQ(
      value_text(next_value(EffortValue{ModelProvider::Kimi, dorv::settings::EffortLevel::Medium})),
      "default");
  // With a single model in the catalog, a step gives the same value again.
  EXPECT_EQ(walk(CatalogModelValue{ModelProvider::Kimi, "kimi-k3"}, 1),
            (std::vector<std::string>{"kimi-k3", "kimi-k3"}));
}

TEST(SettingsScreenKeys, QuestionFlow) {
  using dorv::selector::KeyKind;
  using dorv::selector::SelectorKey;
  TempHome h;
  auto s = make_screen(build_settings_rows());
  // Up on the first row stays there and does not wrap to the last one.
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Up}), KeyOutcome::redraw);
  EXPECT_EQ(s.cursor, 0u);
  // Five steps bring the provider back to its starting value. Changes are judged by value, not by
  // key presses, so q then leaves without a question.
  handle_settings_key(s, {KeyKind::Space});
  handle_settings_key(s, {KeyKind::Space});
  handle_settings_key(s, {KeyKind::Space});
  handle_settings_key(s, {KeyKind::Space});
  handle_settings_key(s, {KeyKind::Space});  // back to claude
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Char, 'q'}), KeyOutcome::leave);
  handle_settings_key(s, {KeyKind::Space});
  // Quitting takes a lowercase q only, while the open question further down also accepts a capital
  // N.
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Char, 'Q'}), KeyOutcome::nothing);
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Char, 'q'}), KeyOutcome::redraw);
  EXPECT_TRUE(s.question_open);
  EXPECT_EQ(build_settings_view(s).footer.at(0), "Unsaved changes. Save before exiting? [Y/n]");
  // Esc closes the question but keeps the changed value, which is why the next q opens it again.
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Esc}), KeyOutcome::redraw);
  EXPECT_FALSE(s.question_open);
  handle_settings_key(s, {KeyKind::Char, 'q'});
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Char, 'x'}), KeyOutcome::nothing);
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Char, 'N'}), KeyOutcome::leave_without_saving);
  // Enter picks the default answer, the capital Y in the prompt.
  EXPECT_EQ(handle_settings_key(s, {KeyKind::Enter}), KeyOutcome::save_and_leave);
  // The question has to be closed first, so that Down moves the cursor again.
  handle_settings_key(s, {KeyKind::Esc});
  // 40 presses exceed the 27 rows, so the cursor must stop at index 26 without wrapping.
  for (int i = 0; i < 40; ++i) handle_settings_key(s, {KeyKind::Down});
  EXPECT_EQ(s.cursor, 26u);
}

TEST(SettingsScreenPty, EnterSavesOnlyTheChangedKeys) {
  TempHome h;
  // A key the screen knows nothing about, which must survive the save.
  h.write_settings(R"({"mine":{"keep":1}})");
  // Two Down sequences reach the third row, the Claude model. Space steps it to Claude Sonnet, q
  // opens the question and the carriage return answers it with save.
  auto r = dorv::test::run_in_pty(
      [](int tty) { return run_settings_screen(tty, tty, make_screen(build_settings_rows())); },
      {"\x1b[B", "\x1b[B", " ", "q", "\r"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(
                "dorv settings\r\nSpace toggle, q quit\r\n\r\n> [claude] Default model provider"),
            std::string::npos);
  EXPECT_NE(
      r.output.find(
          "> [Claude Sonnet] Claude model\r\n      Canonical catalog model for direct launches."),
      std::string::npos);
  auto doc = *dorv::settings::load_user_settings(h.path());
  EXPECT_EQ(doc["mine"]["keep"], 1);
  EXPECT_EQ(doc["providers"]["claude"].dump(), R"({"model":"claude-sonnet"})");
  // The provider row was shown with its default but never changed, so no backend key may be
  // written.
  EXPECT_FALSE(doc.contains("backend"));
}

TEST(SettingsScreenPty, LeaveWithoutSavingAndCtrlC) {
  TempHome h;
  // Space changes the first row, so q has to ask; n then drops the change and no file is created.
  auto r = dorv::test::run_in_pty(
      [](int tty) { return run_settings_screen(tty, tty, make_screen(build_settings_rows())); },
      {" ", "q", "n"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
  // Byte 3 is Ctrl-C, which ends the screen with code 1 and without a question, even though
  // nothing was changed.
  r = dorv::test::run_in_pty(
      [](int tty) { return run_settings_screen(tty, tty, make_screen(build_settings_rows())); },
      {"\x03"});
  EXPECT_EQ(r.exit_code, 1);
  // This sequence makes the terminal cursor visible; without it the user's shell could be left
  // with a hidden cursor.
  EXPECT_NE(r.output.find("\x1b[?25h"), std::string::npos);
}

TEST(SettingsCommand, NoTerminalIsRefused) {
  TempHome h;
  testing::internal::CaptureStderr();
  // Under the test runner standard output is not a terminal.
  if (::isatty(1)) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_EQ(run_settings_command(false), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dorv settings requires an interactive terminal. Use `dorv settings --list` to view "
            "current values.\n");
}
