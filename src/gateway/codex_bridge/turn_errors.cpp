#include "gateway/codex_bridge/turn_errors.hpp"

#include <atomic>

#include <fmt/format.h>

#include "runner/hold_lines/hold_lines.hpp"

namespace dorv::codex_bridge {
namespace {

std::atomic<bool> g_account_notice_shown{false};

}  // namespace

std::string format_wait_duration(std::uint64_t s) {
  if (s >= 86'400) return fmt::format("{}d {}h", s / 86'400, (s % 86'400) / 3'600);
  if (s >= 3'600) return fmt::format("{}h {}m", s / 3'600, (s % 3'600) / 60);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

bool turn_error_needs_user_action(const PipelineError& e) {
  switch (e.kind) {
    case FailureKind::credentials:
      return e.detail != "Codex credential refresh returned an invalid response" &&
             e.detail != "Codex credential refresh is temporarily unavailable";
    case FailureKind::status:
      return e.status.failure_class == FailureClass::Exhausted;
    case FailureKind::provider_in_band:
      return e.in_band_type == "authentication_error" || e.in_band_type == "billing_error";
    default:
      return false;
  }
}

void notify_codex_account_problem(const PipelineError& e) {
  if (!turn_error_needs_user_action(e)) return;
  if (g_account_notice_shown.exchange(true)) return;
  hold_lines::eprint_or_hold_line("\a[dorv] codex bridge: " + pipeline_error_message(e));
}

void rearm_account_notice_for_tests() {
  g_account_notice_shown.store(false);
}

}  // namespace dorv::codex_bridge
