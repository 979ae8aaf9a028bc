#include "remote/remote_connect/reconnect.hpp"

#include <sys/random.h>

#include <thread>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"

namespace dorv::remote_connect {

using Clock = std::chrono::steady_clock;

std::chrono::seconds resume_window(std::optional<std::string_view> value) {
  std::uint64_t secs = 300;
  if (value) {
    std::string_view t = common::utf8::trim_white_space(*value);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (auto n = common::parse_decimal<std::uint64_t>(t)) secs = *n;
  }
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, 300));
}

namespace transport {

ReconnectOutcome reconnect_attempt(const RemoteSession& session, const ReconnectBudget& budget) {
  auto c = connect_remote(session, &budget);
  if (c) return Connected{std::move(*c)};
  if (auto* t = std::get_if<Transient>(&c.error())) return std::move(*t);
  if (auto* f = std::get_if<Fatal>(&c.error())) return std::move(*f);
  if (!within_budget(&budget)) return Transient{"remote reconnect ended"};
  if (auto state = poll_remote_status(session.origin, session))
    if (auto message = close_reason_message(*state)) return Ended{std::move(*message)};
  return Transient{"could not connect remote session"};
}

}  // namespace transport

std::unique_ptr<ReconnectState> start_reconnect(const transport::RemoteSession& session,
                                                bool immediate) {
  auto s = std::make_unique<ReconnectState>();
  s->session = session;
  Clock::duration first;
  if (immediate) {
    std::uint32_t r = 0;
    double u = 0.5;
    if (::getrandom(&r, sizeof r, 0) == static_cast<ssize_t>(sizeof r))
      u = static_cast<double>(r) / 4294967295.0;
    first = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 + u));
  } else {
    first = transport::retry_delay(s->counter);
  }
  const auto now = Clock::now();
  s->deadline = now + resume_window(common::env::get("DORV_REMOTE_RESUME_WINDOW_SECS"));
  s->next_attempt = now + first;
  return s;
}

ReconnectProgress poll_reconnect(ReconnectState& s) {
  const auto now = Clock::now();
  if (now >= s.deadline) return Expired{};
  if (s.pending) {
    std::optional<transport::ReconnectOutcome> outcome;
    bool finished = false;
    {
      std::lock_guard lk(s.pending->mu);
      outcome = std::move(s.pending->outcome);
      s.pending->outcome.reset();
      finished = s.pending->finished;
    }
    if (outcome) {
      if (auto* c = std::get_if<transport::Connected>(&*outcome))
        return Reconnected{std::move(c->connection)};
      if (auto* e = std::get_if<transport::Ended>(&*outcome)) return std::move(*e);
      if (auto* f = std::get_if<transport::Fatal>(&*outcome)) return Failed{std::move(f->message)};
    } else if (!finished) {
      return Pending{};
    }
    s.pending.reset();
    s.next_attempt = Clock::now() + transport::retry_delay(s.counter);
    return Pending{};
  }
  if (now >= s.next_attempt) {
    auto slot = std::make_shared<transport::OutcomeSlot>();
    transport::ReconnectBudget budget{s.stop, s.deadline};
    try {
      // Detached: a dropped state stops it at its next budget check and its outcome is lost.
      std::thread([slot, budget, session = s.session] {
        common::set_thread_name("dorv-remote-reconnect");
        auto outcome = transport::reconnect_attempt(session, budget);
        std::lock_guard lk(slot->mu);
        slot->outcome = std::move(outcome);
        slot->finished = true;
      }).detach();
      s.pending = std::move(slot);
    } catch (const std::system_error&) {
      // No thread: the next poll tries again after the backoff.
      s.next_attempt = now + transport::retry_delay(s.counter);
    }
  }
  return Pending{};
}

}  // namespace dorv::remote_connect
