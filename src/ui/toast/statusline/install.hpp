#pragma once
// Points a launch's agent settings at `dorv statusline`, chaining the status line the user
// already had. Only the launch-scoped document changes; the user's files are only read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/optional_json.hpp"

namespace dorv::toast::statusline {

using OrderedJson = nlohmann::ordered_json;

struct StatuslineInstallRequest {
  std::filesystem::path exe;
  std::filesystem::path state_dir;
  std::uint32_t session_pid = 0;
  std::filesystem::path project_dir;
  std::optional<std::filesystem::path> home_dir;
  // Whether the agent trusts the project: a status line from the project's committed
  // `.claude/settings.json` runs only then.
  bool project_trusted = false;
};

// Where the previous entry was found.
struct FoundStatusline {
  strict_json::OptionalJson value;  // always holds the entry
  bool from_project_commit = false;  // the project's committed settings.json
};

std::optional<OrderedJson> read_statusline_from_file(const std::filesystem::path& path);
std::optional<FoundStatusline> find_existing_statusline(
    const OrderedJson& doc, const std::filesystem::path& project_dir,
    const std::optional<std::filesystem::path>& home_dir);
std::optional<std::string> chainable_statusline_command(const std::optional<OrderedJson>& previous);
std::string path_to_arg_string(const std::filesystem::path& p, bool forward_slashes);
std::string base64url_unpadded(std::string_view bytes);
// None when a path holds a double quote, "$" or a backquote.
std::optional<std::string> statusline_command_line(const std::filesystem::path& exe,
                                                   std::uint32_t session_pid,
                                                   const std::filesystem::path& state_dir,
                                                   const std::optional<std::string>& chain,
                                                   bool forward_slashes);
OrderedJson build_statusline_entry(const std::optional<OrderedJson>& previous,
                                   const std::string& command_line);
// True when `doc` was changed.
bool install_statusline_command(const StatuslineInstallRequest& req, OrderedJson& doc);

}  // namespace dorv::toast::statusline
