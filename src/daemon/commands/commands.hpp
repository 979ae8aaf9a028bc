#pragma once
// The session commands that read the state directory: list, kill and slay, logs, session show.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "daemon/api_sessions/store.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::commands {

// Durations of the tables: 59s, 1m, 2h5m.
std::string format_duration_ms(std::uint64_t ms);

int run_list_command(const std::filesystem::path& state, bool json,
                     const std::optional<std::string>& origin);
// The row of one API session: id, name, state, origin, backend, model, cwd, created_at_ms.
nlohmann::ordered_json api_session_json(const api_sessions::SessionRecord& r);
// The rows of the records of `origin` (all without one), in record order.
nlohmann::ordered_json api_sessions_json(const std::vector<api_sessions::SessionRecord>& records,
                                         const std::optional<std::string>& origin);
void print_api_session_table(const std::vector<api_sessions::SessionRecord>& records);
// (repeat jobs, plain sessions), each in the input order.
std::pair<std::vector<wire::SessionSnapshot>, std::vector<wire::SessionSnapshot>>
split_repeat_sessions(const std::vector<wire::SessionSnapshot>& live);
int run_session_show_command(const std::filesystem::path& state, const std::string& id, bool json);
int run_kill_command(const std::filesystem::path& state, const std::optional<std::string>& ref,
                     bool all);
int run_logs_command(const std::filesystem::path& state, const std::optional<std::string>& ref,
                     bool follow, std::optional<std::uint64_t> lines,
                     const std::atomic<bool>& interrupt);

std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder);
// The last `lines` lines of `text` (all of it without a count): exactly that many lines, the
// final line counted whether or not it ends with a line feed.
std::string_view log_tail(std::string_view text, std::optional<std::uint64_t> lines);
common::Result<std::uint64_t, common::IoError> print_log_tail(const std::filesystem::path& path,
                                                              std::optional<std::uint64_t> lines);
common::Result<std::pair<std::uint64_t, std::string>, common::IoError> read_log_from_offset(
    const std::filesystem::path& path, std::uint64_t offset);
std::optional<std::int32_t> session_exit_status(const std::filesystem::path& state,
                                                const std::string& id);

// The session inventory: orphaned tagged processes per owner, stale sessions, ownerless pids.
struct Census {
  std::map<std::string, std::uint64_t> orphans_by_session;
  std::vector<std::string> stale_sessions;
  std::vector<std::uint32_t> unregistered_children;
};
// Never fails: a source that cannot be read counts as empty. The API session records are the
// caller's, loaded once for the listing that needs them too.
Census collect_session_inventory(const std::filesystem::path& state,
                                 const std::vector<api_sessions::SessionRecord>& api = {});
std::string serialize_census(const Census& c);
// The census of the state directory's sessions (with its API session records, none when they
// cannot be listed), serialised: what `dorv doctor` reports.
std::string session_census_json(const std::filesystem::path& state);

}  // namespace dorv::daemon::commands
