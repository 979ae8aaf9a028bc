/*
 * Turns hook payloads into scheduling events, folds those events into a per-session state and uses
 * that state to refuse plan mode. In the hook process, observe_hook_event checks the session id,
 * gets an event from derive_event, sends it as JSON through the flag client and then lets
 * answer_plan_mode_prompt answer. On the daemon's side, event_from_json and apply_event turn the
 * old flag value and one event into the new value. plan_mode_block_reason reads that flag back, so
 * state_to_json and state_from_json must agree on its shape.
 */
#include "runner/loop_plan_mode/plan_mode.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"

namespace dorv::loop_plan_mode {

namespace {

// Gives null both for an absent key and for a value that is no object, so lookups into untrusted
// shapes need no check of their own. The pointer refers into `j` and lasts only as long as `j`
// stays alive and unchanged.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> str(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

const Json* pointer(const Json& j, std::string_view a, std::string_view b) {
  const Json* first = member(j, a);
  return first ? member(*first, b) : nullptr;
}

// Skips leading white space, then wants "/loop" as a whole word: "  /loop 5m" and a bare "/loop"
// match, "/loops" does not.
bool is_loop_prompt(std::string_view prompt) {
  std::size_t at = 0;
  while (std::size_t w = common::utf8::white_space_len(prompt, at)) at += w;
  prompt.remove_prefix(at);
  if (!prompt.starts_with("/loop")) return false;
  return prompt.size() == 5 || common::utf8::white_space_len(prompt, 5) > 0;
}

std::optional<std::string> state_dir_text() {
  auto dir = state_paths::state_dir();
  if (!dir) return std::nullopt;
  return dir->string();
}

}  // namespace

Json state_to_json(const State& s) {
  Json j = Json::object();
  j["pending"] = s.pending;
  j["dynamic"] = s.dynamic;
  // Set to an array before the loop so that an empty job set is written as [], which
  // state_from_json accepts; a null would make it reject the whole state.
  j["jobs"] = Json::array();
  for (const auto& id : s.jobs) j["jobs"].push_back(id);
  return j;
}

// All or nothing: one missing key, wrong type or job that is not a string rejects the value, while
// additional keys are ignored.
std::optional<State> state_from_json(const Json& v) {
  const Json* p = member(v, "pending");
  const Json* d = member(v, "dynamic");
  const Json* jobs = member(v, "jobs");
  if (!p || !p->is_boolean() || !d || !d->is_boolean() || !jobs || !jobs->is_array())
    return std::nullopt;
  State s{p->get<bool>(), d->get<bool>(), {}};
  for (const auto& id : *jobs) {
    if (!id.is_string()) return std::nullopt;
    s.jobs.insert(id.get<std::string>());
  }
  return s;
}

// Events without data become a bare string, the others an object with one key, such as
// {"Created":"a1"} or {"Wakeup":false}. event_from_json matches these same names, so a change here
// needs the same change there.
Json event_to_json(const LoopPlanModeEvent& e) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Prompt>) return "Prompt";
        if constexpr (std::is_same_v<T, event::End>) return "End";
        Json j = Json::object();
        if constexpr (std::is_same_v<T, event::Created>) j["Created"] = v.id;
        if constexpr (std::is_same_v<T, event::Deleted>) j["Deleted"] = v.id;
        if constexpr (std::is_same_v<T, event::Wakeup>) j["Wakeup"] = v.alive;
        if constexpr (std::is_same_v<T, event::Inventory>) {
          j["Inventory"] = Json::array();
          for (const auto& id : v.ids) j["Inventory"].push_back(id);
        }
        return j;
      },
      e);
}

std::optional<LoopPlanModeEvent> event_from_json(const Json& v) {
  if (v.is_string()) {
    if (v == "Prompt") return event::Prompt{};
    if (v == "End") return event::End{};
    return std::nullopt;
  }
  // Exactly one key is allowed, since that key names the event; two would leave the choice open.
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto& [name, payload] = *v.items().begin();
  if (name == "Created" && payload.is_string()) return event::Created{payload.get<std::string>()};
  if (name == "Deleted" && payload.is_string()) return event::Deleted{payload.get<std::string>()};
  if (name == "Wakeup" && payload.is_boolean()) return event::Wakeup{payload.get<bool>()};
  if (name == "Inventory" && payload.is_array()) {
    event::Inventory inv;
    for (const auto& id : payload) {
      if (!id.is_string()) return std::nullopt;
      inv.ids.insert(id.get<std::string>());
    }
    return inv;
  }
  return std::nullopt;
}

