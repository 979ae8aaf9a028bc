#include "runner/session/pty_pump.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <stop_token>
#include <thread>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"
#include "core/state_paths.hpp"
#include "entry/verbose_log.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/session/bracketed_paste.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "runner/session/forward_input.hpp"
#include "runner/session/newline.hpp"
#include "runner/session/title_filter.hpp"
#include "runner/session_stdin/ctrl_c.hpp"
#include "ui/graphics/header.hpp"
#include "ui/toast/compositor/overlay_thread.hpp"
#include "ui/toast/mouse/filter.hpp"

using namespace dorv::hold_lines;

namespace dorv::session {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::pair<std::uint16_t, std::uint16_t>> size_of(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return std::pair{ws.ws_row, ws.ws_col};
}

struct InputState {
  session_stdin::CtrlCScanState console_ctrl_c;
  session_stdin::CtrlCScanState stdin_ctrl_c;
  DirectInputState forward;
  bool interactive_stdin = false;
};

// The overlay's side of the input: clicks on its targets are taken out of what the agent gets.
struct OverlayInput {
  std::shared_ptr<toast::compositor::MouseTargets> targets;
  std::shared_ptr<toast::compositor::ToastQueue> queue;
  toast::mouse::MouseFilterState state;

  std::string filter(std::string_view bytes) {
    if (!targets) return std::string(bytes);
    std::optional<toast::Rect> close, panel, badge;
    bool armed = false;
    {
      std::lock_guard lk(targets->mu);
      close = targets->close_box;
      panel = targets->panel;
      badge = targets->badge;
      armed = targets->hover_armed;
    }
    auto r = toast::mouse::filter_toast_mouse_events(state, bytes, close, panel, armed, badge);
    // A key typed alone (Esc) must not wait for the rest of a report that never comes.
    r.bytes += state.pending;
    state.pending.clear();
    const auto now = Clock::now();
    if (r.close_clicked && queue) {
      if (panel)
        queue->dismiss_top_except(now, "cpu");
      else
        queue->dismiss_top(now);
    }
    if (r.hover != toast::mouse::Hover::unknown) {
      std::lock_guard lk(targets->mu);
      targets->hovered = r.hover == toast::mouse::Hover::over && targets->panel && targets->hover_armed;
    }
    return std::move(r.bytes);
  }
};

struct OutputContext {
  std::optional<terminal_queries::TerminalQueryResponder> responder;
  std::shared_ptr<ChildTerminalState> child_terminal;
  TitleFilterState title;
  bool newline_translation = false;
  std::uint8_t newline_state = 0;
  bool trace = false;
};

std::string process_pty_output_chunk(OutputContext& ctx, ravelproc::NativePtyProcess& pty,
                                     std::string_view chunk) {
  if (ctx.child_terminal) observe_child_output(*ctx.child_terminal, chunk);
  if (ctx.responder) {
    const std::string answer = terminal_queries::answer_queries(*ctx.responder, chunk);
    if (!answer.empty()) {
      if (ctx.trace) trace_line("pty pump: answering child terminal query");
      (void)pty.write(answer, false);  // a child that stopped reading needs no answer
    }
  }
  std::string out = filter_title_sequences(ctx.title, chunk);
  if (ctx.newline_translation) out = translate_lf_to_crlf(ctx.newline_state, out);
  return out;
}

}  // namespace

void trace_line(std::string_view message) {
  std::string line = fmt::format("{:.2f} ", verbose_log::elapsed_secs());
  // Without the newline: the writers below add their own.
  line += common::log::format_message(common::log::Level::plain, message);
  hold_lines::eprint_or_hold_line(line);
  verbose_log::write_line(line);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> query_console_size() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO})
    if (auto s = size_of(fd)) return s;
  return std::nullopt;
}

std::int32_t pty_child_exit_code(ravelproc::NativePtyProcess& pty) {
  auto r = pty.wait(1.0);
  return r ? *r : 1;
}

