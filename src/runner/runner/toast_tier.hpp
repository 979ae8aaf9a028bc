#pragma once
// How toasts are drawn for a run, decided once before the session starts from an override, the
// session's output path, the user's terminal and environment hints, with a reason in words.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ravelproc/terminal_caps.hpp"
#include "ui/toast/compositor/compositor.hpp"

namespace dorv::runner {

using ToastTier = toast::compositor::ToastTier;
std::string_view toast_tier_name(ToastTier tier);

struct ToastTierDecision {
  ToastTier tier = ToastTier::Off;
  std::string reason;
};

// A variable's value; absent when unset or not valid text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env_lookup();

ToastTierDecision select_toast_tier(const std::optional<ravelproc::pty::TerminalCapabilities>& caps,
                                    const EnvLookup& env, bool header_owns_scroll_region,
                                    bool output_relayed_through_conpty);
std::optional<std::string> detect_graphics_terminal(const EnvLookup& env);
bool kitty_graphics_unvalidated_host(const EnvLookup& env);

}  // namespace dorv::runner
