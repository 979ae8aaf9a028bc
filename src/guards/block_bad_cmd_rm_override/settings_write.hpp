#pragma once
// The settings write guard: the user settings file `~/.dorv/settings.json` holds, among the rest,
// the roots safe-rm may delete in, so an agent may change it only through `dorv settings set` and
// `dorv settings roots`, which ask the user. Every tool call that could write the file another
// way (edit tools, apply_patch texts, shell arguments, redirections, globs, a working directory
// that cannot be pinned down) is refused; reading it is not. Also here: the recognition of a shell
// command that only runs safe-rm, which the dispatcher answers with an explicit allow.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/block_bad_cmd/hook_call.hpp"
#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_rm_override {

using shell_ast::ShellCommand;
using shell_ast::ShellDialect;

// Refusal texts.
extern const std::string_view kRawWriteRefusal;
extern const std::string_view kUnrecognizedPayload;
extern const std::string_view kNoTargets;
extern const std::string_view kNoHome;
// {name}: the protected item the patch reaches (the settings file unless told).
std::string protected_target_message(std::string_view name = "settings.json");
std::string unverifiable_target_message(std::string_view target);

// True when the path, as written and seen from the working directory, is
// `<home>/.dorv/settings.json`.
bool is_protected_settings_path(std::string_view path, std::string_view cwd,
                                const std::filesystem::path& home);
// The comparison key: stream suffix and trailing dots dropped, existing prefix canonicalised,
// forward slashes, ASCII lower case.
std::string settings_path_key(const std::filesystem::path& path);
std::filesystem::path canonicalize_existing_prefix(const std::filesystem::path& path);

// Everything of dorv's own state an agent could rewrite to widen what it may do: the settings
// files, the deletion grants, the helper-bin and shim folders (a `safe-rm` there replaced by
// `/bin/rm` turns every rewrite into a real deletion), the hook trust file of any checkout and the
// folders of the launch-scoped settings. Paths are compared by their comparison keys.
class ProtectedState {
 public:
  struct Item {
    std::string key;            // comparison key of the file or folder
    std::string pattern;        // its forward-slash lower-case form, for glob patterns (made on
                                // the first glob question)
    std::string name;           // its final component, for messages
    std::size_t folder_at = 0;  // its folder among the folders asked about
    bool folder = false;
    bool under_dorv = false;  // inside `~/.dorv` or the state folder
    bool by_folder = false;   // keyed from its folder's form and its name
  };
  ProtectedState(const std::filesystem::path& home, std::optional<std::filesystem::path> state);
  // The state of this home, with the state folder this process resolves.
  static ProtectedState of_home(const std::filesystem::path& home);

  // The item the path, as written and seen from the working directory, is or lies inside.
  std::optional<std::string> covered(std::string_view path, std::string_view cwd) const;
  // The path holds a protected item (an ancestor of one): a copy, move or extraction into it can
  // replace that item. `dorv_only` limits this to `~/.dorv` and the state folder themselves.
  bool holds_protected(std::string_view path, std::string_view cwd, bool dorv_only) const;
  // The path is `~/.dorv` or the state folder, or lies inside one of them.
  bool in_dorv(std::string_view path, std::string_view cwd) const;
  // The settings file's forward-slash lower-case text, and its comparison key, for patterns.
  std::pair<std::string, std::string> settings_file_keys() const;
  // A glob pattern (already brace-expanded, resolved and lower-cased) that could name an item.
  bool glob_reaches(std::string_view pattern) const;
  // Such a pattern that could land in `~/.dorv` or the state folder.
  bool glob_enters_dorv(std::string_view pattern) const;
  // Screen texts of `~/.dorv`'s and the state folder's paths.
  const std::vector<std::string>& root_screens() const;

 private:
  struct Keys {
    std::vector<Item> items;
    std::vector<std::string> root_keys;
  };
  // The one or two readings of a path (as joined, and normalised when that differs).
  struct PathKeys {
    std::array<std::string, 2> keys;
    std::size_t count = 0;
    const std::string* begin() const { return keys.data(); }
    const std::string* end() const { return keys.data() + count; }
  };
  PathKeys keys_of(std::string_view path, std::string_view cwd) const;
  const Keys& keys() const;
  const Keys& patterned_keys() const;  // with the items' patterns, for glob questions
  // A folder text asked about, with its lenient canonical form (none: not a plain text).
  struct Folder {
    std::string text;
    std::optional<std::string> canon;
    bool missing = false;  // known not to be there (nor anything below it)
  };
  std::size_t folder_index(std::string_view folder) const;
  // The comparison key of a folder's own text.
  std::string folder_key(std::size_t folder) const;
  std::optional<std::string> child_key(std::size_t folder, std::string_view name) const;
  // The comparison key of a path text, each folder of a plain text resolved once.
  std::string text_key(const std::string& text) const;
  std::filesystem::path home_;
  std::vector<std::filesystem::path> roots_;  // `~/.dorv`, then the state folder when elsewhere
  mutable std::optional<std::vector<std::string>> root_screens_;
  mutable std::optional<Keys> keys_;
  mutable bool patterns_made_ = false;  // the items' `pattern`s are made
  mutable std::vector<Folder> folders_;
};

