#pragma once
// Small named values per agent session, kept in the daemon's memory and read and written by the
// session's own processes through the daemon's port.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::daemon::session_flags {

namespace req {
struct Get {
  std::string session_id, key;
};
// A null value or event reads as none; none is written as null.
struct Set {
  std::string session_id, key;
  strict_json::OptionalJson value;
};
struct LoopPlanMode {
  std::string session_id;
  strict_json::OptionalJson event;
};
}  // namespace req
using SessionFlagRequest = std::variant<req::Get, req::Set, req::LoopPlanMode>;

std::optional<SessionFlagRequest> parse_session_flag_request(std::string_view line);

// Each session's flags by key; a flag set to null is kept as none.
struct SessionFlags {
  std::mutex mu;
  std::map<std::string, std::map<std::string, strict_json::OptionalJson>> table;
};

// The reply line, or nullopt when the request cannot be served in this build.
std::optional<std::string> handle_session_flag_request(SessionFlags& flags,
                                                       const SessionFlagRequest& request);
// The reply line refusing a request, with the reason the client reports.
std::string refused_reply_line(std::string_view error);
// The client side, as the hook process of a session calls it: one request line to the daemon
// named by daemon.json in `state`, one reply line.
common::Result<std::optional<nlohmann::ordered_json>> get_session_flag(
    const std::filesystem::path& state, const std::string& session_id, const std::string& key);
common::Result<void> set_session_flag(const std::filesystem::path& state,
                                      const std::string& session_id, const std::string& key,
                                      const nlohmann::ordered_json& value);
common::Result<void> send_loop_plan_mode_event(const std::filesystem::path& state,
                                               const std::string& session_id,
                                               const nlohmann::ordered_json& event);

// Drops the flags of a session that has ended.
void forget_session(SessionFlags& flags, const std::string& session_id);
std::vector<std::string> session_ids(SessionFlags& flags);

}  // namespace dorv::daemon::session_flags
