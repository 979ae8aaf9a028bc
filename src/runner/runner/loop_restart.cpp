#include "runner/runner/loop_restart.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <chrono>

#include "agents/command/builder.hpp"
#include "common/log.hpp"
#include "core/path_norm.hpp"
#include "runner/platform/windows/subprocess.hpp"

namespace dorv::runner {
namespace {}  // namespace

std::pair<std::string, std::optional<std::string>> loop_outcome_for_exit_code(std::int32_t code) {
  switch (code) {
    case 0:
      return {"DONE", std::nullopt};
    case 2:
      return {"iteration cap exhausted", "iteration cap exhausted"};
    case 3:
      return {"BLOCKED", "blocked by agent"};
    case 130:
      return {"interrupted", "Interrupted by user"};
    default:
      return {"exit", fmt::format("exit code {}", code)};
  }
}

LoopRestartMenuState loop_restart_menu_state(std::string label) {
  return {std::move(label), 0};
}

selector::ListView loop_restart_menu_view(const LoopRestartMenuState& s) {
  selector::ListView v;
  v.title = "Loop finished: " + s.label;
  v.entries.push_back({s.selected == 0, "", "Restart loop",
                       "archive this run, clear markers, run again",
                       selector::DescriptionPlacement::column});
  v.entries.push_back({s.selected == 1, "", "Exit", "keep LOOP_DONE.md and stop",
                       selector::DescriptionPlacement::column});
  v.hints.push_back("Up/Down to choose, Enter to confirm, r restarts, q exits");
  return v;
}

common::Result<LoopRestartChoice, common::IoError> run_loop_restart_menu(
    int in_fd, int out_fd, LoopRestartMenuState state) {
  auto raw = selector::RawMode::enable(in_fd);
  if (!raw) return std::unexpected(raw.error());
  if (auto w = selector::write_all(out_fd, selector::kHideCursor); !w)
    return std::unexpected(w.error());
  auto result = [&]() -> common::Result<LoopRestartChoice, common::IoError> {
    if (auto d = selector::drain_pending_input(in_fd); !d) return std::unexpected(d.error());
    const auto rows = selector::terminal_rows(out_fd), cols = selector::terminal_columns(out_fd);
    auto drawn = selector::write_rendered_list(out_fd, loop_restart_menu_view(state), rows, cols);
    if (!drawn) return std::unexpected(drawn.error());
    std::size_t lines = *drawn;
    while (true) {
      auto key = selector::read_key_event(in_fd);
      if (!key) return std::unexpected(key.error());
      using K = selector::KeyKind;
      const bool up_down = key->kind == K::Up || key->kind == K::Down ||
                           (key->kind == K::Char && (key->ch == U'k' || key->ch == U'j'));
      if (up_down) {
        state.selected = 1 - state.selected;
        std::string redraw = lines ? selector::erase_previous(lines) : std::string();
        if (auto w = selector::write_all(out_fd, redraw); !w) return std::unexpected(w.error());
        auto again =
            selector::write_rendered_list(out_fd, loop_restart_menu_view(state), rows, cols);
        if (!again) return std::unexpected(again.error());
        lines = *again;
        continue;
      }
      std::optional<LoopRestartChoice> choice;
      if (key->kind == K::Enter || key->kind == K::Space)
        choice = state.selected == 0 ? LoopRestartChoice::Restart : LoopRestartChoice::Exit;
      else if (key->kind == K::Esc || (key->kind == K::Char && key->ch == U'q'))
        choice = LoopRestartChoice::Exit;
      else if (key->kind == K::Char && key->ch == U'r')
        choice = LoopRestartChoice::Restart;
      else if (key->kind == K::Interrupt || (key->kind == K::Char && key->ch == 4)) {
        (void)selector::write_all(out_fd, "\r\n");
        return std::unexpected(selector::selection_cancelled());
      }
      if (choice) {
        if (auto w = selector::write_all(out_fd, "\r\n"); !w) return std::unexpected(w.error());
        return *choice;
      }
    }
  }();
  auto shown = selector::write_all(out_fd, selector::kShowCursor);
  raw->restore();
  if (result && !shown) return std::unexpected(shown.error());
  return result;
}

common::Result<std::filesystem::path> archive_previous_loop_run(
    const std::filesystem::path& repo_root, const std::filesystem::path& done,
    const std::filesystem::path& blocked) {
  const auto loop = repo_root / ".dorv" / "loop";
  const auto archive = loop / "history" / std::to_string(common::unix_ms_now());
  std::error_code ec;
  std::filesystem::create_directories(archive, ec);
  if (ec) return common::fail(fmt::format("{}: {}", archive.string(), ec.message()));
  const std::pair<std::filesystem::path, const char*> files[] = {
      {loop / "info.json", "info.json"},
      {loop / "log.txt", "log.txt"},
      {loop / "NEXT_MESSAGE.md", "NEXT_MESSAGE.md"},
      {loop / "motivation.md", "motivation.md"},
      {repo_root / "LOOP_DONE.md", "LOOP_DONE.md"},
      {done, "DONE"},
      {blocked, "BLOCKED"},
  };
  for (const auto& [from, name] : files) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
    std::filesystem::rename(from, archive / name, ec);
    if (ec) return common::fail(fmt::format("{}: {}", from.string(), ec.message()));
  }
  return archive;
}

std::int32_t offer_loop_restart(std::int32_t exit_code,
                                const std::optional<launch_plan::LoopMarkers>& markers,
                                const std::vector<std::string>& argv) {
  auto choice =
      run_loop_restart_menu(STDIN_FILENO, STDERR_FILENO,
                            loop_restart_menu_state(loop_outcome_for_exit_code(exit_code).first));
  if (!choice || *choice == LoopRestartChoice::Exit) return exit_code;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  const auto root = path_norm::find_git_root(cwd);
  const auto loop = root / ".dorv" / "loop";
  const std::filesystem::path done =
      markers ? std::filesystem::path(markers->done_path) : loop / "DONE";
  const std::filesystem::path blocked =
      markers ? std::filesystem::path(markers->blocked_path) : loop / "BLOCKED";
  auto archived = archive_previous_loop_run(root, done, blocked);
  if (!archived) {
    common::log::plain("cannot archive previous loop run: {}", archived.error().message());
    return exit_code;
  }
  common::log::plain("archived previous run to {}", archived->string());
  auto child =
      platform::windows::subprocess::spawn_captured(argv, cwd.string(), std::nullopt, false, true);
  if (!child) {
    common::log::plain("cannot restart loop: {}", child.error().message());
    return exit_code;
  }
  auto code = platform::windows::subprocess::wait_captured_timeout(**child, std::nullopt);
  return code ? *code : exit_code;
}

}  // namespace dorv::runner