std::optional<std::string> scheduling_id(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 128) return std::nullopt;
  for (char c : s)
    if (!common::ascii::is_alnum(c) && c != '-' && c != '_') return std::nullopt;
  return s;
}

std::optional<std::string> payload_permission_mode(const Json& payload) {
  return str(member(payload, "permission_mode"));
}

std::optional<LoopPlanModeEvent> derive_event(std::string_view hook_event, const Json& payload) {
  if (hook_event == "Stop") {
    const Json* crons = member(payload, "session_crons");
    // Without a job list there is no event and the recorded state stays. An empty list is
    // different: it yields an empty Inventory, which clears the state.
    if (!crons || !crons->is_array()) return std::nullopt;
    event::Inventory inv;
    // Entries with no usable id are skipped one by one and do not spoil the rest of the inventory.
    for (const auto& el : *crons)
      if (const Json* id = member(el, "id"))
        if (auto ok = scheduling_id(*id)) inv.ids.insert(*ok);
    return inv;
  }
  if (hook_event == "SessionEnd") return event::End{};
  if (hook_event == "UserPromptSubmit") {
    if (is_loop_prompt(str(member(payload, "prompt")).value_or(""))) return event::Prompt{};
    return std::nullopt;
  }
  if (hook_event != "PostToolUse") return std::nullopt;
  const Json* response = member(payload, "tool_response");
  if (!response) return std::nullopt;
  // A tool call that reports an error scheduled or cancelled nothing, so it must not change the
  // state.
  if (const Json* err = member(*response, "is_error"); err && err->is_boolean() && err->get<bool>())
    return std::nullopt;
  const auto tool = str(member(payload, "tool_name"));
  if (!tool) return std::nullopt;
  if (*tool == "ScheduleWakeup") {
    // Only a literal true in `stop` ends the self-paced loop; an absent or non-boolean value
    // counts as alive.
    const Json* stop = pointer(payload, "tool_input", "stop");
    return event::Wakeup{!(stop && stop->is_boolean() && stop->get<bool>())};
  }
  if (*tool == "CronCreate") {
    const Json* id = member(*response, "id");
    // `jobId` is tried only when `id` is absent; an `id` that is present but fails scheduling_id
    // gives no event.
    if (!id) id = member(*response, "jobId");
    if (!id) return std::nullopt;
    if (auto ok = scheduling_id(*id)) return event::Created{*ok};
    return std::nullopt;
  }
  if (*tool == "CronDelete") {
    // For a deletion the id comes from the tool's input, whereas CronCreate's id is known only
    // from the response.
    const Json* id = pointer(payload, "tool_input", "id");
    if (!id) id = pointer(payload, "tool_input", "jobId");
    if (!id) return std::nullopt;
    if (auto ok = scheduling_id(*id)) return event::Deleted{*ok};
    return std::nullopt;
  }
  return std::nullopt;
}

// Starts from the stored state, or from an empty one when the flag is absent or unreadable. For
// example, Prompt sets pending; Created "a1" clears it and leaves jobs {a1}; Deleted "a1" then
// leaves an inactive state, which is still returned as a value. Only End returns nothing.
std::optional<Json> apply_event(const std::optional<Json>& current, const LoopPlanModeEvent& e) {
  if (std::holds_alternative<event::End>(e)) return std::nullopt;
  State s;
  if (current)
    if (auto read = state_from_json(*current)) s = std::move(*read);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Pending covers the gap between the /loop prompt and the first sign of what it scheduled;
        // each other event handled here clears it.
        if constexpr (std::is_same_v<T, event::Prompt>) s.pending = true;
        if constexpr (std::is_same_v<T, event::Created>) {
          s.pending = false;
          s.jobs.insert(v.id);
        }
        if constexpr (std::is_same_v<T, event::Deleted>) {
          s.pending = false;
          s.jobs.erase(v.id);
        }
        if constexpr (std::is_same_v<T, event::Wakeup>) {
          s.pending = false;
          s.dynamic = v.alive;
        }
        // The inventory replaces the job set instead of merging with it, so jobs whose deletion
        // was not observed drop out, and it also ends the dynamic state.
        if constexpr (std::is_same_v<T, event::Inventory>) {
          s.pending = false;
          s.dynamic = false;
          s.jobs = v.ids;
        }
      },
      e);
  return state_to_json(s);
}

