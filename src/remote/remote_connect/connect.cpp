#include "remote/remote_connect/connect.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/selector/selector.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/multicall/remote_assist.hpp"
#include "remote/remote_connect/command.hpp"
#include "remote/remote_connect/event_loop.hpp"

namespace dorv::remote_connect::connect {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using transport::Message;
namespace sub = platform::windows::subprocess;

const std::string& service() {
  static const std::string s(multicall::kRemoteServiceHost);
  return s;
}

constexpr const char* kLabels[2] = {"Allow Full Control", "Use Proxy"};

// The arrow-key chooser of an interactive terminal.
common::Result<int> choose_interactively() {
  const common::Error none{"no selection was made"};
  auto raw = selector::RawMode::enable(STDIN_FILENO);
  if (!raw) return std::unexpected(none);
  int row = 0;
  std::size_t drawn = 0;
  auto draw = [&]() -> bool {
    selector::ListView view;
    for (int i = 0; i < 2; ++i)
      view.entries.push_back(selector::ListEntry{
          .cursor = i == row, .marker = i == row ? "(*)" : "( )", .label = kLabels[i]});
    view.footer = {"", "Make your selection: "};
    std::string out = drawn ? selector::erase_previous(drawn) : std::string();
    if (!selector::write_all(STDOUT_FILENO, out)) return false;
    auto n = selector::write_rendered_list(STDOUT_FILENO, view, selector::terminal_rows(1),
                                           selector::terminal_columns(1));
    if (!n) return false;
    drawn = *n;
    return true;
  };
  if (!draw()) return std::unexpected(none);
  for (;;) {
    auto key = selector::read_key_event(STDIN_FILENO);
    if (!key) return std::unexpected(none);
    using K = selector::KeyKind;
    switch (key->kind) {
      case K::Interrupt:
        return std::unexpected(none);
      case K::Enter:
      case K::Space:
        (void)selector::write_all(STDOUT_FILENO, "\r\n");
        return row;
      case K::Up:
        row = 0;
        break;
      case K::Down:
        row = 1;
        break;
      case K::Char:
        if (key->ch == 'k') row = 0;
        if (key->ch == 'j') row = 1;
        if (key->ch == '1' || key->ch == '2') {
          (void)selector::write_all(STDOUT_FILENO, "\r\n");
          return static_cast<int>(key->ch - '1');
        }
        if (key->ch == 4) return std::unexpected(none);
        break;
      default:
        break;
    }
    if (!draw()) return std::unexpected(none);
  }
}

std::optional<std::string> read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.push_back(c);
    if (c == '\n') return line;
  }
}

int wait_agent_briefly(ProxySession& s) {
  auto code = sub::wait_captured_timeout(*s.agent, std::chrono::seconds(1));
  return code ? *code : 1;
}

// Resumes a lost connection when the service allowed it; otherwise ends the session.
std::optional<common::Result<int>> handle_connection_error(ProxySession& s,
                                                           const std::string& error) {
  if (s.resume_allowed && error == kLost) {
    if (s.model_bridge) bridge::abort_pending(*s.model_bridge);
    if (!s.agent)
      std::printf("Connection to %s lost; reconnecting\u2026 (Ctrl+C to end)\n", service().c_str());
    std::fflush(stdout);
    s.reconnect = start_reconnect(s.session, false);
    return std::nullopt;
  }
  s.model_bridge.reset();
  if (s.agent) return wait_agent_briefly(s);
  return common::Result<int>(common::fail(error));
}

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

common::Result<void> start_agent(ProxySession& s) {
  say("Proxy approved. Starting your agent; it will ask before running tools.");
  if (!prepare_remote_agent_config(s.credentials.path()))
    return common::fail(std::string("cannot prepare remote agent configuration"));
  auto exe = multicall::current_exe();
  if (!exe) return common::fail(std::string("cannot locate dorv"));
  EnvList inherited;
  for (auto& [k, v] : common::env::snapshot()) inherited.emplace_back(k, v);
  auto env = remote_agent_environment(s.context, inherited, s.credentials.path());
  auto child = sub::spawn_captured({exe->string(), "--claude", "--safe"}, std::nullopt,
                                   std::move(env), false, true);
  if (!child) return common::fail("cannot start your agent: " + child.error().message());
  s.agent = std::move(*child);
  return {};
}

}  // namespace

common::Result<int> parse_choice_line(std::optional<std::string_view> line) {
  if (!line) return common::fail(std::string("no selection was made"));
  const auto t = common::utf8::trim_white_space(*line);
  if (t.empty() || t == "1") return 0;
  if (t == "2") return 1;
  return common::fail(std::string("selection must be 1 or 2"));
}

