#pragma once
// The Windows User Path change as the pure logic it is: the plan (the install folder made the
// first entry of HKCU\Environment\Path, its UTF-16 encoding and kind), its one-line description,
// and its application against a registry store with the consent check and the rollback of
// exactly the value it wrote. Here the store is whatever the caller supplies; this platform's
// PATH change is the shell profile line (transaction.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::self_install::transaction {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;

struct UserPathValue {
  std::string data;  // UTF-16LE bytes, normally ending with one NUL unit
  std::uint32_t kind = kRegExpandSz;
  friend bool operator==(const UserPathValue&, const UserPathValue&) = default;
};

struct WindowsUserPathPlan {
  UserPathValue new_value;
  std::optional<UserPathValue> previous;
};

// The registry as the application sees it: read (none when absent), write (none deletes).
struct UserPathStore {
  std::function<common::Result<std::optional<UserPathValue>>()> read;
  std::function<common::Result<void>(const std::optional<UserPathValue>&)> write;
  std::function<void()> broadcast;
};

common::Result<std::string> decode_user_path(std::string_view bytes);
std::string encode_user_path(std::string_view utf8);
bool same_windows_path(std::string_view a, std::string_view b);
std::string prepend_install_dir(std::string_view folder, std::string_view current);

// `folder`: the install folder's text; `previous`: the value read at planning.
common::Result<WindowsUserPathPlan> plan_windows_user_path(
    std::string_view folder, const std::optional<UserPathValue>& previous);
std::string describe_windows_user_path_plan(std::string_view folder,
                                            const WindowsUserPathPlan& plan);
// The commands that put `folder` in front of an open Windows terminal's Path, labelled
// "PowerShell", "Command Prompt (new shell in this terminal)" and "Git Bash".
using LabelledCommands = std::vector<std::pair<std::string, std::string>>;  // {label, command}
common::Result<LabelledCommands> windows_terminal_activation_commands(std::string_view folder);

// The fresh User environment probe's output (the resolved dorv on its first line, its version
// line second) checked against the installation; `same` compares two paths.
common::Result<void> check_fresh_probe_output(
    std::string_view output, std::string_view exe, std::string_view version,
    const std::function<bool(std::string_view, std::string_view)>& same);

// `verify`: the fresh User environment check; its failure rolls back the value written here.
common::Result<void> apply_windows_user_path_plan(
    const UserPathStore& store, const WindowsUserPathPlan& plan,
    const std::function<common::Result<void>()>& verify);

}  // namespace dorv::self_install::transaction
