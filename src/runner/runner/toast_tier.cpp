/*
 * Chooses how toasts are drawn by taking the first rule that applies: a recognised override, a
 * header that owns the scroll region, the terminal's capability record, the terminal's identity in
 * the environment, then relayed output, with text cells as the last resort. Each decision carries
 * the reason that settled it. Environment reads go through the EnvLookup passed in, so
 * process_env_lookup can be replaced by another source.
 */
#include "runner/runner/toast_tier.hpp"

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::runner {
namespace {

bool nonempty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v && !v->empty();
}

std::string_view evidence_name(ravelproc::pty::CapabilitySource s) {
  using S = ravelproc::pty::CapabilitySource;
  switch (s) {
    case S::Probe:
      return "Probe";
    case S::StrongHostSignal:
      return "StrongHostSignal";
    case S::Terminfo:
      return "Terminfo";
    case S::WeakEnv:
      return "WeakEnv";
    case S::UserOverride:
      return "UserOverride";
  }
  return "";
}

}  // namespace

std::string_view toast_tier_name(ToastTier tier) {
  switch (tier) {
    case ToastTier::Kitty:
      return "Kitty";
    case ToastTier::TextCells:
      return "TextCells";
    case ToastTier::Fallback:
      return "Fallback";
    case ToastTier::Off:
      return "Off";
  }
  return "";
}

// A value that is not valid UTF-8 is reported as unset, so the functions below can treat what they
// get as text.
EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto v = common::env::get(name);
    if (v && !common::utf8::valid(*v)) return std::nullopt;
    return v;
  };
}

// Names the terminal from its variables, testing kitty first, then Ghostty, then WezTerm. TERM is
// searched for a case-sensitive substring, so "xterm-kitty" matches, while TERM_PROGRAM must equal
// the whole name in either case.
std::optional<std::string> detect_graphics_terminal(const EnvLookup& env) {
  const auto term = env("TERM");
  const auto program = env("TERM_PROGRAM");
  if (term && term->find("kitty") != std::string::npos) return "kitty terminal";
  if (nonempty(env, "KITTY_WINDOW_ID")) return "kitty terminal";
  if (term && term->find("ghostty") != std::string::npos) return "Ghostty terminal";
  if (program && common::ascii::iequals(*program, "ghostty")) return "Ghostty terminal";
  if (nonempty(env, "GHOSTTY_RESOURCES_DIR")) return "Ghostty terminal";
  if (program && common::ascii::iequals(*program, "wezterm")) return "WezTerm terminal";
  if (nonempty(env, "WEZTERM_PANE")) return "WezTerm terminal";
  return std::nullopt;
}

// True for hosts where a reported kitty capability is not relied on. A terminal recognised above
// is ruled out first, even if KONSOLE_VERSION is also set.
bool kitty_graphics_unvalidated_host(const EnvLookup& env) {
  if (detect_graphics_terminal(env)) return false;
  if (env("KONSOLE_VERSION")) return true;
  const auto program = env("TERM_PROGRAM");
  return program && common::ascii::iequals(*program, "iterm.app");
}

ToastTierDecision select_toast_tier(const std::optional<ravelproc::pty::TerminalCapabilities>& caps,
                                    const EnvLookup& env, bool header_owns_scroll_region,
                                    bool output_relayed_through_conpty) {
  if (const auto raw = env("DORV_TOAST_TIER")) {
    // Trimming and lowering apply to the comparison only: " Text " selects TextCells, while the
    // reason keeps the raw value.
    const std::string v = common::ascii::lower(common::utf8::trim_white_space(*raw));
    std::optional<ToastTier> tier;
    if (v == "0" || v == "off" || v == "false")
      tier = ToastTier::Off;
    else if (v == "text" || v == "cells")
      tier = ToastTier::TextCells;
    else if (v == "kitty")
      tier = ToastTier::Kitty;
    else if (v == "fallback")
      tier = ToastTier::Fallback;
    // An unknown word leaves tier empty and falls through to detection as if the variable were
    // unset.
    if (tier) return {*tier, "DORV_TOAST_TIER=" + *raw};
  }
  // Comes before the capability checks, so even a terminal with working kitty graphics gets
  // Fallback here; only the override beats it.
  if (header_owns_scroll_region)
    return {ToastTier::Fallback, "graphics header owns a scroll region; in-grid toasts disabled"};
  if (caps) {
    if (!caps->is_tty) return {ToastTier::Fallback, "stdout is not a TTY"};
    using namespace ravelproc::pty;
    for (const auto& p : caps->graphics.protocols) {
      if (p.protocol != GraphicsProtocol::Kitty) continue;
      // The enumerated evidence of a judgement is its `source`; the text naming where it came
      // from is its `evidence`.
      if (p.status == CapabilityStatus::Supported &&
          (p.source == CapabilitySource::Probe || p.source == CapabilitySource::StrongHostSignal)) {
        // Even a probed capability is lowered to text cells on such a host.
        if (kitty_graphics_unvalidated_host(env))
          return {ToastTier::TextCells,
                  "kitty graphics reported by " + p.evidence + " but not yet validated here"};
        return {ToastTier::Kitty,
                "kitty graphics " + std::string(evidence_name(p.source)) + " from " + p.evidence};
      }
      break;  // only the first kitty entry counts
    }
  }
  // Also reached when the record has no qualifying kitty entry, so the environment alone can still
  // select Kitty.
  if (auto name = detect_graphics_terminal(env)) return {ToastTier::Kitty, *name};
  // Tested after the kitty rules because it only rules out text cells; a Kitty choice has already
  // returned.
  if (output_relayed_through_conpty)
    return {ToastTier::Fallback,
            "output is relayed through ConPTY; in-grid text cells could repaint shifted content "
            "(#2028)"};
  return {ToastTier::TextCells, "no kitty graphics; text cells on the alternate screen"};
}

}  // namespace dorv::runner
