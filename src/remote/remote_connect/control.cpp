// Remote control grants: the operator's request, the local yes/no in this terminal, the grant
// the service confirms, its revocation, and the reconciliation after a reconnection.
#include "remote/remote_connect/event_loop.hpp"

#include <nlohmann/json.hpp>
#include "remote/remote_connect/sudo.hpp"
#include "settings/preference/choice.hpp"

namespace dorv::remote_connect {

namespace {

const std::string op(kOperator);

std::optional<std::string> string_member(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void grant(RemoteLoopState& s, const std::string& id) {
  s.grant = id;
  s.awaited_grant.reset();
  s.last_answer.reset();
  s.control_granted = true;
  print_notice(s, "Remote control granted to " + op + ".");
}

}  // namespace

nlohmann::ordered_json control_response_event(const std::string& id, bool allow) {
  nlohmann::ordered_json e;
  e["type"] = "control_response";
  e["request_id"] = id;
  e["allow"] = allow;
  return e;
}

void prompt_control_request(RemoteLoopState& s, const std::string& id) {
  s.control_prompt = id;
  s.last_answer.reset();
  const std::string text = with_yes_no_hint("Allow Remote Control by " + op + "?", false);
  if (s.interactive)
    s.console.send(mirror::Text{text + " "});
  else
    print_notice(s, text);
}

Event handle_local_input(LoopInputs& inputs, RemoteLoopState& s) {
  if (!inputs.input) return std::nullopt;
  bool timed_out = false;
  auto chunk = inputs.input->recv_for(std::chrono::steady_clock::duration::zero(), timed_out);
  if (!chunk) return std::nullopt;
  if (s.sudo.state == SudoState::awaiting_consent || s.sudo.state == SudoState::awaiting_password) {
    LoopConsole console(s);
    return handle_sudo_input(s.sudo, *chunk, console);
  }
  if (!s.control_prompt) return std::nullopt;
  const std::string id = std::move(*s.control_prompt);
  s.control_prompt.reset();
  const bool allow = preference::parse_yes_no_answer(*chunk, true);
  s.console.send(mirror::AtLineStart{s.interactive});
  if (allow) {
    s.awaited_grant = id;
  } else {
    print_notice(s, "Remote control declined.");
    s.awaited_grant.reset();
  }
  s.last_answer = std::make_pair(id, allow);
  return control_response_event(id, allow);
}

void handle_control_request(RemoteLoopState& s, const nlohmann::json& event) {
  if (!s.accepted || s.control_prompt) return;
  if (auto id = string_member(event, "request_id")) prompt_control_request(s, *id);
}

void handle_control_granted(RemoteLoopState& s, const nlohmann::json& event) {
  auto id = string_member(event, "request_id");
  if (!s.awaited_grant || !id || *id != *s.awaited_grant) return;
  grant(s, *id);
}

common::Result<void> handle_control_revoked(RemoteLoopState& s, RemoteConnection& c) {
  LoopConsole console(s);
  cancel_sudo(s.sudo, console);
  auto exit = terminal::close_with_exit_event(s.terminal);
  reset_control(s);
  if (exit) return send_event(c, *exit);
  return {};
}

void reset_control(RemoteLoopState& s) {
  LoopConsole console(s);
  cancel_sudo(s.sudo, console);
  s.control_granted = false;
  s.grant.reset();
  s.control_prompt.reset();
  s.awaited_grant.reset();
  s.last_answer.reset();
  s.pending_output.clear();
  terminal::close(s.terminal);
  sync_console(s);
}

common::Result<void> reconcile_control(RemoteLoopState& s, RemoteConnection& c,
                                       const nlohmann::json& resume) {
  const std::string control = string_member(resume, "control").value_or("none");
  std::optional<std::string> grant_id;
  if (control == "granted") grant_id = string_member(resume, "grant_id");
  if (s.control_granted) {
    if (!grant_id || !s.grant || *grant_id != *s.grant) {
      reset_control(s);
      print_notice(s, "Remote control ended while the connection was down.");
    }
  } else if (grant_id && s.awaited_grant && *grant_id == *s.awaited_grant) {
    grant(s, *grant_id);
  }
  if (control == "granted" && !s.control_granted) {
    nlohmann::ordered_json e;
    e["type"] = "control_release";
    DORV_TRY(send_event(c, e));
  }
  auto request = string_member(resume, "control_request");
  if (control == "requested" && request) {
    if (s.last_answer && s.last_answer->first == *request)
      return send_event(c, control_response_event(*request, s.last_answer->second));
    if (!s.control_prompt || *s.control_prompt != *request) prompt_control_request(s, *request);
    return {};
  }
  s.awaited_grant.reset();
  s.last_answer.reset();
  if (s.control_prompt) {
    s.control_prompt.reset();
    s.console.send(mirror::AtLineStart{false});
    print_notice(s, "The operator withdrew the control request.");
  }
  return {};
}

}  // namespace dorv::remote_connect
