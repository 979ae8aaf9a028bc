/*
 * Moves a stored session through its turns by handing small lambdas to update_record, which runs
 * them on a freshly loaded record under the session's lock. begin_turn makes a turn current and
 * the session Running; update_turn_state_locked ends it, clears current_turn_id and derives the
 * session state from the result. A kill takes two steps: mark_terminal_kill_pending seals the
 * session first, and record_terminal_kill later replaces the provisional disposition. Results
 * leave the lambdas through captured locals and are returned only once the save has succeeded.
 */
#include "daemon/api_sessions/updates.hpp"

#include <nlohmann/json.hpp>
#include "common/clock.hpp"

namespace dorv::daemon::api_sessions {

namespace {

// Saturating increment: UINT64_MAX stays put instead of wrapping to 0, so generations and event
// cursors do not go backwards.
std::uint64_t inc(std::uint64_t v) {
  return v == UINT64_MAX ? v : v + 1;
}

// Idle and Failed both let begin_turn start another turn; Terminated, reached through Killed, does
// not.
SessionState session_state_after(TurnState t) {
  switch (t) {
    case TurnState::Starting:
    case TurnState::Running:
      return SessionState::Running;
    case TurnState::Completed:
    case TurnState::Interrupted:
      return SessionState::Idle;
    case TurnState::Failed:
      return SessionState::Failed;
    case TurnState::Killed:
      return SessionState::Terminated;
  }
  return SessionState::Failed;
}

}  // namespace

// The load comes after the lock, so the change sees what the previous writer saved; the lock lasts
// until return, past the save. A change that succeeds without touching the record is still saved,
// with a new time stamp.
StoreResult<void> update_record(const Store& store, std::string_view id,
                                const std::function<StoreResult<void>(SessionRecord&)>& change) {
  DORV_TRY(validate_session_id(id));
  auto lock = DORV_TRY(open_locked_file(store.lock_path(id)));
  auto rec = DORV_TRY(load_session_record(store, id));
  DORV_TRY(change(rec));
  rec.updated_at_ms = common::unix_ms_now();
  return save_session_record(store.record_path(id), rec);
}

// Keys are looked up before the session state, so a client repeating the request of a turn that is
// still running gets BeginReplayed with that turn's id rather than BeginBusy.
StoreResult<BeginTurnOutcome> begin_turn(const Store& store, std::string_view id,
                                         const std::string& turn_id,
                                         const std::optional<std::string>& key,
                                         const std::string& fingerprint) {
  BeginTurnOutcome out = BeginBusy{};
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    if (key)
      for (const auto& e : r.idempotency)
        if (e.key == *key) {
          // The same key with another request is a conflict; the error also skips the save.
          if (e.request_fingerprint != fingerprint)
            return std::unexpected(StoreError::idempotency_conflict(*key));
          out = BeginReplayed{e.turn_id};
          return {};
        }
    if (r.state == SessionState::Running || r.state == SessionState::Interrupting) {
      out = BeginBusy{};
      return {};
    }
    if (r.state == SessionState::Terminated) {
      out = BeginSealed{};
      return {};
    }
    // Session and turn share the new number: a session at generation 3 goes to 4 and its turn
    // records 4.
    r.generation = inc(r.generation);
    const auto now = common::unix_ms_now();
    TurnRecord t;
    t.id = turn_id;
    t.generation = r.generation;
    t.created_at_ms = now;
    // The stored turn is still Starting while the session already counts as Running, which makes a
    // second begin_turn busy before the process identity is known.
    r.turns.push_back(t);
    r.current_turn_id = turn_id;
    r.state = SessionState::Running;
    if (key) {
      r.idempotency.push_back({*key, turn_id, fingerprint, now});
      // The oldest keys go first. With a retention of 128, the 129th key drops the first, and a
      // repeat of that first request would then start a new turn.
      while (r.idempotency.size() > store.idempotency_retention)
        r.idempotency.erase(r.idempotency.begin());
    }
    out = BeginStarted{std::move(t)};
    return {};
  }));
  return out;
}

StoreResult<void> record_turn_root_identity(const Store& store, std::string_view id,
                                            std::string_view turn_id,
                                            const wire::ProcessIdentity& identity) {
  return update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    auto* t = r.find_turn(turn_id);
    if (!t) return std::unexpected(StoreError::not_found(turn_id));
    t->root_identity = identity;
    t->state = TurnState::Running;
    return {};
  });
}

StoreResult<void> mark_session_interrupting(const Store& store, std::string_view id,
                                            std::string_view turn_id) {
  return update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    // An interrupt aimed at a turn that is no longer current changes no state; an empty
    // current_turn_id compares unequal to any id.
    if (r.current_turn_id == turn_id) r.state = SessionState::Interrupting;
    return {};
  });
}

