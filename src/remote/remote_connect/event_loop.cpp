#include "remote/remote_connect/event_loop.hpp"

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/version.hpp"
#include "entry/multicall/remote_assist.hpp"
#include "remote/remote_connect/open_address.hpp"
#include "remote/remote_connect/reconnect.hpp"

namespace dorv::remote_connect {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string& service() {
  static const std::string s(multicall::kRemoteServiceHost);
  return s;
}

std::string type_of(const nlohmann::json& event) {
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string type_of(const nlohmann::ordered_json& event) {
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool sudo_awaiting_input(const SudoBlock& b) {
  return b.state == SudoState::awaiting_consent || b.state == SudoState::awaiting_password;
}

bool is_lost(const common::Error& e) {
  return e.message() == kLost;
}

// Terminal output for the local console, unless the writer already lags by 2 MiB.
void mirror_frame(RemoteLoopState& s, const Message& frame) {
  if (frame.data.size() <= 1) return;
  const std::uint64_t n = frame.data.size() - 1;
  if (s.counters->queued.load() + n <= kMaxShownBytes) {
    s.counters->queued.fetch_add(n);
    s.console.send(mirror::Output{frame.data.substr(1)});
  } else {
    s.counters->dropped.fetch_add(n);
  }
}

std::optional<ConsoleSize> drain_sizes(RemoteLoopState& s) {
  if (!s.sizes) return std::nullopt;
  std::optional<ConsoleSize> last;
  for (;;) {
    bool timed_out = false;
    auto size = s.sizes->recv_for(Clock::duration::zero(), timed_out);
    if (!size) break;
    last = ConsoleSize{size->rows, size->cols};
  }
  return last;
}

// Steps 4 to 7 of a round: local input, console size, the sudo leader.
std::vector<nlohmann::ordered_json> local_events(LoopInputs& inputs, RemoteLoopState& s) {
  std::vector<nlohmann::ordered_json> due;
  if (auto e = handle_local_input(inputs, s)) due.push_back(std::move(*e));
  if (s.interactive && !sudo_awaiting_input(s.sudo) && !s.control_prompt && inputs.input) {
    for (;;) {
      bool timed_out = false;
      if (!inputs.input->recv_for(Clock::duration::zero(), timed_out)) break;
    }
  }
  if (auto size = drain_sizes(s)) {
    const bool changed = !s.console_size || *s.console_size != *size;
    s.console_size = *size;
    if (s.client_sizes_terminal && changed && terminal::resize(s.terminal, size->rows, size->cols))
      if (auto e = terminal::size_event(s.terminal)) due.push_back(std::move(*e));
  }
  LoopConsole console(s);
  if (auto e = poll_sudo_leader(s.sudo, console)) due.push_back(std::move(*e));
  return due;
}

std::optional<nlohmann::ordered_json> restore_nudged_size(RemoteLoopState& s) {
  if (!s.restore_at || Clock::now() < *s.restore_at) return std::nullopt;
  s.restore_at.reset();
  if (!s.terminal.present() || s.terminal.rows != s.nudged_size.rows ||
      s.terminal.cols != s.nudged_size.cols)
    return std::nullopt;
  ConsoleSize to = s.client_sizes_terminal && s.console_size ? *s.console_size : s.restore_size;
  if (terminal::resize(s.terminal, to.rows, to.cols) && s.client_sizes_terminal)
    return terminal::size_event(s.terminal);
  return std::nullopt;
}

// The queued frames, gap first; a frame leaves the queue only once it was sent.
common::Result<bool> flush_pending_output(RemoteLoopState& s, RemoteConnection& c) {
  auto& p = s.pending_output;
  bool sent = false;
  if (c.needs_flush) return false;
  if (p.dropped_bytes != 0) {
    DORV_TRY(send_event(c, p.gap_event()));
    p.dropped_bytes = 0;
    sent = true;
  }
  while (!p.frames.empty()) {
    if (!transport::send(c, p.frames.front())) return common::fail(std::string(kLost));
    const auto& f = p.frames.front();
    if (f.kind == Message::Kind::binary && !f.data.empty())
      p.queued_bytes -= std::min<std::uint64_t>(p.queued_bytes, f.data.size() - 1);
    p.frames.pop_front();
    sent = true;
  }
  if (p.empty()) p.snapshot.reset();
  return sent;
}

common::Result<void> apply_resume(RemoteLoopState& s, RemoteConnection& c,
                                  const nlohmann::json& resume) {
  DORV_TRY(reconcile_control(s, c, resume));
  nlohmann::ordered_json r;
  r["type"] = "resume";
  std::optional<nlohmann::ordered_json> pty;
  if (s.control_granted) {
    pty = terminal::description(s.terminal);
    if (!pty && s.pending_output.snapshot) pty = *s.pending_output.snapshot;
  }
  r["pty"] = pty ? *pty : nlohmann::ordered_json(nullptr);
  DORV_TRY(send_event(c, r));
  DORV_TRY(pty_size_if_client_sized(s, c));
  LoopConsole console(s);
  Event stashed = s.stashed_sudo_state ? Event(std::move(*s.stashed_sudo_state)) : std::nullopt;
  auto reconciled = reconcile_sudo(s.sudo, stashed, resume);
  s.stashed_sudo_state = std::move(stashed);
  if (reconciled) DORV_TRY(send_event(c, *reconciled));
  if (s.control_granted) {
    if (!flush_pending_output(s, c)) return common::fail(std::string(kLost));
  } else {
    s.pending_output.clear();
  }
  s.console.send(mirror::ClearStatus{"Reconnected."});
  if (s.stdout_is_terminal && s.terminal.present() && s.terminal.rows >= 2) {
    const ConsoleSize was{s.terminal.rows, s.terminal.cols};
    if (terminal::resize(s.terminal, static_cast<std::uint16_t>(was.rows - 1), was.cols)) {
      s.restore_at = Clock::now() + 200ms;
      s.nudged_size = ConsoleSize{s.terminal.rows, s.terminal.cols};
      s.restore_size = was;
    }
  }
  return {};
}

// Sends the events a round produced; a sudo state that could not go out waits for the resume.
bool send_due(RemoteLoopState& s, RemoteConnection& c, std::vector<nlohmann::ordered_json>& due) {
  for (auto& e : due) {
    if (!send_event(c, e)) {
      if (type_of(e) == "sudo_state") s.stashed_sudo_state = std::move(e);
      return false;
    }
  }
  return true;
}

std::optional<LoopOutcome> split(const common::Error& e) {
  if (is_lost(e)) return Lost{};
  return LoopOutcome(e);
}

std::optional<LoopOutcome> handle_hello(RemoteLoopState& s, RemoteConnection& c,
                                        const nlohmann::json& event) {
  auto member = [&](const char* k) -> const nlohmann::json* {
    auto it = event.find(k);
    return it == event.end() ? nullptr : &*it;
  };
  const auto* sizing = member("pty_sizing");
  s.client_sizes_terminal = sizing && sizing->is_string() && *sizing == "client";
  const auto* state = member("state");
  const std::string st = state && state->is_string() ? state->get<std::string>() : "";
  s.accepted = st == "connected" || st == "accepted";
  const auto* resume = member("resume");
  s.resume_supported = resume && resume->is_object();
  if (!send_event(c, caps_event())) return Lost{};
  if (s.proxy_context) {
    RemoteProxyContext context = std::move(*s.proxy_context);
    s.proxy_context.reset();
    auto started = bridge::start_model_bridge(event, context);
    if (auto* e = std::get_if<common::Error>(&started)) return LoopOutcome(std::move(*e));
    if (auto* b = std::get_if<std::unique_ptr<bridge::ModelBridge>>(&started)) {
      s.proxy_bridge = std::move(*b);
      if (auto r = terminal::prepare_agent_environment(s.terminal, std::move(context)); !r)
        return LoopOutcome(r.error());
    }
  }
  if (auto text = close_reason_message(st)) {
    reset_control(s);
    print_notice(s, *text);
    return Exit{0};
  }
  if (s.resuming) {
    s.resuming = false;
    if (auto r = apply_resume(s, c, resume ? *resume : nlohmann::json(nullptr)); !r)
      return split(r.error());
  }
  return std::nullopt;
}

std::optional<LoopOutcome> handle_text(LoopInputs&, RemoteLoopState& s, RemoteConnection& c,
                                       const std::string& text) {
  auto event = nlohmann::json::parse(text, nullptr, false);
  if (event.is_discarded()) return LoopOutcome(common::Error{"invalid remote event"});
  const std::string type = event.is_object() ? type_of(event) : std::string();
  LoopConsole console(s);
  auto send_sudo = [&](Event e) -> std::optional<LoopOutcome> {
    if (!e) return std::nullopt;
    if (!send_event(c, *e)) {
      s.stashed_sudo_state = std::move(e);
      return Lost{};
    }
    return std::nullopt;
  };
  if (type == "server_restart") return Lost{true};
  if (type == "sudo_drop") return send_sudo(handle_sudo_drop(s.sudo, console));
  if (type == "sudo_request")
    return send_sudo(
        handle_sudo_request(s.sudo, event, s.terminal.present(), s.control_granted, console));
  if (event.is_object()) {
    auto handled = handle_terminal_event(s, event, c);
    if (!handled) return split(handled.error());
    if (*handled) return std::nullopt;
  }
  if (type == "hello") return handle_hello(s, c, event);
  if (type == "state") {
    auto it = event.find("state");
    const std::string st = it != event.end() && it->is_string() ? it->get<std::string>() : "";
    if (st == "accepted") {
      s.accepted = true;
      print_notice(s, "Operator accepted the connection.");
    } else if (auto text = close_reason_message(st)) {
      reset_control(s);
      print_notice(s, *text);
      return Exit{0};
    }
    return std::nullopt;
  }
  if (type == "denied" || type == "disconnect") {
    reset_control(s);
    print_notice(s, *close_reason_message(type));
    return Exit{0};
  }
  if (type == "message") {
    auto it = event.find("body");
    if (it != event.end() && it->is_string())
      print_notice(s, "\nOperator: " + it->get<std::string>());
    return std::nullopt;
  }
  if (type == "proxy_ended") {
    print_notice(s, service() + " disconnected remote AI inference.");
    return std::nullopt;
  }
  if (type == "key_request") {
    std::fputs("Remote key storage is unavailable in this client.\n", stderr);
    nlohmann::ordered_json r;
    r["type"] = "key_supplied";
    auto it = event.find("request_id");
    r["request_id"] = it != event.end() ? nlohmann::ordered_json(*it) : nullptr;
    r["stored"] = false;
    if (!send_event(c, r)) return Lost{};
    return std::nullopt;
  }
  if (type == "open_url") {
    open_url(event, s.control_granted && s.accepted, open_in_browser,
             [&](const std::string& line) { print_notice(s, line); });
    return std::nullopt;
  }
  if (type == "control_request") {
    handle_control_request(s, event);
    return std::nullopt;
  }
  if (type == "control_granted") {
    handle_control_granted(s, event);
    return std::nullopt;
  }
  if (type == "control_revoked") {
    if (auto r = handle_control_revoked(s, c); !r) return split(r.error());
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<LoopOutcome> dispatch(LoopInputs& inputs, RemoteLoopState& s, RemoteConnection& c,
                                    Message m) {
  switch (m.kind) {
    case Message::Kind::close: {
      const auto code = m.close_code.value_or(0);
      std::optional<std::string> text;
      if (code == 1008 || code == 1009) text = "remote connection closed";
      if (code == 4400)
        text = "an encrypted frame from " + service() +
               " failed authentication; the session "
               "has ended";
      if (code == 4409) text = "This session was resumed from another connection.";
      if (!text) return Lost{};
      reset_control(s);
      return LoopOutcome(common::Error{*text});
    }
    case Message::Kind::binary: {
      if (m.data.empty()) return std::nullopt;
      const auto channel = static_cast<std::uint8_t>(m.data[0]);
      if (channel == 2) {
        if (!s.proxy_bridge) return std::nullopt;
        if (auto r = bridge::route_proxy_frame(s.proxy_bridge->table(), m.data); !r)
          return LoopOutcome(r.error());
        return std::nullopt;
      }
      if (channel != 1 || !s.control_granted) return std::nullopt;
      const std::size_t n = m.data.size() - 1;
      if (n > kMaxInputFrame) return LoopOutcome(common::Error{"oversized remote terminal input"});
      if (!s.terminal.present() || !s.terminal.input) return std::nullopt;
      if (s.terminal.queued_input->load() + n > kMaxQueuedInput) {
        if (!s.input_dropped_reported) {
          s.input_dropped_reported = true;
          nlohmann::ordered_json e;
          e["type"] = "pty_error";
          e["pty_id"] = s.terminal.pty_id ? nlohmann::ordered_json(*s.terminal.pty_id)
                                          : nlohmann::ordered_json(nullptr);
          e["code"] = "input_dropped";
          if (!send_event(c, e)) return Lost{};
        }
        return std::nullopt;
      }
      s.terminal.queued_input->fetch_add(n);
      s.terminal.input->send(m.data.substr(1));
      s.input_dropped_reported = false;
      return std::nullopt;
    }
    case Message::Kind::text:
      return handle_text(inputs, s, c, m.data);
    default:
      return std::nullopt;
  }
}

}  // namespace

void PendingOutput::push(Message frame) {
  if (frame.kind == Message::Kind::binary && !frame.data.empty())
    queued_bytes += frame.data.size() - 1;
  frames.push_back(std::move(frame));
  while (queued_bytes > kMaxPendingBytes) {
    auto it = std::find_if(frames.begin(), frames.end(),
                           [](const Message& f) { return f.kind == Message::Kind::binary; });
    if (it == frames.end()) break;
    const std::uint64_t n = it->data.empty() ? 0 : it->data.size() - 1;
    queued_bytes -= n;
    dropped_bytes += n;
    frames.erase(it);
  }
}

void PendingOutput::clear() {
  frames.clear();
  queued_bytes = 0;
  dropped_bytes = 0;
  snapshot.reset();
}

nlohmann::ordered_json PendingOutput::gap_event() const {
  nlohmann::ordered_json e;
  e["type"] = "pty_gap";
  nlohmann::ordered_json id = nullptr;
  if (snapshot && snapshot->contains("pty_id")) id = (*snapshot)["pty_id"];
  e["pty_id"] = id;
  e["bytes"] = dropped_bytes;
  return e;
}

common::Result<void> send_event(RemoteConnection& c, const nlohmann::ordered_json& event) {
  if (!transport::send(c, Message{Message::Kind::text, event.dump(), std::nullopt}))
    return common::fail(std::string(kLost));
  return {};
}

nlohmann::ordered_json caps_event() {
  nlohmann::ordered_json e;
  e["type"] = "caps";
  e["caps"] = {"pty", "resume"};
  e["client"] = "dorv/" + std::string(common::kVersion);
  return e;
}

void print_notice(RemoteLoopState& s, std::string text) {
  s.console.send(mirror::Notice{std::move(text)});
}

void sync_console(RemoteLoopState& s) {
  auto ack = std::make_shared<std::promise<void>>();
  auto done = ack->get_future();
  if (!s.console.send(mirror::Sync{ack})) return;
  (void)done.wait_for(250ms);
}

common::Result<bool> pump_proxy_frames(bridge::ModelBridge* bridge, RemoteConnection& c) {
  if (!bridge) return false;
  bool sent = false;
  for (int i = 0; i < 64 && !c.needs_flush; ++i) {
    auto frame = bridge->take_frame();
    if (!frame) break;
    if (!transport::send(c, Message{Message::Kind::binary, std::move(*frame), std::nullopt}))
      return common::fail(std::string(kLost));
    sent = true;
  }
  return sent;
}

common::Result<void> pty_size_if_client_sized(RemoteLoopState& s, RemoteConnection& c) {
  if (!s.console_size || !s.client_sizes_terminal) return {};
  if (auto e = terminal::size_event(s.terminal)) return send_event(c, *e);
  return {};
}

common::Result<bool> handle_terminal_event(RemoteLoopState& s, const nlohmann::json& event,
                                           RemoteConnection& c) {
  const std::string type = type_of(event);
  auto id_member = event.find("pty_id");
  const bool same_id = id_member != event.end() && id_member->is_string() && s.terminal.pty_id &&
                       id_member->get<std::string>() == *s.terminal.pty_id;
  if (type == "pty_resize") {
    if (!s.control_granted || !same_id) return false;
    if (s.console_size && s.client_sizes_terminal) {
      DORV_TRY(pty_size_if_client_sized(s, c));
    } else {
      (void)terminal::resize_from_event(s.terminal, event);
    }
    return true;
  }
  if (type == "pty_kill") {
    if (!same_id) return false;
    LoopConsole console(s);
    cancel_sudo(s.sudo, console);
    terminal::close(s.terminal);
    nlohmann::ordered_json e;
    e["type"] = "pty_exit";
    e["pty_id"] = *id_member;
    e["code"] = nullptr;
    e["signal"] = nullptr;
    DORV_TRY(send_event(c, e));
    return true;
  }
  if (type != "pty_open" || !s.control_granted) return false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> console;
  if (s.console_size) console = std::make_pair(s.console_size->rows, s.console_size->cols);
  const auto size = terminal::requested_size(event, console, s.client_sizes_terminal);
  nlohmann::ordered_json error;
  error["type"] = "pty_error";
  error["pty_id"] = id_member != event.end() ? nlohmann::ordered_json(*id_member)
                                             : nlohmann::ordered_json(nullptr);
  error["code"] = "spawn_failed";
  nlohmann::ordered_json reply = error;
  auto opened = [&] {
    if (auto o = terminal::opened_event(s.terminal)) reply = std::move(*o);
  };
  if (s.terminal.present()) {
    if (same_id) opened();
  } else if (id_member != event.end() && id_member->is_string() &&
             !id_member->get<std::string>().empty() &&
             id_member->get<std::string>().size() <= terminal::kMaxIdLength) {
    auto member = [&](const char* k) -> const nlohmann::json* {
      auto it = size.find(k);
      return it == size.end() ? nullptr : &*it;
    };
    if (terminal::start(s.terminal, id_member->get<std::string>(),
                        terminal::clamp_rows(member("rows")), terminal::clamp_cols(member("cols"))))
      opened();
  }
  DORV_TRY(send_event(c, reply));
  DORV_TRY(pty_size_if_client_sized(s, c));
  return true;
}

void LoopConsole::line(const std::string& text) {
  s_.console.send(mirror::Notice{text});
}
void LoopConsole::prompt(const std::string& text) {
  s_.console.send(mirror::Text{text + " "});
}
void LoopConsole::hold_output(bool hold) {
  s_.console.send(mirror::Hold{hold});
}
void LoopConsole::input_ended(bool ended) {
  s_.console.send(mirror::AtLineStart{ended});
}
bool LoopConsole::open_hidden_prompt(std::uint8_t) {
  // No sudo leader is built here, so no password is ever asked for.
  return false;
}

LoopOutcome serve_connection(LoopInputs& inputs, RemoteLoopState& s, RemoteConnection& c) {
  auto last_ping = Clock::now();
  auto last_rx = last_ping;
  auto idle = 1ms;
  for (;;) {
    if (inputs.cancel && inputs.cancel->load()) return Exit{130};
    if (!transport::flush_pending(c)) return Lost{};
    bool busy = false;
    std::vector<nlohmann::ordered_json> due;
    if (auto e = restore_nudged_size(s)) due.push_back(std::move(*e));
    for (auto& e : local_events(inputs, s)) due.push_back(std::move(e));
    if (!due.empty()) busy = true;
    if (!send_due(s, c, due)) return Lost{};
    if (!s.resuming) {
      auto flushed = flush_pending_output(s, c);
      if (!flushed) return Lost{};
      busy = busy || *flushed;
      if (s.pending_output.empty()) {
        for (int i = 0; i < 128 && !c.needs_flush; ++i) {
          auto frame = terminal::poll_output(s.terminal);
          if (!frame) break;
          busy = true;
          if (frame->kind == Message::Kind::binary)
            mirror_frame(s, *frame);
          else
            sync_console(s);
          if (!transport::send(c, *frame)) {
            s.pending_output.push(std::move(*frame));
            return Lost{};
          }
        }
      }
    }
    if (!c.needs_flush) {
      auto pumped = pump_proxy_frames(s.proxy_bridge.get(), c);
      if (!pumped) return Lost{};
      busy = busy || *pumped;
    }
    const auto now = Clock::now();
    if (now - last_ping >= 10s) {
      last_ping = now;
      nlohmann::ordered_json ping;
      ping["type"] = "ping";
      if (!send_event(c, ping)) return Lost{};
    }
    if (now - last_rx >= 35s) return Lost{};
    auto r = transport::receive(c);
    if (!r) return Lost{};
    if (*r) {
      last_rx = Clock::now();
      busy = true;
      if (auto out = dispatch(inputs, s, c, std::move(**r))) return std::move(*out);
    }
    if (busy) {
      idle = 1ms;
    } else {
      std::this_thread::sleep_for(idle);
      idle = std::min(idle * 2, std::chrono::milliseconds(20));
    }
  }
}

common::Result<int> run_event_loop(LoopInputs& inputs, RemoteLoopState& s,
                                   std::unique_ptr<RemoteConnection> connection) {
  for (;;) {
    auto outcome = serve_connection(inputs, s, *connection);
    if (auto* e = std::get_if<Exit>(&outcome)) {
      transport::close_with_budget(*connection, 1000, "", 2s);
      return e->code;
    }
    if (auto* f = std::get_if<common::Error>(&outcome)) {
      transport::close_with_budget(*connection, 1000, "", 2s);
      return std::unexpected(std::move(*f));
    }
    const bool after_restart = std::get<Lost>(outcome).after_restart;
    if (!s.resume_supported) return common::fail(std::string(kLost));
    s.console.send(
        mirror::Status{"Connection to " + service() + " lost; reconnecting\u2026 (Ctrl+C to end)"});
    if (!s.pending_output.snapshot) s.pending_output.snapshot = terminal::description(s.terminal);
    if (s.proxy_bridge) bridge::abort_pending(*s.proxy_bridge);
    s.resuming = true;
    auto reconnect = start_reconnect(inputs.session, after_restart);
    for (;;) {
      if (inputs.cancel && inputs.cancel->load()) return 130;
      for (auto& e : local_events(inputs, s))
        if (type_of(e) == "sudo_state") s.stashed_sudo_state = std::move(e);
      (void)restore_nudged_size(s);
      bool output = false;
      for (int i = 0; i < 128; ++i) {
        auto frame = terminal::poll_output(s.terminal);
        if (!frame) break;
        output = true;
        if (frame->kind == Message::Kind::binary)
          mirror_frame(s, *frame);
        else
          sync_console(s);
        if (s.control_granted) s.pending_output.push(std::move(*frame));
      }
      auto progress = poll_reconnect(*reconnect);
      if (auto* r = std::get_if<Reconnected>(&progress)) {
        connection = std::move(r->connection);
        break;
      }
      if (auto* e = std::get_if<transport::Ended>(&progress)) {
        reset_control(s);
        print_notice(s, e->message);
        return 0;
      }
      if (std::holds_alternative<Expired>(progress))
        return common::fail("could not reconnect to " + service() +
                            " in time; the session has ended. Run `dorv remote connect " +
                            service() + "` again.");
      if (auto* f = std::get_if<Failed>(&progress)) {
        reset_control(s);
        return common::fail(f->message);
      }
      if (!output) std::this_thread::sleep_for(5ms);
    }
  }
}

}  // namespace dorv::remote_connect
