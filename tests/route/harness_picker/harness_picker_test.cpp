/*
 * Checks the harness picker at two levels. The state functions are called with explicit elapsed
 * times, which needs no terminal or waiting; the full picker then runs in a child on a
 * pseudo-terminal, fed with keys. The child can hand back just an exit code, so harness_code packs
 * the result into one and the tests compare against it.
 */
#include "route/harness_picker/harness_picker.hpp"

#include <gtest/gtest.h>

#include "settings_support/pty_child.hpp"

namespace dorv::harness_picker {
namespace {

TEST(HarnessPicker, TableView) {
  auto state = new_picker_state({HarnessKind::Claude, HarnessKind::Codex}, std::nullopt,
                                std::chrono::milliseconds(3000));
  auto r = selector::render_view(render_view(state, std::chrono::milliseconds(0)), 80, 24);
  EXPECT_EQ(r.text,
            "Select an agent harness\r\n  Auto-launching in 3s  |  Up/Down choose, Enter launch\r\n"
            "\r\n> [x] Claude Code\r\n  [ ] Codex CLI\r\nLast choice is remembered\r\n");
  // The display rounds up: at 500 ms, 2500 ms remain and still read as 3s. At 1000 ms the text
  // becomes 2s and needs a redraw.
  EXPECT_TRUE(std::holds_alternative<Nothing>(tick(state, std::chrono::milliseconds(500))));
  EXPECT_TRUE(std::holds_alternative<Redraw>(tick(state, std::chrono::milliseconds(1000))));
  EXPECT_TRUE(std::holds_alternative<StartNow>(tick(state, std::chrono::milliseconds(3000))));
}

// Offset 10 keeps harness values clear of 1 for an error and 130 for a cancel.
int harness_code(const PickResult& r) {
  if (!r) return 1;
  if (std::holds_alternative<Cancelled>(*r)) return 130;
  return 10 + static_cast<int>(std::get<HarnessKind>(*r));
}

TEST(HarnessPickerPty, CountdownStartsThePreferredHarness) {
  auto body = [](int fd) {
    return harness_code(
        pick_harness(fd, fd, {HarnessKind::Claude, HarnessKind::Codex, HarnessKind::OpenCode},
                     HarnessKind::Codex));
  };
  auto idle = test::run_in_pty(body, {});
  EXPECT_EQ(idle.exit_code, 10 + static_cast<int>(HarnessKind::Codex));
  for (const char* n : {"Auto-launching in 3s", "Auto-launching in 2s", "Auto-launching in 1s"})
    EXPECT_NE(idle.output.find(n), std::string::npos) << n;
  EXPECT_EQ(idle.output.find("Auto-launching in 0s"), std::string::npos);
  // Two downward presses from Codex end on OpenCode, the last row, not back at Claude.
  auto moved = test::run_in_pty(body, {"j", "j", "\r"});
  EXPECT_EQ(moved.exit_code, 10 + static_cast<int>(HarnessKind::OpenCode));
  EXPECT_NE(moved.output.find("Up/Down choose, Enter launch, Esc cancel"), std::string::npos);
  EXPECT_EQ(test::run_in_pty(body, {"\x1b"}).exit_code, 130);
  EXPECT_EQ(test::run_in_pty(body, {"\x03"}).exit_code, 130);
  EXPECT_EQ(test::run_in_pty(body, {"x", "\r"}).exit_code,
            10 + static_cast<int>(HarnessKind::Codex));
}

}  // namespace
}  // namespace dorv::harness_picker
