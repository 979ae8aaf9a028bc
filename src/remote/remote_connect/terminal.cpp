#include "remote/remote_connect/terminal.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "shims/shim_main/session_env.hpp"

namespace dorv::remote_connect::terminal {

namespace {

using transport::Message;
namespace fs = vantor_api::platform::fs;

std::uint16_t clamp_value(const nlohmann::json* v, std::uint16_t fallback, std::uint16_t lo,
                          std::uint16_t hi) {
  std::uint64_t n = fallback;
  if (v && v->is_number_unsigned())
    n = v->get<std::uint64_t>();
  else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(n, lo, hi));
}

void kill_and_close(ravelproc::NativePtyProcess& child) {
  (void)child.kill_tree();
  (void)child.close_impl();
}

// The shell's directory of this program under its own name, so `dorv` works inside the shell.
std::optional<std::filesystem::path> leader_directory(RemoteTerminal& t) {
  auto exe = multicall::current_exe();
  if (!exe) return std::nullopt;
  if (exe->filename() == "dorv") {
    if (exe->has_parent_path()) return exe->parent_path();
    return std::nullopt;
  }
  if (t.leader_dir) return t.leader_dir->path();
  auto dir = fs::temp_dir_in(fs::system_temp_dir(), "dorv-remote-bin-");
  if (dir) {
    std::error_code ec;
    std::filesystem::create_symlink(*exe, dir->path() / "dorv", ec);
    if (!ec) {
      t.leader_dir.emplace(std::move(*dir));
      return t.leader_dir->path();
    }
  }
  if (exe->has_parent_path()) return exe->parent_path();
  return std::nullopt;
}

std::string shell_program() {
  auto shell = common::env::get("SHELL");
  if (shell && !shell->empty() && common::utf8::valid(*shell)) return *shell;
  return "/bin/sh";
}

}  // namespace

RemoteTerminal::~RemoteTerminal() {
  close(*this);
}

std::uint16_t clamp_cols(const nlohmann::json* value) {
  return clamp_value(value, 80, 20, 500);
}
std::uint16_t clamp_rows(const nlohmann::json* value) {
  return clamp_value(value, 24, 5, 200);
}
std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t rows, std::uint16_t cols) {
  return {std::clamp<std::uint16_t>(rows, 5, 200), std::clamp<std::uint16_t>(cols, 20, 500)};
}

std::string filter_paste_markers(std::string& carry, std::string_view chunk, bool paste_on) {
  std::string data = carry + std::string(chunk);
  carry.clear();
  if (paste_on) return data;
  static constexpr std::string_view kStart = "\x1b[200~", kEnd = "\x1b[201~";
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0;
  while (i < data.size()) {
    const std::string_view rest = std::string_view(data).substr(i);
    if (rest.size() >= 6 && (rest.starts_with(kStart) || rest.starts_with(kEnd))) {
      i += 6;
      continue;
    }
    if (rest.size() < 6 && chunk.size() == 4096 && rest[0] == '\x1b' &&
        (kStart.starts_with(rest) || kEnd.starts_with(rest))) {
      carry = std::string(rest);
      break;
    }
    out.push_back(data[i++]);
  }
  return out;
}

