#include "ravelproc/terminal_caps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace ravelproc::pty;

namespace {

TerminalCapabilities detect(std::map<std::string, std::string> vars, bool tty = true,
                            std::optional<std::string> da1 = std::nullopt,
                            std::optional<std::string> kitty = std::nullopt) {
  TerminalEnvironment e;
  e.vars = std::move(vars);
  e.is_tty = tty;
  e.da1_reply = std::move(da1);
  e.kitty_graphics_reply = std::move(kitty);
  return detect_terminal_capabilities_from(std::move(e));
}

// "status/source/evidence" of each protocol, and the preferred one.
std::string summary(const TerminalCapabilities& c) {
  std::string s;
  for (const auto& p : c.graphics.protocols) {
    s += std::string(to_string(p.status)) + "/" + to_string(p.source) + "/" + p.evidence + " ";
  }
  s += c.graphics.preferred ? to_string(*c.graphics.preferred) : "none";
  return s;
}

}  // namespace

TEST(TerminalCapabilities, DecisionTable) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool tty;
    std::string want;
  } cases[] = {
      {{{"TERM", "xterm"}, {"TERM_PROGRAM", "x"}},
       false,
       "blocked/strong-host-signal/non_tty blocked/strong-host-signal/non_tty "
       "blocked/strong-host-signal/non_tty none"},
      {{{"TERM", "screen.xterm-256color"}, {"WT_SESSION", "1"}},
       true,
       "blocked/strong-host-signal/TERM=screen blocked/strong-host-signal/TERM=screen "
       "blocked/strong-host-signal/TERM=screen none"},
      {{{"TERM", "linux"}},
       true,
       "blocked/strong-host-signal/TERM=linux blocked/strong-host-signal/TERM=linux "
       "blocked/strong-host-signal/TERM=linux "
       "none"},
      {{{"TERM", "linux2"}},
       true,
       "unknown/weak-env/TERM=linux2 unknown/weak-env/TERM=linux2 unknown/weak-env/TERM_PROGRAM "
       "missing none"},
      {{{"WT_SESSION", "x"}, {"TERM", "xterm-256color"}},
       true,
       "supported/strong-host-signal/WT_SESSION unknown/weak-env/TERM=xterm-256color "
       "unknown/weak-env/TERM_PROGRAM missing sixel"},
      {{{"TERM_PROGRAM", "WezTerm"}},
       true,
       "supported/strong-host-signal/TERM_PROGRAM=WezTerm "
       "supported/strong-host-signal/TERM_PROGRAM=WezTerm "
       "supported/strong-host-signal/TERM_PROGRAM=WezTerm sixel"},
      {{{"TERM", "xterm-kitty"}},
       true,
       "blocked/strong-host-signal/TERM=xterm-kitty supported/strong-host-signal/TERM=xterm-kitty "
       "unknown/weak-env/TERM_PROGRAM missing kitty"},
      {{{"TERM", "FOOT"}},
       true,
       "unknown/weak-env/TERM=FOOT unknown/weak-env/TERM=FOOT unknown/weak-env/TERM_PROGRAM "
       "missing none"},
      {{{"TERM_PROGRAM", "MINTTY"}},
       true,
       "supported/strong-host-signal/TERM_PROGRAM=MINTTY unknown/weak-env/TERM missing "
       "supported/strong-host-signal/TERM_PROGRAM=MINTTY sixel"},
      {{},
       true,
       "unknown/weak-env/TERM missing unknown/weak-env/TERM missing unknown/weak-env/TERM_PROGRAM "
       "missing none"},
      {{{"Term", "xterm-kitty"}},
       true,
       "unknown/weak-env/TERM missing unknown/weak-env/TERM missing unknown/weak-env/TERM_PROGRAM "
       "missing none"},
      {{{"TERM", "xterm"}, {"VTE_VERSION", "7000"}},
       true,
       "blocked/strong-host-signal/TERM=xterm unknown/weak-env/TERM=xterm "
       "unknown/weak-env/TERM_PROGRAM missing none"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(detect(c.vars, c.tty)), c.want);
}

TEST(TerminalCapabilities, RisksAndProbes) {
  auto c = detect(
      {{"TERM", "tmux-256color"}, {"TMUX", ""}, {"SSH_TTY", "/dev/pts/1"}, {"WT_SESSION", "1"}});
  EXPECT_EQ(c.graphics.protocols[0].risks,
            (std::vector<std::string>{"tmux", "ssh", "requires_windows_terminal_1_22"}));
  EXPECT_EQ(c.graphics.protocols[1].risks, (std::vector<std::string>{"tmux", "ssh"}));
  auto nontty = detect({{"TERM", "xterm"}}, false);
  EXPECT_EQ(nontty.graphics.protocols[2].risks, std::vector<std::string>{"non_tty"});
  EXPECT_EQ(nontty.term, "xterm");
  auto da1 = detect({{"TERM", "xterm"}}, true, std::string("\x1b[?62;4;22c"));
  EXPECT_EQ(summary(da1).substr(0, 17), "supported/probe/D");
  EXPECT_EQ(da1.graphics.protocols[0].evidence, "DA1");
  // A probe-backed kitty beats a host-signalled sixel.
  auto mixed = detect({{"WT_SESSION", "1"}}, true, std::nullopt, std::string("\x1b_Gi=1;OK\x1b\\"));
  EXPECT_EQ(mixed.graphics.preferred, GraphicsProtocol::Kitty);
}

TEST(TerminalCapabilities, SerialisedForm) {
  auto c = detect({{"TERM", "xterm-kitty"}, {"TERM_PROGRAM", "kitty"}});
  nlohmann::json j = c;
  EXPECT_EQ(j["graphics"]["preferred"], "kitty");
  EXPECT_EQ(j["graphics"]["protocols"][0]["source"], "strong-host-signal");
  EXPECT_EQ(j["graphics"]["protocols"][2]["protocol"], "iterm2-file");
  EXPECT_EQ(j.get<TerminalCapabilities>(), c);
  auto empty = detect({}, true);
  nlohmann::json je = empty;
  EXPECT_TRUE(je["term"].is_null());
  EXPECT_TRUE(je["graphics"]["preferred"].is_null());
}
