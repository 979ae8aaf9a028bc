#include "main/main/maintenance.hpp"

#include <cstdio>

#include "cli/cli/tool_args.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "gc/clean_worktrees/clean_worktrees.hpp"
#include "gc/daemon/gc_service/age_duration.hpp"
#include "ui/graphics/sixel_demo.hpp"

namespace dorv::main {

namespace {

// Control characters and the bidirectional and line-separator marks an artifact root may not hold.
bool forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x206F);
}

}  // namespace

int test_capture(std::string_view root, std::optional<std::uint64_t> timeout, bool) {
  bool ok = root.size() <= 200 && common::utf8::valid(root);
  if (ok)
    for (char32_t c : common::utf8::decode_all(root)) ok = ok && !forbidden(c);
  if (!ok) {
    std::fputs("dorv test capture: invalid artifact root\n", stderr);
    return 2;
  }
  if (timeout && (*timeout < 1 || *timeout > 86400)) {
    std::fputs("dorv test capture: invalid timeout\n", stderr);
    return 2;
  }
  // Private artifact folders are not available here, so the command is never run.
  std::fputs("dorv test capture: unable to capture command safely\n", stderr);
  return 1;
}

std::optional<int> run_maintenance_subcommands(const args::Args& a) {
  if (a.demo_gfx_sixel) return graphics::run_sixel_demo();
  if (a.command && a.command->id == cli::CommandId::Test) {
    const auto* t = std::any_cast<cli::TestCommand>(&a.command->record);
    if (const auto* c = t ? std::get_if<cli::TestCommand::Capture>(&t->value) : nullptr)
      return test_capture(common::utf8::lossy(c->args.output_dir.string()), c->args.timeout_secs,
                          !c->args.command.empty());
    return multicall::not_available("test");
  }
  if (a.command) return std::nullopt;
  if (a.clean_worktrees) {
    auto age = daemon::gc_service::parse_age_duration(a.stale_after);
    if (!age) {
      std::fprintf(stderr, "error: invalid --stale-after value: %s\n",
                   age.error().message().c_str());
      return 2;
    }
    return gc::clean_worktrees::run_clean_worktrees(
        gc::clean_worktrees::Options{std::chrono::seconds(*age), a.dry_run, a.yes, a.force});
  }
  return std::nullopt;
}

}  // namespace dorv::main