// Refuses only when the flag was read, parses and is active. A bad session id, a missing client
// function, a failed call or an absent flag all give no reason, so plan mode is then not blocked.
std::optional<std::string> plan_mode_block_reason(const std::string& state_dir,
                                                  const std::string& session_id, bool allowed,
                                                  const SessionFlagClient& flags) {
  if (allowed || !scheduling_id(Json(session_id))) return std::nullopt;
  if (!flags.get_flag) return std::nullopt;
  auto flag = flags.get_flag(state_dir, session_id, "loop_plan_mode");
  // Two levels: the call itself may fail, or it may succeed and find no flag.
  if (!flag || !*flag) return std::nullopt;
  auto state = state_from_json(**flag);
  if (!state || !state->active()) return std::nullopt;
  return std::string(kRefusal);
}

std::optional<std::string> enter_plan_mode_block_reason(const std::string& session_id,
                                                        const SessionFlagClient& flags) {
  const bool allowed = common::env::get("DORV_ALLOW_PLAN_MODE") == "1";
  auto dir = state_dir_text();
  if (!dir) return std::nullopt;
  return plan_mode_block_reason(*dir, session_id, allowed, flags);
}

void answer_plan_mode_prompt(std::string_view hook_event, const Json& payload,
                             const std::string& state_dir, const std::string& session_id,
                             const SessionFlagClient& flags) {
  if (hook_event != "UserPromptSubmit" || payload_permission_mode(payload) != "plan") return;
  // Passing false for `allowed` is right here because observe_hook_event has already returned when
  // DORV_ALLOW_PLAN_MODE is "1".
  if (!plan_mode_block_reason(state_dir, session_id, false, flags)) return;
  Json inner = Json::object();
  inner["hookEventName"] = "UserPromptSubmit";
  inner["additionalContext"] = std::string(kContext);
  Json answer = Json::object();
  answer["hookSpecificOutput"] = std::move(inner);
  // The answer is a single line of JSON on standard output, which is why the diagnostics of
  // observe_hook_event go to stderr.
  const std::string line = answer.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void observe_hook_event(std::string_view hook_event, const Json& payload,
                        const SessionFlagClient& flags) {
  if (hook_event != "Stop" && hook_event != "SessionEnd" && hook_event != "PostToolUse" &&
      hook_event != "UserPromptSubmit")
    return;
  // Either override skips the recording as well as the answer, so the flag does not follow the
  // scheduling done under it.
  if (common::env::get("DORV_UNSAFE_MODE") == "1" ||
      common::env::get("DORV_ALLOW_PLAN_MODE") == "1")
    return;
  const Json* sid = member(payload, "session_id");
  if (!sid) return;
  const auto session_id = scheduling_id(*sid);
  if (!session_id) return;
  const auto event = derive_event(hook_event, payload);
  auto dir = state_dir_text();
  if (!dir) return;
  if (event) {
    // An empty send_event is turned into an ordinary error, because calling an empty std::function
    // would throw.
    common::Result<void> sent =
        flags.send_event ? flags.send_event(*dir, *session_id, event_to_json(*event))
                         : common::Result<void>(std::unexpected(
                               std::string("the daemon client is not available in this build")));
    if (!sent)
      std::fprintf(stderr, "[dorv loop] could not record scheduling state: %s\n",
                   sent.error().message().c_str());
  }
  // Runs after the send, so that a /loop prompt typed in plan mode can be judged with its own
  // pending state. It also runs when there was no event or the send failed, since an ordinary
  // prompt yields no event but may still need the answer.
  answer_plan_mode_prompt(hook_event, payload, *dir, *session_id, flags);
}

}  // namespace dorv::loop_plan_mode
