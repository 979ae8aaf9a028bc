#pragma once
// Small named values per agent session, kept in the daemon's memory and read and written by the
// session's own processes through the daemon's port.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace dorv::daemon::session_flags {

namespace req {
struct Get {
  std::string session_id, key;
};
struct Set {
  std::string session_id, key;
  nlohmann::ordered_json value;
};
struct LoopPlanMode {
  std::string session_id;
  nlohmann::ordered_json event;
};
}  // namespace req
using SessionFlagRequest = std::variant<req::Get, req::Set, req::LoopPlanMode>;

std::optional<SessionFlagRequest> parse_session_flag_request(std::string_view line);

struct SessionFlags {
  std::mutex mu;
  std::map<std::string, std::map<std::string, nlohmann::ordered_json>> table;
};

// The reply line, or nullopt when the request cannot be served in this build.
std::optional<std::string> handle_session_flag_request(SessionFlags& flags,
                                                       const SessionFlagRequest& request);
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
