/*
 * Moves terminal sizes and extra input from their sources into the channels of a session. Sizes go
 * from the polling watcher through forward_resize_thread, and text through
 * forward_extra_input_thread, into channels of one event type, so a single reader can take both. A
 * failed send or a closed source ends each loop, which lets a shutdown travel along the chain.
 */
#include "runner/runner/forwarders.hpp"

#include <thread>

#include "common/thread_name.hpp"

namespace dorv::runner {

void resize_watch_thread(Pipe<TerminalSize>::Sender out, SizeQuery query,
                         std::chrono::milliseconds interval) {
  std::optional<TerminalSize> last;
  while (true) {
    auto size = query();
    if (!size) return;
    // Readings of 80x24, 80x24 and 100x30 send two sizes, the first and the third.
    if (!last || *size != *last) {
      if (!out.send(*size)) return;
      last = size;
    }
    std::this_thread::sleep_for(interval);
  }
}

void forward_resize_thread(Pipe<TerminalSize>::Receiver in, Pipe<ForwardedEvent>::Sender out) {
  while (auto size = in.recv())
    if (!out.send(ResizeEvent{*size})) return;
}

void forward_extra_input_thread(Pipe<std::string>::Receiver in, Pipe<ForwardedEvent>::Sender out) {
  while (auto text = in.recv())
    if (!out.send(ExtraInputEvent{std::move(*text)})) return;
}

void forward_text_thread(Pipe<std::string>::Receiver in, Pipe<std::string>::Sender out) {
  while (auto text = in.recv())
    if (!out.send(std::move(*text))) return;
}

std::optional<Pipe<std::string>::Receiver> merge_extra_input(
    std::optional<Pipe<std::string>::Receiver> first,
    std::optional<Pipe<std::string>::Receiver> second) {
  if (!first) return second;
  if (!second) return first;
  // `tx` itself dies on return, leaving the threads' copies as the only senders, so the merged
  // channel closes once both threads have ended.
  auto [tx, rx] = Pipe<std::string>::open();
  for (auto* source : {&first, &second}) {
    try {
      // Detached on purpose: the merged receiver cannot wake a thread blocked on its source, so
      // it may be abandoned; it holds only its source and a sender, and ends with either.
      std::thread([in = std::move(**source), out = tx]() mutable {
        common::set_thread_name("dorv-extra-rx-merge");
        forward_text_thread(std::move(in), std::move(out));
      }).detach();
    } catch (const std::system_error&) {
    }
  }
  return std::move(rx);
}

void StopOnDropThread::stop() {
  // Taking the flag out first makes a second call, or one on an empty or moved-from guard, return
  // at once.
  auto flag = std::move(stop_);
  if (!flag) return;
  flag->exchange(true);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  owned_.reset();
}

}  // namespace dorv::runner
