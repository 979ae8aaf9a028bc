#pragma once
// The Windows console side of a session: virtual-terminal modes set for the session and put
// back after it, the terminal host (Windows Terminal or another) whose windows take dropped
// files, and the drop-target errors. The mode and host logic is pure and takes the console and
// the process table as arguments; this platform has no console API, so a session here gets no
// saved modes and no drop target.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::platform::windows {

inline constexpr std::uint32_t kEnableVirtualTerminalInput = 0x200;
inline constexpr std::uint32_t kEnableVirtualTerminalProcessing = 0x4;
inline constexpr std::uint32_t kDisableNewlineAutoReturn = 0x8;

struct SavedConsoleModes {
  bool input_saved = false;
  std::uint32_t input_mode = 0;
  bool output_saved = false;
  std::uint32_t output_mode = 0;
  friend bool operator==(const SavedConsoleModes&, const SavedConsoleModes&) = default;
};

// One console handle: its mode can be read and set; none marks a handle that is no console.
struct ConsoleHandleApi {
  std::function<std::optional<std::uint32_t>()> get_mode;
  std::function<bool(std::uint32_t)> set_mode;
};

SavedConsoleModes enable_console_vt_modes_on(const ConsoleHandleApi* input,
                                             const ConsoleHandleApi* output);
void restore_console_modes_on(const SavedConsoleModes& saved, const ConsoleHandleApi* input,
                              const ConsoleHandleApi* output);
// Standard input and output are never consoles here: nothing is changed or saved.
SavedConsoleModes enable_console_vt_modes();
void restore_console_modes(const SavedConsoleModes& saved);

struct ProcessEntry {
  std::string exe;
  std::uint32_t pid = 0, parent = 0;
};
struct TerminalHost {
  enum class Kind { WindowsTerminal, OtherHost, Unknown } kind = Kind::Unknown;
  std::uint32_t window_process = 0;
  friend bool operator==(const TerminalHost&, const TerminalHost&) = default;
};
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

bool is_wezterm_or_vscode(const EnvLookup& env);
// The parent chain of `pid` (at most 65 ancestors) decides, nearest first.
TerminalHost detect_terminal_host(const EnvLookup& env, std::uint32_t pid,
                                  const std::vector<ProcessEntry>& snapshot);

struct DropTargetError {
  int kind = 1;
  std::uint32_t code = 0;  // the HRESULT of kinds 3 and 4
};
std::string describe_drop_target_error(const DropTargetError& e);
// The console drop target needs OLE and a console window; here it reports kind 1.
DropTargetError register_console_drop_target();

}  // namespace dorv::platform::windows