int handle_pty_ctrl_c(ravelproc::NativePtyProcess& pty, bool verbose) {
  const auto pid = pty.pid();
  if (!pid) {
    note_ctrl_c_handoff(false, "no_child_pid");
  } else {
    store_ctrl_c_forensics(true, *pid);
    // The daemon's adoption of an interrupted child is not in this build: the child's tree
    // ends here, and the record says why it was not handed over.
    note_ctrl_c_handoff(false, state_paths::state_dir() ? "daemon_unreachable" : "no_state_dir");
  }
  // Ending the pseudo-terminal ends the child's whole tree.
  (void)pty.close_impl();
  if (verbose) trace_line("interrupted via Ctrl+C (pty)");
  return 130;
}

namespace {

using Events = std::shared_ptr<Channel<PumpEvent>>;
using ConsoleSize = std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()>;

// The console size, sent whenever it changes.
std::jthread watch_console_size(Events events, ConsoleSize console_size) {
  return std::jthread([events, console_size](std::stop_token st) {
    common::set_thread_name("dorv-pty-resize");
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last;
    while (!st.stop_requested()) {
      const auto now = console_size();
      if (!now) return;
      if (now != last) events->send(PumpResize{now->first, now->second});
      last = now;
      for (int i = 0; i < 3 && !st.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    }
  });
}

// The bytes of standard input as they come; a console's backspace becomes DEL.
std::jthread read_stdin_bytes(Events events, int fd, bool normalize_console_stdin) {
  return std::jthread([events, fd, normalize_console_stdin](std::stop_token st) {
    common::set_thread_name("dorv-pty-stdin");
    char buf[4096];
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (r == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::string bytes(buf, static_cast<std::size_t>(n));
      if (normalize_console_stdin)
        for (char& c : bytes)
          if (c == '\x08') c = '\x7f';
      events->send(PumpStdin{std::move(bytes)});
    }
  });
}

// The console input another reader hands over.
std::jthread relay_extra_input(Events events, ExtraInput extra_rx) {
  return std::jthread([events, extra_rx](std::stop_token st) {
    common::set_thread_name("dorv-pty-extra-input");
    while (!st.stop_requested())
      if (auto chunk = extra_rx->recv_for(50ms)) events->send(PumpConsoleInput{std::move(*chunk)});
  });
}

// The output side: the reader hands whole batches to the screen, and says when the output ends.
std::jthread read_child_output(ravelproc::NativePtyProcess& pty, OutputContext& out_ctx,
                               const Writer& screen, Events events, std::atomic<bool>& stop,
                               std::atomic<bool>& output_closed) {
  return std::jthread([&pty, &out_ctx, &screen, events, &stop, &output_closed](std::stop_token) {
    common::set_thread_name("dorv-pty-output");
    auto take_available = [&](std::string& batch) {
      while (true) {
        auto more = pty.read_chunk(0.0);
        if (!more || !*more) return bool(more);
        batch += process_pty_output_chunk(out_ctx, pty, **more);
      }
    };
    while (true) {
      if (stop.load()) {
        // The child may have exited with its last output still on the way: give the reader of
        // the pseudo-terminal a moment to hand it over, then take what is there.
        pty.wait_for_reader_closed(0.2);
        std::string batch;
        take_available(batch);
        if (!batch.empty()) screen(batch);
        return;
      }
      auto chunk = pty.read_chunk(0.05);
      if (!chunk) {
        output_closed.store(true);
        events->send(PumpOutputClosed{});
        return;
      }
      if (!*chunk) continue;
      std::string batch = process_pty_output_chunk(out_ctx, pty, **chunk);
      const bool open = take_available(batch);
      if (!batch.empty()) screen(batch);
      if (!open) {
        output_closed.store(true);
        events->send(PumpOutputClosed{});
        return;
      }
    }
  });
}

// The pump's loop over the events of the workers; each step gives the exit code when the session
// ends there.
struct PumpLoop {
  ravelproc::NativePtyProcess& pty;
  std::atomic<bool>& interrupted;
  InteractiveHooks& hooks;
  const std::atomic<bool>& output_closed;
  const bool trace;
  InputState in;
  OverlayInput overlay_in;
  toast::compositor::OverlayChannel* overlay = nullptr;
  std::optional<launch_plan::GraphicsConfig> graphics_header;

  std::int32_t interrupt(std::string_view via) {
    if (trace) trace_line(fmt::format("pty pump: interrupt via {}", via));
    return handle_pty_ctrl_c(pty, trace);
  }

  // A paste left open too long goes to the child as it is.
  void flush_stale_paste() {
    const std::string stale = bracketed_paste::flush_stale_pending(in.forward.paste, Clock::now());
    if (!stale.empty()) (void)pty.write(stale, false);
  }

  // The child sees the Ctrl+C byte before the hand-off ends it.
  std::optional<std::int32_t> forward_stdin(const PumpStdin& s) {
    const bool hit = in.interactive_stdin && session_stdin::detect_ctrl_c(in.stdin_ctrl_c, s.bytes);
    forward_input_chunk(in.forward, pty, hooks.voice, overlay_in.filter(s.bytes), "stdin");
    if (hit) return interrupt("stdin Ctrl+C byte");
    if (interrupted.load()) return interrupt("interrupt flag");
    return std::nullopt;
  }

  std::optional<std::int32_t> forward_console_input(const PumpConsoleInput& c) {
    const bool hit = session_stdin::detect_ctrl_c(in.console_ctrl_c, c.bytes);
    std::string copy = c.bytes;
    if (in.interactive_stdin)
      for (char& ch : copy)
        if (ch == '\x08') ch = '\x7f';
    forward_input_chunk(in.forward, pty, hooks.voice, overlay_in.filter(copy), "console input");
    if (hit) return interrupt("extra_rx Ctrl+C byte");
    return std::nullopt;
  }

  void resize(const PumpResize& r) {
    std::uint16_t rows = r.rows;
    if (graphics_header)
      rows = graphics::redraw_after_resize(
          *graphics_header, r.rows, r.cols, [](std::string_view b) { (void)common::write_all(STDOUT_FILENO, b); },
          [this](const std::string& message) {
            if (trace) trace_line("graphics: resize redraw failed: " + message);
          });
    if (auto res = pty.resize(rows, r.cols); !res)
      common::log::warning("failed to resize pty: {}", res.error().message());
    if (overlay) overlay->send(toast::compositor::OverlayResize{rows, r.cols});
  }

  std::optional<std::int32_t> handle(const std::optional<PumpEvent>& ev) {
    if (!ev) {
      flush_stale_paste();
    } else if (const auto* s = std::get_if<PumpStdin>(&*ev)) {
      return forward_stdin(*s);
    } else if (const auto* c = std::get_if<PumpConsoleInput>(&*ev)) {
      return forward_console_input(*c);
    } else if (const auto* r = std::get_if<PumpResize>(&*ev)) {
      resize(*r);
    }
    return std::nullopt;
  }

  // The hooks' and the voice's turn, then whether the child has ended or was interrupted.
  std::optional<std::int32_t> tick() {
    if (hooks.tick)
      if (auto err = hooks.tick(pty))
        common::log::warning("interactive hook tick failed: {}", *err);
    if (hooks.voice) tick_voice(*hooks.voice, pty);
    if (output_closed.load()) {
      if (trace) trace_line("pty pump: output reader observed pty closed");
      return pty_child_exit_code(pty);
    }
    if (auto polled = pty.poll_exit_code(); polled && *polled) {
      if (trace) trace_line(fmt::format("pty pump: child exited code {}", **polled));
      return **polled;
    }
    if (interrupted.load()) {
      if (trace) trace_line("pty pump: interrupt flag observed");
      return handle_pty_ctrl_c(pty, trace);
    }
    return std::nullopt;
  }

  std::int32_t run(Channel<PumpEvent>& events) {
    auto tick_deadline = Clock::now() + 50ms;
    while (true) {
      const auto now = Clock::now();
      Clock::duration wait = std::max(Clock::duration::zero(), tick_deadline - now);
      if (auto stale = bracketed_paste::time_until_stale(in.forward.paste, now))
        wait = std::min(wait, *stale);
      if (auto code = handle(events.recv_for(wait))) return *code;
      if (Clock::now() >= tick_deadline) tick_deadline = Clock::now() + 50ms;
      if (auto code = tick()) return *code;
    }
  }
};

}  // namespace

std::int32_t run_pty_pump(ravelproc::NativePtyProcess& pty, std::atomic<bool>& interrupted,
                          InteractiveHooks& hooks, ExtraInput extra_rx, bool trace_flag,
                          PtyPumpOptions options) {
  if (const auto v = common::env::get("DORV_PTY_PUMP_TRACE"); v && *v != "0") trace_flag = true;
  options.trace = trace_flag;
  const bool trace = trace_flag;
  const Writer screen = options.screen ? options.screen : Writer([](std::string_view b) {
    (void)common::write_all(STDOUT_FILENO, b);
  });
  const auto console_size = options.console_size ? options.console_size : query_console_size;
  // With an overlay, one thread writes the agent's output and the toasts drawn around it.
  std::optional<toast::compositor::ToastCompositor> compositor;
  if (options.overlay && options.overlay->fallback) compositor.emplace(*options.overlay);
  auto overlay_rx = std::make_shared<toast::compositor::OverlayChannel>();
  std::shared_ptr<toast::compositor::MouseTargets> mouse_targets;
  std::jthread overlay_thread;
  Writer to_screen = screen;
  if (compositor) {
    mouse_targets = compositor->mouse();
    overlay_thread = std::jthread([overlay_rx, screen, c = std::move(*compositor)]() mutable {
      common::set_thread_name("dorv-toast-overlay");
      toast::compositor::run_overlay_thread(*overlay_rx, screen, std::move(c));
    });
    to_screen = [overlay_rx](std::string_view b) {
      overlay_rx->send(toast::compositor::OverlayOutput{std::string(b)});
    };
  }

  const bool interactive_stdin =
      options.interactive_stdin.value_or(::isatty(options.stdin_fd) && ::isatty(STDOUT_FILENO));
  const bool normalize_console_stdin = interactive_stdin;
  const bool spawn_byte_stream_stdin_reader = !(extra_rx && interactive_stdin);
  if (trace)
    trace_line(
        fmt::format("pty pump: start interactive_stdin={} normalize_console_stdin={} "
                    "spawn_byte_stream_stdin_reader={}",
                    interactive_stdin, normalize_console_stdin, spawn_byte_stream_stdin_reader));

  auto events = std::make_shared<Channel<PumpEvent>>();
  std::atomic<bool> stop{false};
  std::atomic<bool> output_closed{false};

  // The workers read with short waits and look at their stop token, so none outlives the pump
  // (a reader left in read() would swallow the first key meant for the next iteration).
  std::vector<std::jthread> workers;
  workers.push_back(watch_console_size(events, console_size));
  if (spawn_byte_stream_stdin_reader)
    workers.push_back(read_stdin_bytes(events, options.stdin_fd, normalize_console_stdin));
  if (extra_rx) workers.push_back(relay_extra_input(events, extra_rx));

  OutputContext out_ctx;
  out_ctx.responder = std::move(options.responder);
  out_ctx.child_terminal = options.child_terminal;
  out_ctx.newline_translation = options.newline_translation;
  out_ctx.trace = trace;
  std::jthread output_reader =
      read_child_output(pty, out_ctx, to_screen, events, stop, output_closed);

  PumpLoop loop{pty, interrupted, hooks, output_closed, trace, {}, {}, nullptr,
                options.graphics_header};
  if (mouse_targets) {
    loop.overlay_in.targets = mouse_targets;
    loop.overlay_in.queue = options.overlay->queue;
    loop.overlay = overlay_rx.get();
  }
  loop.in.interactive_stdin = interactive_stdin;
  loop.in.forward.paste.quote_paths = options.antigravity;
  const std::int32_t code = loop.run(*events);

  stop.store(true);
  if (trace) trace_line(fmt::format("pty pump: loop exited code {}; joining reader/writer", code));
  output_reader.join();
  // The overlay's last frame and its erase go out before the pump returns.
  overlay_rx->close();
  if (overlay_thread.joinable()) overlay_thread.join();
  for (auto& w : workers) w.request_stop();
  workers.clear();
  if (trace) trace_line(fmt::format("pty pump: returned {}", code));
  return code;
}

}  // namespace dorv::session
