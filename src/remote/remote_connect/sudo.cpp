#include "remote/remote_connect/sudo.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "remote/remote_connect/crypto_api.hpp"
#include "settings/preference/choice.hpp"

namespace dorv::remote_connect {

namespace {

const std::string op(kOperator);
const std::string kUnavailableText =
    "[dorv] sudo is not available here: this account has no sudo rights, there is no setuid "
    "sudo, or its sudo policy cannot be shared.";
const std::string kOffText = "Sudo for " + op + " is off.";
const std::string kExpiredText =
    "Sudo for " + op + " ended after 4 hours; it must be approved again.";

bool in_progress(SudoState s) {
  return s == SudoState::probing || s == SudoState::awaiting_consent ||
         s == SudoState::awaiting_password || s == SudoState::verifying;
}

Event active_event(const SudoBlock& b, const std::optional<std::string>& id) {
  return sudo_state_event(id, "active",
                          b.until ? std::optional<std::uint64_t>(b.until) : std::nullopt);
}

// Opens the hidden prompt for the next attempt, or ends the request where typing shows.
Event prompt_sudo_password(SudoBlock& b, SudoConsole& console) {
  if (b.attempt < UINT8_MAX) ++b.attempt;
  if (!console.open_hidden_prompt(b.attempt))
    return finish_sudo(b, "unavailable",
                       "[dorv] Cannot hide typing on this terminal; sudo was not enabled.",
                       console);
  b.state = SudoState::awaiting_password;
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json sudo_state_event(const std::optional<std::string>& request_id,
                                        std::string_view state,
                                        std::optional<std::uint64_t> until) {
  nlohmann::ordered_json j;
  j["type"] = "sudo_state";
  j["state"] = std::string(state);
  if (request_id) j["request_id"] = *request_id;
  if (until && state == "active") j["until"] = *until;
  return j;
}

std::string with_yes_no_hint(std::string_view question, bool default_yes) {
  return std::string(question) + (default_yes ? " [Y/n]" : " [y/N]");
}

Event finish_sudo(SudoBlock& b, std::string_view reason, const std::string& text,
                  SudoConsole& console) {
  console.hold_output(false);
  console.line(text);
  b.state = SudoState::idle;
  auto e = sudo_state_event(b.request_id, reason, std::nullopt);
  b.request_id.reset();
  return e;
}

Event handle_sudo_request(SudoBlock& b, const nlohmann::json& event, bool terminal_present,
                          bool control_granted, SudoConsole& console) {
  std::optional<std::string> id;
  if (auto it = event.find("request_id"); it != event.end() && it->is_string())
    id = it->get<std::string>();
  if (b.state == SudoState::active) return active_event(b, id);
  if (b.state != SudoState::idle) return std::nullopt;
  if (terminal_present && control_granted && b.leader && b.leader->write_all("probe\n")) {
    b.request_id = id;
    b.attempt = 0;
    b.state = SudoState::probing;
    console.hold_output(true);
    return sudo_state_event(id, "prompting", std::nullopt);
  }
  return sudo_state_event(id, "unavailable", std::nullopt);
}

Event handle_sudo_drop(SudoBlock& b, SudoConsole& console) {
  if (b.leader && b.leader->write_all("drop\n")) {
    if (b.state == SudoState::awaiting_consent || b.state == SudoState::awaiting_password)
      console.input_ended(false);
    b.state = SudoState::dropping;
    return std::nullopt;
  }
  return finish_sudo(b, "dropped", kOffText, console);
}

Event poll_sudo_leader(SudoBlock& b, SudoConsole& console) {
  if (!b.leader) return std::nullopt;
  auto ev = b.leader->poll();
  if (!ev) return std::nullopt;
  using K = LeaderEvent::Kind;
  if (ev->kind == K::off) return finish_sudo(b, "dropped", kOffText, console);
  if (ev->kind == K::closed) {
    b.leader.reset();
    if (b.state == SudoState::idle) return std::nullopt;
    return finish_sudo(b, "dropped", kOffText, console);
  }
  if (b.state == SudoState::dropping) return std::nullopt;
  if (ev->kind == K::unavailable) return finish_sudo(b, "unavailable", kUnavailableText, console);
  if (ev->kind == K::expired) return finish_sudo(b, "expired", kExpiredText, console);
  if (b.state == SudoState::probing) {
    if (ev->kind == K::ask_consent) {
      console.line(op + " is asking for administrator (sudo) access for up to 4 hours.");
      console.line("Changes made as root stay after sudo ends.");
      console.prompt(with_yes_no_hint("Allow sudo for " + op + "?", false));
      b.state = SudoState::awaiting_consent;
    } else if (ev->kind == K::passwordless) {
      console.hold_output(false);
      console.line("[dorv] " + op + ": can already use sudo on this computer without a password.");
      b.state = SudoState::active;
      b.until = 0;
      return active_event(b, b.request_id);
    }
    return std::nullopt;
  }
  if (b.state == SudoState::verifying) {
    if (ev->kind == K::accepted) {
      console.hold_output(false);
      console.line("Sudo is on for " + op +
                   " for up to 4 hours. Press Ctrl+C to end the session and sudo.");
      b.state = SudoState::active;
      b.until = ev->until;
      return active_event(b, b.request_id);
    }
    if (ev->kind == K::rejected) {
      if (b.attempt >= kSudoAttempts)
        return finish_sudo(b, "denied", "Sudo was not enabled: the password was not accepted.",
                           console);
      console.line("Sorry, that password was not accepted (" + std::to_string(b.attempt) +
                   " of 3).");
      return prompt_sudo_password(b, console);
    }
  }
  return std::nullopt;
}

Event handle_sudo_input(SudoBlock& b, std::string& chunk, SudoConsole& console) {
  Event out;
  if (b.state == SudoState::awaiting_consent) {
    console.input_ended(true);
    if (preference::parse_yes_no_answer(chunk, true))
      out = prompt_sudo_password(b, console);
    else
      out = finish_sudo(b, "denied", "Sudo declined.", console);
  } else if (b.state == SudoState::awaiting_password) {
    console.input_ended(true);
    std::string_view password = chunk;
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
      password.remove_suffix(1);
    if (password.empty()) {
      out = finish_sudo(b, "denied", "Sudo declined.", console);
    } else if (!b.leader) {
      out = finish_sudo(b, "unavailable", "[dorv] The shell has ended.", console);
    } else {
      std::string line = "validate\n";
      line.append(password);
      line.push_back('\n');
      const bool written = b.leader->write_all(line);
      crypto::wipe(line.data(), line.size());
      if (written)
        b.state = SudoState::verifying;
      else
        out = finish_sudo(b, "unavailable", "[dorv] The shell has ended.", console);
    }
  }
  crypto::wipe(chunk.data(), chunk.size());
  chunk.clear();
  return out;
}

void stop_sudo_leader(SudoBlock& b) {
  b.state = SudoState::idle;
  b.request_id.reset();
  auto leader = std::move(b.leader);
  if (!leader || !leader->write_all("drop\n")) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    auto ev = leader->poll();
    if (ev && ev->kind == LeaderEvent::Kind::closed) break;
    if (!ev) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void cancel_sudo(SudoBlock& b, SudoConsole& console) {
  const SudoState was = b.state;
  stop_sudo_leader(b);
  console.hold_output(false);
  if (was == SudoState::probing || was == SudoState::awaiting_consent ||
      was == SudoState::awaiting_password) {
    console.input_ended(false);
    console.line("Sudo request cancelled.");
  }
}

Event reconcile_sudo(SudoBlock& b, Event& stashed, const nlohmann::json& resume) {
  Event stash = std::move(stashed);
  stashed.reset();
  Event out;
  if (b.state == SudoState::active)
    out = active_event(b, b.request_id);
  else if (in_progress(b.state))
    out = sudo_state_event(b.request_id, "prompting", std::nullopt);
  else
    out = std::move(stash);
  if (!out && resume.is_object()) {
    auto it = resume.find("sudo");
    if (it != resume.end() && it->is_object()) {
      auto st = it->find("state");
      if (st != it->end() && st->is_string() && (*st == "active" || *st == "prompting")) {
        std::optional<std::string> id;
        if (auto r = it->find("request_id"); r != it->end() && r->is_string())
          id = r->get<std::string>();
        out = sudo_state_event(id, "dropped", std::nullopt);
      }
    }
  }
  return out;
}

}  // namespace dorv::remote_connect
