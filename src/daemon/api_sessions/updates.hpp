#pragma once
// The changes of a stored API session, each one locked read-modify-write of its record, and the
// recovery pass of daemon start-up for sessions that were mid-turn when the last daemon stopped.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/api_sessions/store.hpp"

namespace dorv::daemon::api_sessions {

// The frame every update shares: id rule, lock, load, change, stamp updated_at_ms, save, unlock.
// `change` returning an error skips the save.
StoreResult<void> update_record(const Store& store, std::string_view id,
                                const std::function<StoreResult<void>(SessionRecord&)>& change);

struct BeginStarted {
  TurnRecord turn;
};
struct BeginReplayed {
  std::string turn_id;
};
struct BeginBusy {};
struct BeginSealed {};
using BeginTurnOutcome = std::variant<BeginStarted, BeginReplayed, BeginBusy, BeginSealed>;

StoreResult<BeginTurnOutcome> begin_turn(const Store& store, std::string_view id,
                                         const std::string& turn_id,
                                         const std::optional<std::string>& key,
                                         const std::string& fingerprint);
StoreResult<void> record_turn_root_identity(const Store& store, std::string_view id,
                                            std::string_view turn_id,
                                            const wire::ProcessIdentity& identity);
StoreResult<void> mark_session_interrupting(const Store& store, std::string_view id,
                                            std::string_view turn_id);
StoreResult<SessionRecord> update_turn_state_locked(const Store& store, std::string_view id,
                                                    std::string_view turn_id, TurnState state,
                                                    const std::optional<std::string>& disposition);
StoreResult<std::optional<TurnRecord>> mark_terminal_kill_pending(const Store& store,
                                                                  std::string_view id);
StoreResult<SessionRecord> record_terminal_kill(const Store& store, std::string_view id,
                                                std::string_view turn_id,
                                                const std::string& disposition);
StoreResult<bool> set_provider_session_id(const Store& store, std::string_view id,
                                          std::string_view turn_id, const std::string& provider_id);
StoreResult<SessionEvent> append_session_event(const Store& store, std::string_view id,
                                               const std::optional<std::string>& turn_id,
                                               const std::string& kind, const json& data);
// The ids of the sessions it marked failed.
StoreResult<std::vector<std::string>> recover_after_daemon_restart(const Store& store);

inline constexpr std::string_view kRestartError =
    "daemon restarted while a turn was active; provider process ownership was not recovered";

}  // namespace dorv::daemon::api_sessions
