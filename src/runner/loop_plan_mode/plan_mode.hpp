#pragma once
// Automatic plan mode stays off while a session runs scheduled work (a /loop prompt, recurring
// jobs from CronCreate, a self-paced ScheduleWakeup loop): the hook process derives scheduling
// events from hook payloads and records them in the daemon's session flag "loop_plan_mode"; the
// daemon applies them; EnterPlanMode is refused and a prompt in plan mode gets a way out.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::loop_plan_mode {

using Json = nlohmann::ordered_json;

struct State {
  bool pending = false;
  bool dynamic = false;
  std::set<std::string> jobs;  // ascending byte order
  bool active() const { return pending || dynamic || !jobs.empty(); }
  friend bool operator==(const State&, const State&) = default;
};

namespace event {
struct Prompt {
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct Created {
  std::string id;
  friend bool operator==(const Created&, const Created&) = default;
};
struct Deleted {
  std::string id;
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
struct Wakeup {
  bool alive = true;
  friend bool operator==(const Wakeup&, const Wakeup&) = default;
};
struct Inventory {
  std::set<std::string> ids;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
}  // namespace event
using LoopPlanModeEvent = std::variant<event::Prompt, event::Created, event::Deleted, event::Wakeup,
                                       event::Inventory, event::End>;

inline constexpr std::string_view kRefusal =
    "[loop-plan-mode] Automatic plan mode is disabled while /loop or scheduled work is active. "
    "Implement the authorized task directly; do not wait for plan approval. --allow-plan-mode "
    "explicitly restores it.";
inline constexpr std::string_view kContext =
    "Scheduled work must continue without plan approval. This session is already in plan mode: "
    "use ExitPlanMode to leave it, or ask the user to switch out with Shift+Tab if approval is "
    "required. dorv hooks cannot force a permission-mode change.";

Json state_to_json(const State& s);
std::optional<State> state_from_json(const Json& v);
Json event_to_json(const LoopPlanModeEvent& e);
std::optional<LoopPlanModeEvent> event_from_json(const Json& v);

// The value when it is a string of 1 to 128 ASCII letters, digits, '-' and '_'.
std::optional<std::string> scheduling_id(const Json& value);
std::optional<std::string> payload_permission_mode(const Json& payload);
// At most one scheduling event from one hook event.
std::optional<LoopPlanModeEvent> derive_event(std::string_view hook_event, const Json& payload);
// The daemon's transition: the new flag value, or nothing to remove the flag.
std::optional<Json> apply_event(const std::optional<Json>& current, const LoopPlanModeEvent& e);

// The daemon's session flags as the hook process reaches them: the entry builds the real calls
// from the daemon client and passes them down; a member left empty answers that the client is
// not available.
struct SessionFlagClient {
  std::function<common::Result<void>(const std::string& state_dir, const std::string& session_id,
                                     const Json& event)>
      send_event;
  std::function<common::Result<std::optional<Json>>(
      const std::string& state_dir, const std::string& session_id, const std::string& key)>
      get_flag;
  std::function<common::Result<void>(const std::string& state_dir, const std::string& session_id,
                                     const std::string& key, const Json& value)>
      set_flag;
};

// The scheduling state of the session, from the hook event's payload as the hook read it.
void observe_hook_event(std::string_view hook_event, const Json& payload,
                        const SessionFlagClient& flags);
std::optional<std::string> enter_plan_mode_block_reason(const std::string& session_id,
                                                        const SessionFlagClient& flags);
std::optional<std::string> plan_mode_block_reason(const std::string& state_dir,
                                                  const std::string& session_id, bool allowed,
                                                  const SessionFlagClient& flags);
void answer_plan_mode_prompt(std::string_view hook_event, const Json& payload,
                             const std::string& state_dir, const std::string& session_id,
                             const SessionFlagClient& flags);

}  // namespace dorv::loop_plan_mode
