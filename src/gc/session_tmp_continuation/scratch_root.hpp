#pragma once
// The per-user scratch root ~/.dorv/tmp that agents get as their temporary folder, the
// DORV_SESSION_TMP opt-out, the TMPDIR/TMP/TEMP overrides, and the report of scratch paths that
// another account owns ("session-tmp-foreign-owned.json") with the hint the gc command prints.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gc/session_tmp_continuation/work_state.hpp"

namespace dorv::gc::session_tmp_continuation {

inline constexpr std::string_view kForeignOwnedReport = "session-tmp-foreign-owned.json";

// <home>/.dorv/tmp; none without a home directory. Neither created nor checked.
std::optional<std::filesystem::path> session_tmp_root();
// The root after creating it with its parents; none when that fails.
std::optional<std::filesystem::path> ensure_session_tmp_root();
// DORV_SESSION_TMP trimmed and lower-cased is "0", "no", "off" or "false".
bool session_tmp_disabled_value(std::string_view value);
bool session_tmp_disabled();
// TMPDIR, TMP, TEMP, each the root; empty when turned off or the root cannot be made.
std::vector<std::pair<std::string, std::string>> session_tmp_env_overrides();

std::vector<std::filesystem::path> load_foreign_owned_report(const std::filesystem::path& dir);
common::Result<void, SweepError> write_foreign_owned_report(
    const std::filesystem::path& dir, const std::vector<std::filesystem::path>& paths);
std::vector<std::string> foreign_owned_hint_lines(const std::vector<std::filesystem::path>& paths);

}  // namespace dorv::gc::session_tmp_continuation