Message exit_frame(const std::string& id, std::optional<std::int32_t> code) {
  nlohmann::ordered_json j;
  j["type"] = "pty_exit";
  j["pty_id"] = id;
  j["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  j["signal"] = nullptr;
  return Message{Message::Kind::text, j.dump(), std::nullopt};
}

bool send_output_frame(OutputQueue& out, const ravelproc::NativePtyProcess&, Message frame) {
  for (;;) {
    {
      std::lock_guard lk(out.mu);
      if (!out.receiver) return false;  // the terminal was closed
      if (out.frames.size() < kOutputQueueFrames) {
        out.frames.push_back(std::move(frame));
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void read_output(std::shared_ptr<ravelproc::NativePtyProcess> child,
                 std::shared_ptr<OutputQueue> out, std::string id,
                 std::shared_ptr<std::atomic<bool>> paste,
                 std::shared_ptr<std::atomic<bool>> ended) {
  bool query_filter = true;
  std::string carry;
  for (;;) {
    auto chunk = child->read_chunk(0.1);
    if (!chunk) {
      if (!child->wait_for_reader_closed(0.0)) {
        ended->store(true);
        kill_and_close(*child);
        return;
      }
      auto code = child->wait(2.0);
      if (!send_output_frame(
              *out, *child,
              exit_frame(id, code ? std::optional<std::int32_t>(*code) : std::nullopt)))
        kill_and_close(*child);
      return;
    }
    if (!*chunk) {
      auto exited = child->poll_exit_code();
      if (exited && *exited) {
        if (!send_output_frame(*out, *child, exit_frame(id, **exited))) kill_and_close(*child);
        return;
      }
      continue;
    }
    std::string bytes = std::move(**chunk);
    if (query_filter) {
      if (auto at = bytes.find("\x1b[6n"); at != std::string::npos) {
        bytes.erase(at, 4);
        (void)child->write("\x1b[1;1R", false);
        query_filter = false;
      } else {
        query_filter = !bytes.empty() && bytes[0] == '\x1b';
      }
    }
    while (bytes.size() <= kMaxOutputPayload - 1) {
      auto more = child->read_chunk(0.0);
      if (!more || !*more) break;
      bytes += **more;
    }
    const std::string scan = carry + bytes;
    const auto on = scan.rfind("\x1b[?2004h"), off = scan.rfind("\x1b[?2004l");
    if (on != std::string::npos && off != std::string::npos)
      paste->store(on > off);
    else if (on != std::string::npos)
      paste->store(true);
    else if (off != std::string::npos)
      paste->store(false);
    carry = scan.size() > 7 ? scan.substr(scan.size() - 7) : scan;
    for (std::size_t at = 0; at < bytes.size(); at += kMaxOutputPayload) {
      std::string frame(1, '\0');
      frame += bytes.substr(at, kMaxOutputPayload);
      if (!send_output_frame(*out, *child,
                             Message{Message::Kind::binary, std::move(frame), std::nullopt})) {
        kill_and_close(*child);
        return;
      }
    }
  }
}

void relay_input(std::shared_ptr<ravelproc::NativePtyProcess> child,
                 runner::Pipe<std::string>::Receiver in,
                 std::shared_ptr<std::atomic<std::uint64_t>> queued,
                 std::shared_ptr<std::atomic<bool>> paste,
                 std::shared_ptr<std::atomic<bool>> ended) {
  std::string carry;
  while (auto chunk = in.recv()) {
    queued->fetch_sub(std::min<std::uint64_t>(queued->load(), chunk->size()));
    const std::string data = filter_paste_markers(carry, *chunk, paste->load());
    if (data.empty()) continue;
    if (!child->write(data, false)) {
      auto exited = child->poll_exit_code();
      if (!(exited && *exited) && !child->wait_for_reader_closed(0.0)) ended->store(true);
      return;
    }
  }
}

common::Result<void> start(RemoteTerminal& t, const std::string& id, std::uint16_t rows,
                           std::uint16_t cols) {
  const std::string shell = shell_program();
  t.cmd = shell;
  EnvList env;
  if (t.agent_env) {
    env = *t.agent_env;
  } else {
    EnvList inherited;
    for (auto& [k, v] : common::env::snapshot()) inherited.emplace_back(k, v);
    env = scrub_environment(inherited);
    bool has_term = false;
    for (auto& [k, v] : env)
      if (k == "TERM") {
        v = "xterm-256color";
        has_term = true;
      }
    if (!has_term) env.emplace_back("TERM", "xterm-256color");
  }
  if (auto leader = leader_directory(t)) {
    bool has_path = false;
    for (auto& [k, v] : env)
      if (k == "PATH") {
        v = shim_main::session_env::build_shim_path(v, *leader);
        has_path = true;
      }
    if (!has_path) env.emplace_back("PATH", shim_main::session_env::build_shim_path("", *leader));
  }
  auto child = ravelproc::NativePtyProcess::create({shell}, std::nullopt, env, rows, cols);
  if (!child) return common::fail(child.error().message());
  std::shared_ptr<ravelproc::NativePtyProcess> process(std::move(*child));
  if (auto s = process->start(); !s) return common::fail(s.error().message());
  close(t);
  t.ended = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = runner::Pipe<std::string>::open();
  t.queued_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  t.output = std::make_shared<OutputQueue>();
  auto paste = std::make_shared<std::atomic<bool>>(false);
  try {
    // Never joined: each ends once its queue end is released or the child's output is over.
    std::thread([process, r = std::move(receiver), q = t.queued_input, paste,
                 e = t.ended]() mutable {
      common::set_thread_name("dorv-remote-pty-in");
      relay_input(process, std::move(r), q, paste, e);
    }).detach();
    std::thread([process, o = t.output, id, paste, e = t.ended] {
      common::set_thread_name("dorv-remote-pty-out");
      read_output(process, o, id, paste, e);
    }).detach();
  } catch (const std::system_error&) {
    kill_and_close(*process);
    return common::fail(std::string("cannot start the terminal's threads"));
  }
  t.process = std::move(process);
  t.rows = rows;
  t.cols = cols;
  t.input.emplace(std::move(sender));
  t.pty_id = id;
  return {};
}

std::optional<Message> poll_output(RemoteTerminal& t) {
  if (!t.present()) return std::nullopt;
  if (t.ended && t.ended->load()) {
    if (auto e = close_with_exit_event(t))
      return Message{Message::Kind::text, e->dump(), std::nullopt};
    close(t);
    return std::nullopt;
  }
  std::optional<Message> frame;
  {
    std::lock_guard lk(t.output->mu);
    if (t.output->frames.empty()) return std::nullopt;
    frame = std::move(t.output->frames.front());
    t.output->frames.pop_front();
  }
  if (frame->kind == Message::Kind::text) close(t);
  return frame;
}

bool resize(RemoteTerminal& t, std::uint16_t rows, std::uint16_t cols) {
  std::tie(rows, cols) = clamp_size(rows, cols);
  if (!t.present()) return false;
  if (!t.process->resize(rows, cols)) return false;
  t.rows = rows;
  t.cols = cols;
  return true;
}

bool resize_from_event(RemoteTerminal& t, const nlohmann::json& event) {
  auto member = [&](const char* k) -> const nlohmann::json* {
    auto it = event.find(k);
    return it == event.end() ? nullptr : &*it;
  };
  return resize(t, clamp_rows(member("rows")), clamp_cols(member("cols")));
}

std::optional<nlohmann::ordered_json> size_event(const RemoteTerminal& t) {
  if (!t.pty_id) return std::nullopt;
  nlohmann::ordered_json j;
  j["pty_id"] = *t.pty_id;
  j["cols"] = t.cols;
  j["rows"] = t.rows;
  j["type"] = "pty_size";
  return j;
}

std::optional<nlohmann::ordered_json> description(const RemoteTerminal& t) {
  if (!t.pty_id) return std::nullopt;
  nlohmann::ordered_json j;
  j["pty_id"] = *t.pty_id;
  j["cols"] = t.cols;
  j["rows"] = t.rows;
  return j;
}

void close(RemoteTerminal& t) {
  t.input.reset();
  t.queued_input.reset();
  if (t.output) {
    std::lock_guard lk(t.output->mu);
    t.output->receiver = false;
    t.output->frames.clear();
  }
  t.output.reset();
  if (auto p = std::move(t.process)) kill_and_close(*p);
  t.pty_id.reset();
}

std::optional<nlohmann::ordered_json> close_with_exit_event(RemoteTerminal& t) {
  if (!t.pty_id) return std::nullopt;
  const std::string id = *t.pty_id;
  close(t);
  nlohmann::ordered_json j;
  j["type"] = "pty_exit";
  j["pty_id"] = id;
  j["code"] = nullptr;
  j["signal"] = nullptr;
  return j;
}

common::Result<nlohmann::ordered_json> opened_event(const RemoteTerminal& t) {
  if (!t.present()) return common::fail(std::string("no terminal"));
  nlohmann::ordered_json j;
  j["type"] = "pty_opened";
  j["pty_id"] = t.pty_id ? nlohmann::ordered_json(*t.pty_id) : nlohmann::ordered_json(nullptr);
  auto pid = t.process->pid();
  j["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
  j["cmd"] = t.cmd;
  return j;
}

nlohmann::json requested_size(const nlohmann::json& event,
                              std::optional<std::pair<std::uint16_t, std::uint16_t>> console,
                              bool client_sizes_terminal) {
  nlohmann::json out = event;
  if (console && client_sizes_terminal) {
    out["rows"] = console->first;
    out["cols"] = console->second;
  }
  return out;
}

common::Result<void> prepare_agent_environment(RemoteTerminal& t, RemoteProxyContext context) {
  auto dir = fs::temp_dir_in(fs::system_temp_dir(), "dorv-remote-auth-");
  if (!dir) return common::fail(std::string("cannot isolate remote agent credentials"));
  if (!prepare_remote_agent_config(dir->path()))
    return common::fail(std::string("cannot prepare remote agent configuration"));
  EnvList inherited;
  for (auto& [k, v] : common::env::snapshot()) inherited.emplace_back(k, v);
  t.agent_env = remote_agent_environment(context, inherited, dir->path());
  t.agent_dir.emplace(std::move(*dir));
  return {};
}

}  // namespace dorv::remote_connect::terminal
