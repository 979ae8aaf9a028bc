#include "daemon/http/ui.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "daemon/client/net.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/entry/discovery.hpp"
#include "daemon/http/dashboard_url.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::daemon::http {

namespace {

void err(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

common::Result<void> open_url(const std::string& url) {
  ravelproc::CommandSpec cmd;
  cmd.program = "xdg-open";
  cmd.args = {url};
  auto code = ravelproc::run_inheriting_streams(cmd);
  if (!code) return common::fail(code.error().message());
  if (*code != 0) return common::fail("xdg-open exited with code " + std::to_string(*code));
  return {};
}

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  if (auto p = bytes.find("\r\n\r\n"); p != std::string_view::npos) return p + 4;
  if (auto p = bytes.find("\n\n"); p != std::string_view::npos) return p + 2;
  return std::nullopt;
}

common::Result<std::string, common::IoError> fetch_dashboard_state(std::uint16_t port,
                                                                   std::string_view token) {
  auto sock = DORV_TRY(client::connect_loopback(port, client::Millis(5000)));
  DORV_TRY(client::set_read_timeout(sock, client::Millis(5000)));
  DORV_TRY(client::set_write_timeout(sock, client::Millis(5000)));
  const std::string request =
      "GET /state.json HTTP/1.0\r\nHost: localhost:" + std::to_string(port) +
      "\r\nCookie: dorv_dashboard_token=" + std::string(token) + "\r\nConnection: close\r\n\r\n";
  DORV_TRY(client::write_all(sock, request));
  std::string reply;
  reply.reserve(4096);
  char buf[4096];
  for (;;) {
    auto n = ::read(sock.native_handle(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::os_error(errno));
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  auto head = find_head_end(reply);
  if (!head)
    return std::unexpected(common::IoError::custom(common::IoKind::InvalidData,
                                                   "dashboard response had no headers terminator"));
  std::string body = reply.substr(*head);
  if (auto bad = common::utf8::first_invalid(body)) {
    const std::string at = std::to_string(bad->valid_up_to);
    return std::unexpected(common::IoError::custom(
        common::IoKind::InvalidData,
        bad->length == 0 ? "incomplete utf-8 byte sequence from index " + at
                         : "invalid utf-8 sequence of " + std::to_string(bad->length) +
                               " bytes from index " + at));
  }
  return body;
}

int print_dashboard_state(std::uint16_t port, std::string_view token) {
  auto body = fetch_dashboard_state(port, token);
  if (!body) {
    err("error: fetch /state.json failed: " + body.error().message());
    return 1;
  }
  std::fprintf(stdout, "%s\n", body->c_str());
  std::fflush(stdout);
  return 0;
}

int open_dashboard_in_browser(const std::string& url, std::uint32_t daemon_pid) {
  if (auto opened = open_url(url); !opened) {
    err("note: could not auto-open browser (" + opened.error().message() +
        "); paste the URL above. (daemon pid " + std::to_string(daemon_pid) + ")");
    return 1;
  }
  return 0;
}

int run_ui_command(bool json, bool no_open, std::optional<std::filesystem::path> state) {
  if (!state) {
    auto resolved = state_paths::state_dir();
    if (!resolved) {
      err("error: cannot resolve dorv state dir: " + resolved.error().message());
      return 1;
    }
    state = *resolved;
  }
  if (auto up = daemon_client::ensure_daemon_running(*state); !up) {
    err("error: daemon unavailable: " + up.error().message());
    return 1;
  }
  auto id = entry::read_daemon_identity(*state);
  if (!id) {
    err("error: cannot read daemon info: " + id.error().message());
    return 1;
  }
  if (!id->dashboard_port) {
    err("error: this daemon (pid " + std::to_string(id->pid) +
        ") was started without a dashboard listener. Restart it with `dorv daemon restart`, then "
        "re-run `dorv ui`.");
    return 1;
  }
  if (!id->dashboard_token) {
    err("error: this daemon is missing its dashboard capability. Restart it with `dorv daemon "
        "restart`, then re-run `dorv ui`.");
    return 1;
  }
  if (json) return print_dashboard_state(*id->dashboard_port, *id->dashboard_token);
  const std::string url = dashboard_url(*id->dashboard_port, *id->dashboard_token);
  std::fprintf(stdout, "%s\n", url.c_str());
  std::fflush(stdout);
  if (no_open) return 0;
  return open_dashboard_in_browser(url, id->pid);
}

void spawn_process_browser(std::filesystem::path state) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  try {
    // Detached: nothing waits for the browser, and a failure stays silent.
    std::thread([state = std::move(state), pid] {
      common::set_thread_name("dorv-process-browser");
      auto id = entry::read_daemon_identity(state);
      if (!id || !id->dashboard_port || !id->dashboard_token) return;
      const auto start = process_scan::process_start_secs(pid).value_or(0);
      (void)open_url("http://127.0.0.1:" + std::to_string(*id->dashboard_port) + "/processes/" +
                     std::to_string(pid) + "/" + std::to_string(start) +
                     "?token=" + *id->dashboard_token);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace dorv::daemon::http
