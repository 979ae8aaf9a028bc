/*
 * Checks which tier is chosen for showing toasts, and the reason given for it, from terminal
 * capabilities, environment variables and two flags. The helpers build a fake environment and
 * capability records, so the real terminal plays no part. A table covers the order of the rules
 * with both flags fixed, and the calls after it vary the flags and the override.
 */
#include <gtest/gtest.h>

#include <map>

#include "runner/runner/toast_tier.hpp"

using namespace dorv::runner;
using namespace ravelproc::pty;

namespace {
// The lambda keeps its own copy of the map, so it stays valid after this function returns. A
// missing name gives nullopt, which differs from a variable set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
TerminalCapabilities tty_with(std::vector<GraphicsCapability> protocols, bool tty = true) {
  TerminalCapabilities c;
  c.is_tty = tty;
  c.graphics.protocols = std::move(protocols);
  return c;
}
// The evidence text "probe reply" turns up in the expected reasons below, so the two must change
// together.
GraphicsCapability kitty(CapabilityStatus st, CapabilitySource src) {
  return {GraphicsProtocol::Kitty, st, "probe reply", src, {}};
}
}  // namespace

TEST(ToastTier, Decisions) {
  // The rows show the precedence. A recognised DORV_TOAST_TIER wins even without a TTY; it is
  // matched after trimming and ignoring case, yet quoted raw in the reason. An unknown value such
  // as "yes" is passed over, and then the missing TTY beats TERM=xterm-kitty. Among capability
  // entries the first kitty one decides: Unsupported followed by Supported still falls back. A
  // Supported entry from Terminfo is not enough, while one from Probe is.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<TerminalCapabilities> caps;
    ToastTier tier;
    // Several rules end in the same tier, so the text shows which one fired: Fallback can come
    // from the override, a missing TTY or the ConPTY relay.
    std::string reason;
  } cases[] = {
      {{{"DORV_TOAST_TIER", " Kitty "}},
       tty_with({}, false),
       ToastTier::Kitty,
       "DORV_TOAST_TIER= Kitty "},
      {{{"DORV_TOAST_TIER", "OFF"}}, std::nullopt, ToastTier::Off, "DORV_TOAST_TIER=OFF"},
      {{{"DORV_TOAST_TIER", "Cells"}}, std::nullopt, ToastTier::TextCells, "DORV_TOAST_TIER=Cells"},
      {{{"DORV_TOAST_TIER", "FALLBACK"}},
       std::nullopt,
       ToastTier::Fallback,
       "DORV_TOAST_TIER=FALLBACK"},
      {{{"DORV_TOAST_TIER", "yes"}, {"TERM", "xterm-kitty"}},
       tty_with({}, false),
       ToastTier::Fallback,
       "stdout is not a TTY"},
      {{{"TERM", "xterm-kitty"}}, std::nullopt, ToastTier::Kitty, "kitty terminal"},
      {{},
       tty_with({kitty(CapabilityStatus::Supported, CapabilitySource::Terminfo)}),
       ToastTier::Fallback,
       "output is relayed through ConPTY; in-grid text cells could repaint shifted content "
       "(#2028)"},
      {{},
       tty_with({kitty(CapabilityStatus::Supported, CapabilitySource::Probe)}),
       ToastTier::Kitty,
       "kitty graphics Probe from probe reply"},
      {{{"KONSOLE_VERSION", ""}},
       tty_with({kitty(CapabilityStatus::Supported, CapabilitySource::Probe)}),
       ToastTier::TextCells,
       "kitty graphics reported by probe reply but not yet validated here"},
      {{{"KONSOLE_VERSION", "1"}, {"WEZTERM_PANE", "3"}},
       tty_with({kitty(CapabilityStatus::Supported, CapabilitySource::Probe)}),
       ToastTier::Kitty,
       "kitty graphics Probe from probe reply"},
      {{},
       tty_with({kitty(CapabilityStatus::Unsupported, CapabilitySource::Probe),
                 kitty(CapabilityStatus::Supported, CapabilitySource::Probe)}),
       ToastTier::Fallback,
       "output is relayed through ConPTY; in-grid text cells could repaint shifted content "
       "(#2028)"},
      {{{"TERM", "XTERM-KITTY"}, {"TERM_PROGRAM", "WEZTERM"}},
       std::nullopt,
       ToastTier::Kitty,
       "WezTerm terminal"},
      {{{"KITTY_WINDOW_ID", ""}, {"GHOSTTY_RESOURCES_DIR", ""}, {"WEZTERM_PANE", ""}},
       std::nullopt,
       ToastTier::Fallback,
       "output is relayed through ConPTY; in-grid text cells could repaint shifted content "
       "(#2028)"},
  };
  for (const auto& c : cases) {
    // With the last flag true, a terminal without usable kitty graphics falls back because of the
    // relay; with false, as below, it gets text cells.
    const auto d = select_toast_tier(c.caps, env_of(c.env), false, true);
    EXPECT_EQ(toast_tier_name(d.tier), toast_tier_name(c.tier)) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
  }
  EXPECT_EQ(select_toast_tier(std::nullopt, env_of({}), true, true).tier, ToastTier::Fallback);
  EXPECT_EQ(select_toast_tier(std::nullopt, env_of({}), false, false).reason,
            "no kitty graphics; text cells on the alternate screen");
  // Values that name no tier, even "on" and "1", do not force or disable anything; the choice goes
  // on as without an override.
  for (const char* v : {"on", "1", "", "   "})
    EXPECT_EQ(select_toast_tier(std::nullopt, env_of({{"DORV_TOAST_TIER", v}}), false, false).tier,
              ToastTier::TextCells)
        << v;
}
