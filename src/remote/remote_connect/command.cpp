#include "remote/remote_connect/command.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/thread_name.hpp"
#include "remote/remote_connect/event_loop.hpp"
#include "remote/remote_connect/proxy_context.hpp"
#include "runner/remote_connect/filter.hpp"
#include "runner/session/pty_pump.hpp"

namespace dorv::remote_connect::transport {

namespace {

std::atomic<bool>* g_cancel = nullptr;
std::atomic<bool> g_installed{false};

extern "C" void on_interrupt(int) {
  if (g_cancel) g_cancel->store(true);
}

bool flush_stdout() {
  return std::fflush(stdout) == 0;
}

void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

common::Result<std::shared_ptr<std::atomic<bool>>> install_remote_cancel_handler() {
  if (g_installed.exchange(true))
    return common::fail(std::string("cannot install remote cancellation handler"));
  // The flag lives for the rest of the process: the handler may fire at any time.
  static auto flag = std::make_shared<std::atomic<bool>>(false);
  g_cancel = flag.get();
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0)
    return common::fail(std::string("cannot install remote cancellation handler"));
  return flag;
}

bool is_interactive() {
  return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
}

runner::Pipe<std::string>::Receiver start_stdin_reader() {
  auto [sender, receiver] = runner::Pipe<std::string>::open();
  try {
    std::thread([out = std::move(sender)]() mutable {
      common::set_thread_name("dorv-remote-stdin");
      std::string line;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          line.push_back(buf[i]);
          if (buf[i] == '\n') {
            if (!out.send(std::move(line))) return;
            line.clear();
          }
        }
      }
      if (!line.empty()) out.send(std::move(line));
    }).detach();
  } catch (const std::system_error&) {
  }
  return std::move(receiver);
}

common::Result<int> run_remote_connect(std::string_view host,
                                       std::optional<std::string_view> mode) {
  auto origin = DORV_TRY(parse_remote_origin(host));
  auto session = DORV_TRY(create_remote_session(origin, mode));
  std::printf("Connecting to %sconnect#k=%s\n", origin.text().c_str(),
              session.session.keyword.c_str());
  if (!flush_stdout()) return common::fail(std::string("cannot print remote keyword"));
  auto connection = connect_within_startup_window(session);
  if (!connection) {
    if (auto state = poll_remote_status(origin, session))
      if (auto text = close_reason_message(*state)) {
        std::printf("%s\n", text->c_str());
        std::fflush(stdout);
        return 0;
      }
    return std::unexpected(connection.error());
  }
  std::printf("Connected.\n\n  Keyword: %s\n\nRead this keyword to the operator.\n\n",
              session.session.keyword.c_str());
  if (!flush_stdout()) return common::fail(std::string("cannot print remote keyword"));
  auto cancel = DORV_TRY(install_remote_cancel_handler());
  const bool interactive = is_interactive();
  LoopInputs inputs{session, start_stdin_reader(), cancel};

  const bool stdout_terminal = ::isatty(STDOUT_FILENO);
  auto counters = std::make_shared<mirror::Counters>();
  auto [console, console_rx] = runner::Pipe<mirror::MirrorMessage>::open();
  mirror::WriterIo io{
      .write = write_stdout,
      .columns = [stdout_terminal]() -> std::optional<std::uint16_t> {
        if (!stdout_terminal) return std::nullopt;
        if (auto s = session::query_console_size()) return s->second;
        return std::nullopt;
      },
      .filter = [](std::string& carry,
                   std::string_view chunk) { return mirror::sanitize_output(carry, chunk); }};
  std::jthread writer;
  try {
    writer = std::jthread(
        [rx = std::move(console_rx), io = std::move(io), stdout_terminal, counters]() mutable {
          common::set_thread_name("dorv-remote-console");
          mirror::run_mirror_writer(std::move(rx), std::move(io), stdout_terminal, counters);
        });
  } catch (const std::system_error&) {
    return common::fail(std::string("cannot start the remote console writer"));
  }
  auto result = [&]() -> common::Result<int> {
    RemoteLoopState state(console, counters, stdout_terminal);
    state.interactive = interactive;
    if (stdout_terminal) {
      if (auto size = session::query_console_size()) {
        state.console_size = ConsoleSize{size->first, size->second};
        auto [size_tx, size_rx] = runner::Pipe<runner::TerminalSize>::open();
        state.sizes.emplace(std::move(size_rx));
        try {
          std::thread([tx = std::move(size_tx)]() mutable {
            common::set_thread_name("dorv-remote-size");
            runner::resize_watch_thread(std::move(tx), []() -> std::optional<runner::TerminalSize> {
              auto s = session::query_console_size();
              if (!s) return std::nullopt;
              return runner::TerminalSize{s->second, s->first};
            });
          }).detach();
        } catch (const std::system_error&) {
          state.sizes.reset();
        }
      }
    }
    state.proxy_context = DORV_TRY(validate_proxy_context(
        origin.text(), session.session.client_token, session.session.proxy_model));
    return run_event_loop(inputs, state, std::move(*connection));
  }();
  // The writer leaves the console clean and ends once its channel closes.
  // A terminal also gets back every mode the mirrored output switched on.
  if (stdout_terminal)
    console.send(mirror::Finish{});
  else
    console.send(mirror::Sync{});
  console.reset();
  writer.join();
  return result;
}

}  // namespace dorv::remote_connect::transport
