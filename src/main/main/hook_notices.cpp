#include "main/main/hook_notices.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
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

common::Result<void> repair_codex_hooks() {
  std::vector<ct::HookRepairAction> actions;
  for (auto& a : ct::collect_codex_hook_report(ct::check_hook_health_for_cwd()))
    if (std::holds_alternative<ct::MigrateFeatureFlag>(a) ||
        std::holds_alternative<ct::AddBatchExitCode>(a))
      actions.push_back(std::move(a));
  if (auto r = ct::apply_codex_repairs(actions); !r) return common::fail(r.error().message());
  return {};
}

void run_launch_hook_checks(bool codex_launch, bool repairs_enabled, bool verbose) {
  if (!codex_launch) {
    print_uv_run_hook_warnings();
    return;
  }
  if (repairs_enabled)
    if (auto r = repair_codex_hooks(); !r)
      common::log::warning("failed to auto-repair hook health: {}", r.error().message());
  if (verbose) common::log::plain("hooks: checking launch parity");
  print_hook_health_warnings();
}

bool is_own_source_repo(const std::filesystem::path& folder, const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  auto text = common::read_file(folder / "CMakeLists.txt", common::kMiB);
  if (!text) return false;
  bool manifest = false;
  std::string_view rest = *text;
  while (!rest.empty() && !manifest) {
    const auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!l.empty() && common::ascii::is_space(l.front())) l.remove_prefix(1);
    manifest = l.starts_with("project(dorv ") || l.starts_with("project(dorv)");
  }
  if (!manifest) return false;
  std::error_code ec;
  const auto root = fs::canonical(folder, ec);
  if (ec) return false;
  const auto self = fs::canonical(exe, ec);
  if (ec) return false;
  // The executable lies below the folder, component by component.
  auto r = root.begin();
  auto s = self.begin();
  for (; r != root.end(); ++r, ++s)
    if (s == self.end() || *r != *s) return false;
  return s != self.end();
}

std::optional<std::pair<std::string, std::string>> relax_rm_identity_in_own_repo(
    const std::filesystem::path& folder, const std::filesystem::path& exe) {
  constexpr const char* kVar = "DORV_SKIP_RM_IDENTITY";
  if (common::env::get(kVar) || !is_own_source_repo(folder, exe)) return std::nullopt;
  const std::string note = std::string("\x1b[33m[dorv] ") + kVar +
                           "=1: rm shim identity check disabled automatically for doing work in "
                           "the dorv repo\x1b[0m\n";
  (void)common::write_all(STDERR_FILENO, note);
  return std::pair<std::string, std::string>(kVar, "1");
}

}  // namespace dorv::main
