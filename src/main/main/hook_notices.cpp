#include "main/main/hook_notices.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/log.hpp"
#include "common/write_all.hpp"
#include "hooks/hook_health/codex_trust.hpp"
#include "hooks/hook_health/repairs.hpp"

namespace dorv::main {

namespace ct = hook_health::codex_trust;

namespace {
void write_block(const std::vector<std::string>& items) {
  auto block = format_warning_block(items);
  if (!block) return;
  // One write, so the block is never interleaved with another thread's line; a failure is dropped.
  std::fflush(stderr);
  (void)common::write_all(STDERR_FILENO, *block);
}
}  // namespace

std::optional<std::string> format_warning_block(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out;
  for (const auto& i : items) out += common::log::format_line(common::log::Level::warning, i);
  return out;
}

void print_hook_health_warnings() {
  write_block(ct::check_hook_health_for_cwd().warnings);
}

void print_uv_run_hook_warnings() {
  const auto report = ct::check_hook_health_for_cwd();
  auto items = ct::uv_run_warnings(report.claude);
  for (auto& w : ct::uv_run_warnings(report.codex)) items.push_back(std::move(w));
  write_block(items);
}

common::Result<void, std::string> repair_codex_hooks() {
  std::vector<ct::HookRepairAction> actions;
  for (auto& a : ct::collect_codex_hook_report(ct::check_hook_health_for_cwd()))
    if (std::holds_alternative<ct::MigrateFeatureFlag>(a) ||
        std::holds_alternative<ct::AddBatchExitCode>(a))
      actions.push_back(std::move(a));
  if (auto r = ct::apply_codex_repairs(actions); !r) return std::unexpected(r.error().message());
  return {};
}

void run_launch_hook_checks(bool codex_launch, bool repairs_enabled, bool verbose) {
  if (!codex_launch) {
    print_uv_run_hook_warnings();
    return;
  }
  if (repairs_enabled)
    if (auto r = repair_codex_hooks(); !r)
      common::log::warning("failed to auto-repair hook health: {}", r.error());
  if (verbose) common::log::plain("hooks: checking launch parity");
  print_hook_health_warnings();
}

}  // namespace dorv::main
