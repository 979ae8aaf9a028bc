/*
 * Switches console handles to virtual-terminal modes and back, and works out which terminal
 * program hosts a process. The enabling function returns a SavedConsoleModes that the caller hands
 * to the restoring one after the session. Host detection reads the environment first and walks the
 * process snapshot only when that leaves the question open. The drop-target functions only produce
 * an error and its text.
 */
#include "runner/platform/windows/console_modes.hpp"

#include <fmt/core.h>

#include <map>

#include "common/ascii.hpp"

namespace dorv::platform::windows {

SavedConsoleModes enable_console_vt_modes_on(const ConsoleHandleApi* input,
                                             const ConsoleHandleApi* output) {
  SavedConsoleModes saved;
  if (input) {
    if (auto mode = input->get_mode()) {
      saved.input_mode = *mode;
      // The saved flag records whether the change succeeded, so restore_console_modes_on does not
      // write to a handle whose mode was not changed.
      saved.input_saved = input->set_mode(*mode | kEnableVirtualTerminalInput);
    }
  }
  if (output) {
    if (auto mode = output->get_mode()) {
      saved.output_mode = *mode;
      saved.output_saved =
          output->set_mode(*mode | kEnableVirtualTerminalProcessing | kDisableNewlineAutoReturn);
      if (!saved.output_saved) {
        // A console that refuses DISABLE_NEWLINE_AUTO_RETURN still gets VT processing; the
        // mode read just before this attempt is the one put back.
        if (auto again = output->get_mode()) {
          saved.output_mode = *again;
          saved.output_saved = output->set_mode(*again | kEnableVirtualTerminalProcessing);
        }
      }
    }
  }
  return saved;
}

void restore_console_modes_on(const SavedConsoleModes& saved, const ConsoleHandleApi* input,
                              const ConsoleHandleApi* output) {
  if (saved.input_saved && input) (void)input->set_mode(saved.input_mode);
  if (saved.output_saved && output) (void)output->set_mode(saved.output_mode);
}

SavedConsoleModes enable_console_vt_modes() {
  return enable_console_vt_modes_on(nullptr, nullptr);
}

void restore_console_modes(const SavedConsoleModes& saved) {
  restore_console_modes_on(saved, nullptr, nullptr);
}

bool is_wezterm_or_vscode(const EnvLookup& env) {
  if (auto t = env("TERM_PROGRAM");
      t && (common::ascii::iequals(*t, "wezterm") || common::ascii::iequals(*t, "vscode")))
    return true;
  // An empty WEZTERM_PANE counts as unset.
  auto pane = env("WEZTERM_PANE");
  return pane && !pane->empty();
}

TerminalHost detect_terminal_host(const EnvLookup& env, std::uint32_t pid,
                                  const std::vector<ProcessEntry>& snapshot) {
  // Comes before WT_SESSION, so a WezTerm or VS Code marker wins when both are present.
  if (is_wezterm_or_vscode(env)) return {TerminalHost::Kind::OtherHost, 0};
  if (!env("WT_SESSION")) return {};
  std::map<std::uint32_t, const ProcessEntry*> by_pid;
  // emplace keeps the first entry of a duplicated pid. The map and the chain point into
  // `snapshot`, which is not copied.
  for (const auto& e : snapshot) by_pid.emplace(e.pid, &e);
  std::vector<const ProcessEntry*> chain;
  std::uint32_t at = pid;
  auto self = by_pid.find(at);
  if (self == by_pid.end()) return {};
  // The bound ends a walk through circular parents, such as 10 to 20 and back to 10; the test
  // below catches only a process that is its own parent.
  for (int i = 0; i < 65; ++i) {
    auto it = by_pid.find(at);
    if (it == by_pid.end()) break;
    const std::uint32_t parent = it->second->parent;
    if (parent == 0 || parent == at) break;
    auto p = by_pid.find(parent);
    if (p == by_pid.end()) break;
    // The chain holds ancestors only; the executable of `pid` itself is not considered.
    chain.push_back(p->second);
    at = parent;
  }
  // With a shell under code.exe under WindowsTerminal.exe, code.exe is met first and the result is
  // OtherHost, with no window process.
  for (const auto* e : chain) {
    const auto& n = e->exe;
    if (common::ascii::iequals(n, "WindowsTerminal.exe") ||
        common::ascii::iequals(n, "WindowsTerminalPreview.exe"))
      return {TerminalHost::Kind::WindowsTerminal, e->pid};
    if (common::ascii::iequals(n, "code.exe") || common::ascii::iequals(n, "wezterm-gui.exe") ||
        common::ascii::iequals(n, "Code - Insiders.exe"))
      return {TerminalHost::Kind::OtherHost, 0};
  }
  return {};
}

std::string describe_drop_target_error(const DropTargetError& e) {
  switch (e.kind) {
    case 0:
      return "console IDropTarget COM wiring is not compiled into this build";
    case 1:
      return "console drop target is Windows-only";
    case 2:
      return "GetConsoleWindow() returned NULL — no console attached";
    case 3:
      return fmt::format("OleInitialize failed (HRESULT 0x{:x})", e.code);
    case 4:
      return fmt::format("RegisterDragDrop failed (HRESULT 0x{:x})", e.code);
    // Catches each kind outside 0 to 4, so a new kind needs its own case or it gets the
    // worker-thread text.
    default:
      return "failed to spawn drag-drop refresh worker thread";
  }
}

DropTargetError register_console_drop_target() {
  return {1, 0};
}

}  // namespace dorv::platform::windows