// Ends a turn, allowing for reports that arrive after another path ended it. A killed turn that is
// no longer current is left as it is, so the finisher of a killed process cannot reopen a
// Terminated session.
StoreResult<SessionRecord> update_turn_state_locked(const Store& store, std::string_view id,
                                                    std::string_view turn_id, TurnState state,
                                                    const std::optional<std::string>& disposition) {
  SessionRecord copy;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    const bool current = r.current_turn_id == turn_id;
    if (!current) {
      bool killed = false;
      TurnRecord* ended = nullptr;
      for (auto& t : r.turns)
        if (t.id == turn_id) {
          if (t.state == TurnState::Killed) killed = true;
          if (!ended && turn_terminal(t.state)) ended = &t;
        }
      if (killed) {
        copy = r;
        return {};
      }
      // The session is reopened only if the relabelled turn is the newest and none is current, so
      // a late interrupt does not disturb a later turn.
      if (ended) {
        // A late interrupt relabels a turn another path already ended; nothing else does.
        if (state == TurnState::Interrupted) {
          ended->state = state;
          ended->disposition = disposition;
          ended->completed_at_ms = common::unix_ms_now();
          // The kill made the finisher store a failure first; the session was interrupted, so
          // it stays open for the next turn as an interrupt leaves it.
          if (!r.current_turn_id && r.state == SessionState::Failed && &r.turns.back() == ended)
            r.state = SessionState::Idle;
        }
        copy = r;
        return {};
      }
    }
    auto* t = r.find_turn(turn_id);
    if (!t) return std::unexpected(StoreError::not_found(turn_id));
    t->state = state;
    t->disposition = disposition;
    t->completed_at_ms = common::unix_ms_now();
    // A turn that is not current can still be closed here, but the session state then belongs to
    // another turn and stays.
    if (current) {
      r.current_turn_id.reset();
      r.state = session_state_after(state);
    }
    copy = r;
    return {};
  }));
  return copy;
}

// Returns the turn it marked, or nothing if no current turn was found; the session becomes
// Terminated either way, so begin_turn answers BeginSealed from then on.
StoreResult<std::optional<TurnRecord>> mark_terminal_kill_pending(const Store& store,
                                                                  std::string_view id) {
  std::optional<TurnRecord> marked;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    if (r.current_turn_id)
      if (auto* t = r.find_turn(*r.current_turn_id)) {
        t->state = TurnState::Killed;
        t->disposition = "terminal_kill_pending";
        t->completed_at_ms = common::unix_ms_now();
        marked = *t;
      }
    r.current_turn_id.reset();
    r.state = SessionState::Terminated;
    return {};
  }));
  return marked;
}

StoreResult<SessionRecord> record_terminal_kill(const Store& store, std::string_view id,
                                                std::string_view turn_id,
                                                const std::string& disposition) {
  SessionRecord copy;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    // Only a turn already marked Killed takes the final disposition; its completion time stays
    // that of the first step.
    if (auto* t = r.find_turn(turn_id); t && t->state == TurnState::Killed)
      t->disposition = disposition;
    r.current_turn_id.reset();
    r.state = SessionState::Terminated;
    copy = r;
    return {};
  }));
  return copy;
}

StoreResult<bool> set_provider_session_id(const Store& store, std::string_view id,
                                          std::string_view turn_id,
                                          const std::string& provider_id) {
  bool changed = false;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    // A provider id reported by an outdated turn is ignored, and false is also returned when the
    // id is unchanged.
    if (r.current_turn_id == turn_id && r.provider_session_id != provider_id) {
      r.provider_session_id = provider_id;
      changed = true;
    }
    return {};
  }));
  return changed;
}

StoreResult<SessionEvent> append_session_event(const Store& store, std::string_view id,
                                               const std::optional<std::string>& turn_id,
                                               const std::string& kind, const json& data) {
  // Depth is checked before dump, which recurses and could exhaust the stack on deeply nested
  // data.
  if (nests_deeper_than(data, kEventDataDepthLimit))
    return std::unexpected(StoreError::event_too_deep());
  std::size_t size = 0;
  try {
    // The limit applies to the compact text in bytes: 32768 passes, 32769 is refused. dump throws
    // on strings that are not valid UTF-8.
    size = data.dump().size();
  } catch (const json::exception& e) {
    return std::unexpected(StoreError::io(std::string("invalid data: ") + e.what()));
  }
  if (size > kEventDataLimit) return std::unexpected(StoreError::event_too_large(size));
  SessionEvent ev;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    ev.cursor = r.next_event_cursor;
    ev.at_ms = common::unix_ms_now();
    ev.turn_id = turn_id;
    ev.kind = kind;
    ev.data = data;
    // Trimming does not reuse cursors: with a retention of 512, the 513th event of a new session
    // leaves cursors 2 to 513.
    r.next_event_cursor = inc(r.next_event_cursor);
    r.events.push_back(ev);
    while (r.events.size() > store.event_retention) r.events.erase(r.events.begin());
    return {};
  }));
  return ev;
}

// The state is tested on the listed copy and not again under the lock, so the pass relies on no
// turn starting or ending meanwhile. The first failing update stops it, with earlier sessions
// already saved.
StoreResult<std::vector<std::string>> recover_after_daemon_restart(const Store& store) {
  auto listed = DORV_TRY(list_session_records(store));
  std::vector<std::string> changed;
  for (const auto& l : listed) {
    if (l.state != SessionState::Starting && l.state != SessionState::Running &&
        l.state != SessionState::Interrupting)
      continue;
    DORV_TRY(update_record(store, l.id, [&](SessionRecord& r) -> StoreResult<void> {
      r.state = SessionState::Failed;
      r.current_turn_id.reset();
      r.last_error = std::string(kRestartError);
      if (!r.turns.empty()) {
        // begin_turn refuses to overlap turns, so the newest is the one that can have been active;
        // if it already ended, it keeps its result.
        auto& t = r.turns.back();
        if (t.state == TurnState::Starting || t.state == TurnState::Running) {
          t.state = TurnState::Failed;
          t.completed_at_ms = common::unix_ms_now();
          t.disposition = "daemon_restart";
        }
      }
      return {};
    }));
    changed.push_back(l.id);
  }
  return changed;
}

}  // namespace dorv::daemon::api_sessions