nlohmann::ordered_json build_caps_event() {
  nlohmann::ordered_json e;
  e["type"] = "caps";
  e["caps"] = {"proxy", "resume"};
  e["client"] = "dorv/" + std::string(common::kVersion);
  return e;
}

std::optional<std::string> close_code_message(std::optional<std::uint16_t> code) {
  if (!code) return std::nullopt;
  if (*code == 1008 || *code == 1009) return "remote connection closed";
  if (*code == 4400)
    return "an encrypted frame from " + service() + " failed authentication; the session has ended";
  if (*code == 4409) return "This session was resumed from another connection.";
  return std::nullopt;
}

std::chrono::milliseconds next_idle_delay(ProxySession& s) {
  const auto d = s.idle;
  s.idle = std::min(s.idle * 2, std::chrono::milliseconds(20));
  return d;
}

common::Result<int> run_proxy_session(ProxySession& s, const std::atomic<bool>& cancel) {
  auto close = [&] { transport::close_with_budget(*s.connection, 1000, "", 2s); };
  for (;;) {
    if (s.agent) {
      auto exited = sub::try_wait_captured(*s.agent);
      if (exited && *exited) {
        close();
        return **exited;
      }
    }
    if (!s.agent && cancel.load()) {
      close();
      return 130;
    }
    if (s.reconnect) {
      auto progress = poll_reconnect(*s.reconnect);
      if (std::holds_alternative<Pending>(progress)) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      s.reconnect.reset();
      if (auto* r = std::get_if<Reconnected>(&progress)) {
        s.connection = std::move(r->connection);
        s.last_received = Clock::now();
        if (!s.agent) say("Reconnected.");
        if (!send_event(*s.connection, build_caps_event()))
          if (auto out = handle_connection_error(s, std::string(kLost))) return std::move(*out);
        continue;
      }
      if (s.agent) return wait_agent_briefly(s);
      if (auto* e = std::get_if<transport::Ended>(&progress)) {
        say(e->message);
        return 0;
      }
      if (std::holds_alternative<Expired>(progress))
        return common::fail("could not reconnect to " + service() +
                            " in time; the session has ended. Run `dorv remote connect " +
                            service() + "` again.");
      return common::fail(std::get<Failed>(progress).message);
    }
    const auto now = Clock::now();
    if (now - s.last_ping >= 10s) {
      s.last_ping = now;
      nlohmann::ordered_json ping;
      ping["type"] = "ping";
      if (!send_event(*s.connection, ping)) {
        if (auto out = handle_connection_error(s, std::string(kLost))) return std::move(*out);
        continue;
      }
    }
    std::optional<std::string> error;
    if (!s.connection->needs_flush) {
      auto pumped = pump_proxy_frames(s.model_bridge.get(), *s.connection);
      if (!pumped)
        error = std::string(kLost);
      else if (*pumped)
        s.idle = 1ms;
    }
    if (!error && now - s.last_received >= 35s) error = std::string(kLost);
    if (!error && !transport::flush_pending(*s.connection)) error = std::string(kLost);
    std::optional<Message> message;
    if (!error) {
      auto r = transport::receive(*s.connection);
      if (!r)
        error = std::string(kLost);
      else
        message = std::move(*r);
    }
    if (!error && !message) {
      std::this_thread::sleep_for(next_idle_delay(s));
      continue;
    }
    if (!error) {
      s.last_received = Clock::now();
      s.idle = 1ms;
      if (message->kind == Message::Kind::binary) {
        if (s.model_bridge && !message->data.empty() && message->data[0] == '\x02')
          if (auto r = bridge::route_proxy_frame(s.model_bridge->table(), message->data); !r)
            error = r.error().message();
      } else if (message->kind == Message::Kind::close) {
        auto text = close_code_message(message->close_code);
        error = text ? *text : std::string(kLost);
      } else if (message->kind == Message::Kind::text) {
        auto event = nlohmann::json::parse(message->data, nullptr, false);
        if (event.is_discarded()) {
          error = "invalid remote event";
        } else {
          std::string type, state;
          if (event.is_object()) {
            if (auto it = event.find("type"); it != event.end() && it->is_string())
              type = it->get<std::string>();
            if (auto it = event.find("state"); it != event.end() && it->is_string())
              state = it->get<std::string>();
          }
          if (type == "hello") {
            auto it = event.find("resume");
            s.resume_allowed = it != event.end() && it->is_object();
          }
          const bool no_agent = !s.agent;
          std::optional<std::string> bridge_error;
          if (no_agent && !s.model_bridge && type != "server_restart") {
            auto started = bridge::start_model_bridge(event, s.context);
            if (auto* e = std::get_if<common::Error>(&started))
              bridge_error = e->message();
            else if (auto* b = std::get_if<std::unique_ptr<bridge::ModelBridge>>(&started))
              s.model_bridge = std::move(*b);
          }
          if (bridge_error) {
            error = *bridge_error;
          } else if (type == "server_restart") {
            error = std::string(kLost);
          } else if ((type == "hello" || type == "state") && no_agent) {
            if (state == "ended" || state == "disconnect" || state == "denied") {
              say(*close_reason_message(state));
              return 0;
            }
            if (state == "expired") {
              say("This keyword expired. Run `dorv connect` again.");
              return 0;
            }
            if (state == "accepted" || state == "connected") {
              if (auto started = start_agent(s); !started) return std::unexpected(started.error());
            }
          } else if (type == "denied" && no_agent) {
            say("The operator denied this proxy request.");
            return 0;
          } else if (type == "disconnect" && no_agent) {
            say(*close_reason_message("disconnect"));
            return 0;
          } else if (type == "proxy_ended" && no_agent) {
            say("The operator ended the proxy.");
          } else if (type == "key_request") {
            nlohmann::ordered_json r;
            r["type"] = "key_supplied";
            auto it = event.find("request_id");
            r["request_id"] = it != event.end() ? nlohmann::ordered_json(*it) : nullptr;
            r["stored"] = false;
            if (!send_event(*s.connection, r)) error = std::string(kLost);
          }
        }
      }
    }
    if (error)
      if (auto out = handle_connection_error(s, *error)) return std::move(*out);
  }
}

