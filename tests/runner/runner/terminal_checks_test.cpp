/*
 * Fixes when Sixel graphics are turned on and how a terminal is described, mostly by comparing
 * whole messages, so a change of wording fails here too. Each test carries one capability record
 * through several states, and an expectation depends on the assignments above it. Keep their order
 * when adding a case.
 */
#include <gtest/gtest.h>

#include "runner/runner/terminal_checks.hpp"

using namespace dorv::runner;
using namespace ravelproc::pty;

TEST(GraphicsDecisionTable, FirstSixelEntryDecides) {
  TerminalCapabilities c;
  c.is_tty = true;
  EXPECT_EQ(decide_graphics(dorv::launch_plan::GraphicsMode::Off, c).message,
            "graphics disabled by --graphics=off");
  // Forcing needs no capability metadata at all. The forced flag tells this result from an
  // automatic one, where it stays false.
  auto forced = decide_graphics(dorv::launch_plan::GraphicsMode::Sixel, std::nullopt);
  EXPECT_TRUE(forced.enabled && forced.forced);
  EXPECT_EQ(decide_graphics(dorv::launch_plan::GraphicsMode::Auto, std::nullopt).message,
            "graphics auto skipped: missing terminal capability metadata");
  // Metadata without a Sixel entry gets its own message, apart from missing metadata above.
  EXPECT_EQ(decide_graphics(dorv::launch_plan::GraphicsMode::Auto, c).message,
            "graphics auto skipped: no Sixel capability record");
  // A Supported status alone is not enough for auto. This entry has both a weak source and risks,
  // so the case does not show which of the two would suffice to refuse it.
  c.graphics.protocols = {{GraphicsProtocol::Sixel,
                           CapabilityStatus::Supported,
                           "TERM=mlterm",
                           CapabilitySource::WeakEnv,
                           {"tmux", "ssh"}}};
  EXPECT_EQ(decide_graphics(dorv::launch_plan::GraphicsMode::Auto, c).message,
            "graphics auto skipped: Sixel status=Supported evidence=TERM=mlterm source=WeakEnv "
            "risks=tmux,ssh");
  // The Supported entry alone is accepted below, but behind an Unknown one it is not reached: the
  // first Sixel entry settles the answer.
  c.graphics.protocols = {
      {GraphicsProtocol::Sixel, CapabilityStatus::Unknown, "none", CapabilitySource::Terminfo, {}},
      {GraphicsProtocol::Sixel, CapabilityStatus::Supported, "DA1", CapabilitySource::Probe, {}}};
  EXPECT_FALSE(decide_graphics(dorv::launch_plan::GraphicsMode::Auto, c).enabled);
  c.graphics.protocols = {
      {GraphicsProtocol::Sixel, CapabilityStatus::Supported, "DA1", CapabilitySource::Probe, {}}};
  auto on = decide_graphics(dorv::launch_plan::GraphicsMode::Auto, c);
  EXPECT_TRUE(on.enabled);
  EXPECT_FALSE(on.forced);
  EXPECT_EQ(on.message, "graphics auto enabled: Sixel supported by probe from DA1");
  // The protocol list is still the one just accepted, so the TTY flag alone turns the answer
  // around.
  c.is_tty = false;
  EXPECT_EQ(decide_graphics(dorv::launch_plan::GraphicsMode::Auto, c).message,
            "graphics auto skipped: attached client is not a TTY");
}

TEST(TerminalDescription, Parts) {
  EXPECT_EQ(describe_terminal(std::nullopt), "terminal=missing");
  TerminalCapabilities c;
  c.is_tty = true;
  c.graphics.protocols = {{GraphicsProtocol::Kitty,
                           CapabilityStatus::Supported,
                           "KITTY_WINDOW_ID",
                           CapabilitySource::StrongHostSignal,
                           {}}};
  // An entry reads protocol:status/source/evidence. The unset TERM and program leave no empty
  // fields behind.
  EXPECT_EQ(describe_terminal(c), "is_tty=true Kitty:Supported/StrongHostSignal/KITTY_WINDOW_ID");
  c.term = "xterm";
  c.terminal_program = "vscode";
  EXPECT_EQ(describe_terminal(c),
            "is_tty=true TERM=xterm TERM_PROGRAM=vscode "
            "Kitty:Supported/StrongHostSignal/KITTY_WINDOW_ID");
}
