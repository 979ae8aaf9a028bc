#pragma once
// Small helpers of the worker and its neighbours: the attach line decoder, the checkout of a
// directory, extern folder entries, sibling checkouts and the free-model walk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "daemon/client/lines.hpp"

namespace dorv::daemon::worker {

// One attach line in either wire form, with the form it used.
common::Result<std::pair<wire::WorkerClientMessage, client::WireFormat>, wire::WireError>
decode_client_line(std::string_view line);

// The `.git` entry of the checkout that holds `path`, as display text; none outside one.
std::optional<std::string> repo_git_dir_text(std::string_view path);

// {"kind": "extern", "path": ...} per path, appended to `array`.
void extern_dir_entries(const std::vector<std::filesystem::path>& paths, nlohmann::json& array);

// Directories of `dir` (other than `leave_out`) named `name` or holding `.git`, in listing order.
std::vector<std::filesystem::path> sibling_checkout_dirs(const std::filesystem::path& dir,
                                                         const std::filesystem::path& leave_out,
                                                         std::string_view name);

struct FreeModelRow {
  std::string id;
  std::optional<double> prompt_price;
  std::optional<double> completion_price;
};
// The next ":free" model (past `skip_vendor`) whose catalog row charges nothing; `remaining`
// bounds the walk and is counted down once per call; `cursor` is where the walk resumes.
std::optional<std::string> next_free_model(const std::vector<std::string>& models,
                                           std::string_view skip_vendor,
                                           const std::vector<FreeModelRow>& rows,
                                           std::size_t& remaining, std::size_t& cursor);

}  // namespace dorv::daemon::worker