int run_connect(std::string_view host, std::optional<std::string_view> model) {
  if (model) {
    std::fputs(
        "dorv connect: --model is reserved for future use and is disabled; the server chooses the "
        "proxied model\n",
        stderr);
    return 2;
  }
  auto report = [](const common::Error& e) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    return 1;
  };
  common::Result<int> choice = 0;
  if (transport::is_interactive()) {
    choice = choose_interactively();
  } else {
    std::fputs("1. (*) Allow Full Control\n2. ( ) Use Proxy\n\nMake your selection: ", stdout);
    std::fflush(stdout);
    auto line = read_line();
    choice = parse_choice_line(line ? std::optional<std::string_view>(*line) : std::nullopt);
  }
  if (!choice) return report(choice.error());
  if (*choice == 0) {
    auto r = transport::run_remote_connect(host, "full");
    return r ? *r : report(r.error());
  }
  auto run = [&]() -> common::Result<int> {
    auto origin = DORV_TRY(transport::parse_remote_origin(host));
    auto session = DORV_TRY(transport::create_remote_session(origin, "proxy"));
    if (session.session.mode != "proxy")
      return common::fail(
          std::string("this server cannot ask for proxy consent; nothing was enabled"));
    auto context = DORV_TRY(transport::validate_proxy_context(
        origin.text(), session.session.client_token, session.session.proxy_model));
    auto dir = vantor_api::platform::fs::temp_dir_in(vantor_api::platform::fs::system_temp_dir(),
                                                     "dorv-remote-auth-");
    if (!dir) return common::fail(std::string("cannot isolate remote agent credentials"));
    auto connection = transport::connect_within_startup_window(session);
    if (!connection) {
      if (auto state = transport::poll_remote_status(origin, session))
        if (auto text = close_reason_message(*state)) {
          say(*text);
          return 0;
        }
      return std::unexpected(connection.error());
    }
    std::printf(
        "Asking the operator to approve %s through OpenRouter.\n\n  Keyword: %s\n\nRead this "
        "keyword to the operator.\n\n",
        session.session.proxy_model.c_str(), session.session.keyword.c_str());
    if (std::fflush(stdout) != 0) return common::fail(std::string("cannot print remote keyword"));
    auto cancel = DORV_TRY(transport::install_remote_cancel_handler());
    const auto now = Clock::now();
    ProxySession s{.session = std::move(session),
                   .connection = std::move(*connection),
                   .context = std::move(context),
                   .credentials = std::move(*dir),
                   .last_ping = now,
                   .last_received = now};
    if (!send_event(*s.connection, build_caps_event())) return common::fail(std::string(kLost));
    return run_proxy_session(s, *cancel);
  };
  auto r = run();
  return r ? *r : report(r.error());
}

}  // namespace dorv::remote_connect::connect