// The paths an apply_patch text names in its Add/Update/Delete/Move headers.
std::vector<std::string> patch_targets(const std::vector<std::string>& texts);
// None when every target is safe; else the refusal.
std::optional<std::string> check_apply_patch_targets(
    const std::vector<std::string>& texts, std::string_view cwd,
    const std::optional<std::filesystem::path>& home);

struct ShellPatchCheck {
  enum class Kind { not_applicable, allowed, refused };
  Kind kind = Kind::not_applicable;
  std::string message;
};
ShellPatchCheck check_shell_apply_patch(std::string_view command, ShellDialect dialect,
                                        std::string_view cwd,
                                        const std::optional<std::filesystem::path>& home,
                                        bool require_heredoc,
                                        const block_bad_cmd::CommandAnalyses* analyses = nullptr);
bool is_apply_patch_command(const ShellCommand& cmd);
bool is_cd_to_literal_path(std::span<const shell_ast::ShellWord> words);

// The trusted safe-rm: the bare name, or the shim under this profile's resolved state directory
// (`<state>/rm-shim/safe-rm` or `<state>/versions/<v>/rm-shim/safe-rm`) that is this very
// executable. A path that merely ends like the shim's is not trusted.
bool is_safe_rm_program(std::string_view word);
// Any word shaped like safe-rm (the bare name, or any path ending in the shim's folders), for
// checks that must treat a would-be safe-rm run as a deletion.
bool names_safe_rm(std::string_view word);
// True when the command does nothing but run safe-rm (directly, as `dorv safe-rm`, through a
// `find -exec` or `xargs`). `parsed` is the caller's bash analysis of the command, if it has one.
bool is_safe_rm_only_command(std::string_view command,
                             const shell_ast::ParsedShellCommand* parsed = nullptr);

// The tool call as the guard reads it.
struct SettingsWriteCall {
  std::string tool_name;
  const nlohmann::ordered_json* tool_input = nullptr;
  std::string command;
  std::string cwd;
  bool shell_tool = false;  // the tool runs shell commands
  ShellDialect dialect = ShellDialect::Bash;
  const block_bad_cmd::CommandAnalyses* analyses = nullptr;  // the event's, when it has them
};
// The guard: none, or the refusal. Runs before the dispatcher's global switches.
std::optional<std::string> check_settings_write(const SettingsWriteCall& call,
                                                const std::optional<std::filesystem::path>& home);
// The same over the hook's tool call, with its shell dialect; the home from main::home_dir.
std::optional<std::string> check_settings_write(
    const block_bad_cmd::HookToolCall& call, ShellDialect dialect,
    const block_bad_cmd::CommandAnalyses* analyses = nullptr);
std::optional<std::string> check_shell_settings_write(
    std::string_view command, ShellDialect dialect, std::string_view cwd,
    const std::optional<std::filesystem::path>& home,
    const block_bad_cmd::CommandAnalyses* analyses = nullptr);

bool is_harmless_command(const ShellCommand& cmd);
bool command_program_in(const ShellCommand& cmd, std::span<const std::string_view> programs);
bool less_writes_log_file(const ShellCommand& cmd);
bool glob_match_path(std::string_view pattern, std::string_view text);
std::optional<std::vector<std::string>> expand_braces(std::string_view word);
std::optional<std::pair<std::size_t, std::size_t>> find_unique_span(std::string_view text,
                                                                    std::string_view needle);
std::string screen_text_of(std::string_view text);
std::string path_key_chars(const std::filesystem::path& path);
std::optional<std::string> file_sha256(const std::filesystem::path& path);
std::optional<std::filesystem::path> locate_on_path(std::string_view name);
// True when both paths are the same program file: one canonical path, or equal size and SHA-256.
bool same_program_file(const std::filesystem::path& a, const std::filesystem::path& b);
// The running executable, when it can be determined.
std::optional<std::filesystem::path> current_executable();

}  // namespace dorv::block_bad_cmd_rm_override
