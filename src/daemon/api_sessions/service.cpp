#include "daemon/api_sessions/service.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/api_session_http/create_session.hpp"
#include "daemon/api_session_http/headless_plan.hpp"
#include "daemon/api_session_http/turn_command.hpp"
#include "daemon/api_sessions/controller.hpp"
#include "daemon/api_sessions/updates.hpp"
#include "daemon/process_kill/kill.hpp"
#include "sessions/session_registry/registry.hpp"

namespace dorv::daemon::api_sessions {

namespace fs = std::filesystem;
namespace ah = api_session_http;
using Clock = std::chrono::steady_clock;

namespace {

ah::StoreError http_error(const StoreError& e) {
  using K = StoreError::Kind;
  switch (e.kind) {
    case K::NotFound:
      return {ah::StoreError::Kind::NotFound, e.text};
    case K::Corrupt:
      return {ah::StoreError::Kind::Corrupt, e.text};
    case K::InvalidCwd:
      return {ah::StoreError::Kind::Invalid, e.text};
    case K::Conflict:
      return {ah::StoreError::Kind::IdempotencyConflict, e.text};
    default:
      return {ah::StoreError::Kind::Storage, e.text};
  }
}

ah::SessionSnapshot snapshot(const SessionRecord& r) {
  ah::SessionSnapshot s;
  for (const auto& i : r.idempotency)
    s.idempotency.push_back({i.key, i.turn_id, i.request_fingerprint});
  s.next_event_cursor = r.next_event_cursor;
  // A record the store saved or loaded always has its view; the events are the view's own.
  auto view = record_view(r);
  if (!view) {
    common::log::warning("API session {}: no view of the record: {}", r.id, view.error().message());
    return s;
  }
  const json& events = (*view)["events"];
  for (std::size_t i = 0; i < r.events.size() && i < events.size(); ++i)
    s.events.push_back({r.events[i].cursor, events[i]});
  s.view = std::move(*view);
  return s;
}

// The daemon-wide count of live session processes, bounded by DORV_MAX_INSTANCES.
std::atomic<std::uint64_t> g_live_slots{0};

// The launches' cap, read the way the session registry reads it; 0 is no cap.
std::uint64_t max_instances() {
  return session_registry::instance_limits().max;
}

bool acquire_slot() {
  const auto max = max_instances();
  auto cur = g_live_slots.load();
  do {
    if (max != 0 && cur >= max) return false;
  } while (!g_live_slots.compare_exchange_weak(cur, cur + 1));
  return true;
}
void release_slot() {
  g_live_slots.fetch_sub(1);
}

ah::HeadlessSessionFacts facts_of(const SessionRecord& r) {
  ah::HeadlessSessionFacts f;
  f.backend = std::string(backend_value(r.backend));
  f.cwd = r.cwd;
  f.model = r.resolved_settings.model;
  f.model_provider = r.resolved_settings.model_provider;
  f.harness = r.resolved_settings.harness;
  f.routing_mode = r.resolved_settings.routing_mode;
  f.safe = r.resolved_settings.safe;
  f.provider_session_id = r.provider_session_id;
  f.generation = r.generation;
  if (!r.turns.empty()) f.last_turn_state = std::string(turn_state_value(r.turns.back().state));
  return f;
}

launch_plan::HarnessKind harness_of(SessionBackend b) {
  return b == SessionBackend::Codex         ? launch_plan::HarnessKind::Codex
         : b == SessionBackend::Antigravity ? launch_plan::HarnessKind::Antigravity
                                            : launch_plan::HarnessKind::Claude;
}

// The board's word for the agent a session runs.
std::string_view board_kind(SessionBackend b) {
  switch (b) {
    case SessionBackend::Codex:
      return "codex";
    case SessionBackend::Antigravity:
      return "antigravity";
    default:
      return "claude";
  }
}

bool resume_allowed(const SessionRecord& r) {
  if (r.generation == 0) return true;
  if (r.provider_session_id && !r.provider_session_id->empty()) return true;
  return r.backend == SessionBackend::Antigravity && !r.turns.empty() &&
         (r.turns.back().state == TurnState::Interrupted ||
          r.turns.back().state == TurnState::Failed);
}

}  // namespace

Service::Service(fs::path state, std::shared_ptr<board::BoardService> board)
    : board_(std::move(board)) {
  store_.state_dir = std::move(state);
}

std::shared_ptr<std::mutex> Service::session_lock_for_id(const std::string& id) {
  std::lock_guard g(locks_mu_);
  auto& m = locks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Service::Handle Service::take_running(const std::string& id) {
  std::lock_guard g(turns_mu_);
  auto it = turns_.find(id);
  if (it == turns_.end()) return nullptr;
  auto h = std::move(it->second);
  turns_.erase(it);
  return h;
}
void Service::put_running(const std::string& id, Handle h) {
  std::lock_guard g(turns_mu_);
  turns_[id] = std::move(h);
}
void Service::turn_finished(const std::string& id, const Handle& h) {
  release_slot();
  std::lock_guard g(turns_mu_);
  if (auto it = turns_.find(id); it != turns_.end() && it->second == h) turns_.erase(it);
}

common::Result<std::vector<ah::SessionSnapshot>, ah::StoreError> Service::list() {
  auto rows = list_session_records(store_);
  if (!rows) return std::unexpected(http_error(rows.error()));
  std::vector<ah::SessionSnapshot> out;
  for (const auto& r : *rows) out.push_back(snapshot(r));
  return out;
}

common::Result<ah::SessionSnapshot, ah::StoreError> Service::create(const ah::CreateInput& in) {
  auto cwd = ah::canonical_session_cwd(in.cwd);
  if (!cwd) return std::unexpected(ah::StoreError{ah::StoreError::Kind::Invalid, cwd.error().text});
  SessionRecord rec;
  rec.backend = backend_from_value(in.backend).value_or(SessionBackend::Claude);
  rec.cwd = cwd->string();
  rec.name = in.name;
  rec.origin = in.origin ? origin_from_value(*in.origin).value_or(SessionOrigin::Unknown)
                         : SessionOrigin::Unknown;
  rec.resolved_settings.model = in.model;
  rec.resolved_settings.safe = in.safe.value_or(false);
  auto id = ah::create_under_lock(
      store_.state_dir, [&](const std::string& id, std::uint64_t created) -> common::Result<void> {
        rec.id = id;
        rec.created_at_ms = rec.updated_at_ms = created;
        if (auto s = save_session_record(store_.record_path(id), rec); !s)
          return common::fail(s.error().text);
        return {};
      });
  if (!id) return std::unexpected(ah::StoreError{ah::StoreError::Kind::Storage, id.error().text});
  if (board_) {
    // The session is on the board from its creation, without a lease until a turn runs.
    board::AgentUpdate card;
    card.id = rec.id;
    card.cwd = rec.cwd;
    card.kind = std::string(board_kind(rec.backend));
    if (in.board_parent && !ah::is_blank(*in.board_parent)) card.parent = *in.board_parent;
    (void)board::upsert_agent(board_->agents, card);
  }
  return snapshot(rec);
}

common::Result<ah::SessionSnapshot, ah::StoreError> Service::load(const std::string& id) {
  auto r = load_session_record(store_, id);
  if (!r) return std::unexpected(http_error(r.error()));
  return snapshot(*r);
}

bool Service::interrupt_session(const std::string& id, ravelproc::NativeProcess& process) {
  auto rec = load_session_record(store_, id);
  if (!rec || !rec->current_turn_id) return true;
  const std::string turn = *rec->current_turn_id;
  (void)mark_session_interrupting(store_, id, turn);
  (void)append_session_event(store_, id, turn, "interrupt_requested",
                             json{{"grace_ms", interrupt_grace.count()}});
  const auto* t = rec->find_turn(turn);
  std::optional<wire::ProcessIdentity> root = t ? t->root_identity : std::nullopt;
  // The turn runs in its own process group: Ctrl+C reaches the backend and its children.
  if (root) (void)process.interrupt();
  const auto start = Clock::now();
  while (!process.returncode() && Clock::now() - start < interrupt_grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  bool forced = false;
  if (!process.returncode()) {
    if (root) process_kill::kill_identified_process_tree(*root, process_kill::Signal::Kill);
    (void)process.kill();
    forced = true;
  }
  (void)update_turn_state_locked(store_, id, turn, TurnState::Interrupted,
                                 forced ? "forced_interrupt" : "graceful_interrupt");
  return forced;
}

common::Result<ah::InterruptOutcome, ah::StoreError> Service::interrupt(const std::string& id) {
  auto lock = session_lock_for_id(id);
  std::lock_guard g(*lock);
  auto h = take_running(id);
  if (!h || h->returncode()) return ah::NotRunning{};
  const bool forced = interrupt_session(id, *h);
  release_board_lease(id);
  return ah::Interrupted{forced};
}

ah::StartOutcome Service::start_turn(const ah::StartTurn& req) {
  using TE = ah::TurnError;
  auto lock = session_lock_for_id(req.session_id);
  std::lock_guard g(*lock);
  auto rec = load_session_record(store_, req.session_id);
  if (!rec) return TE{TE::Kind::NotFound, rec.error().text};
  if (rec->state == SessionState::Terminated) return TE{TE::Kind::Terminated, ""};
  if (req.key)
    for (const auto& e : rec->idempotency)
      if (e.key == *req.key) {
        if (e.request_fingerprint == req.fingerprint) return ah::Replayed{e.turn_id};
        return TE{TE::Kind::IdempotencyConflict, ""};
      }
  const bool active =
      rec->state == SessionState::Running || rec->state == SessionState::Interrupting;
  if (auto h = take_running(req.session_id)) {
    if (req.interrupt_running) {
      (void)interrupt_session(req.session_id, *h);
    } else if (active) {
      put_running(req.session_id, std::move(h));
      return ah::Busy{};
    }
  } else if (active) {
    return ah::Busy{};
  }
  rec = load_session_record(store_, req.session_id);
  if (!rec) return TE{TE::Kind::NotFound, rec.error().text};
  if (!resume_allowed(*rec)) return TE{TE::Kind::ResumeUnavailable, ""};
  auto plan = ah::prepare_headless_turn(facts_of(*rec), req.message);
  if (!plan) return TE{TE::Kind::Launch, plan.error().text};
  const std::string turn_id = ah::turn_id(rec->generation, common::unix_ms_now());
  auto claimed = begin_turn(store_, req.session_id, turn_id, req.key, req.fingerprint);
  if (!claimed) {
    if (claimed.error().kind == StoreError::Kind::Conflict)
      return TE{TE::Kind::IdempotencyConflict, ""};
    return TE{TE::Kind::Launch, claimed.error().text};
  }
  if (auto* r = std::get_if<BeginReplayed>(&*claimed)) return ah::Replayed{r->turn_id};
  if (std::holds_alternative<BeginBusy>(*claimed)) return ah::Busy{};
  if (std::holds_alternative<BeginSealed>(*claimed)) return TE{TE::Kind::Terminated, ""};
  const TurnRecord turn = std::get<BeginStarted>(*claimed).turn;

  auto fail_launch = [&](const std::string& text) -> ah::StartOutcome {
    (void)update_turn_state_locked(store_, req.session_id, turn.id, TurnState::Failed,
                                   "launch_failed");
    return TE{TE::Kind::Launch, text};
  };
  auto current = load_session_record(store_, req.session_id);
  if (!current) return fail_launch(current.error().text);
  if (auto c = ah::check_turn_plan(*plan, current->cwd, harness_of(current->backend),
                                   current->current_turn_id, turn.id);
      !c)
    return fail_launch(c.error().text);
  if (auto l = launch_turn(req.session_id, *current, *plan, turn); !l)
    return fail_launch(l.error().text);
  return ah::Started{turn.id, turn.generation};
}

common::Result<void> Service::launch_turn(const std::string& id, const SessionRecord& current,
                                          const ah::HeadlessTurnPlan& plan,
                                          const TurnRecord& turn) {
  auto cmd = ah::build_headless_turn_command(plan, current.cwd, id, std::nullopt);
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args(cmd.argv);
  cfg.cwd = cmd.cwd;
  auto env = cmd.env;
  env.insert(env.end(), plan.extra_env.begin(), plan.extra_env.end());
  cfg.env = std::move(env);
  cfg.capture = true;
  cfg.stderr_apart = true;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  cfg.new_process_group = true;
  cfg.creation_flags = ravelproc::kCreateNoWindow;
  auto process = std::make_shared<ravelproc::NativeProcess>(std::move(cfg));
  if (!acquire_slot())
    return common::fail("daemon session limit reached (" + std::to_string(max_instances()) + ")");
  if (auto s = process->start(); !s) {
    release_slot();
    return common::fail(s.error().message());
  }
  if (auto pid = process->pid()) {
    wire::ProcessIdentity root{*pid, 0};
    if (auto secs = process_scan::process_start_secs(*pid)) root.start_time = *secs;
    (void)record_turn_root_identity(store_, id, turn.id, root);
  }
  put_running(id, process);
  if (board_)
    board::touch_api_session_card(board_->agents, id, current.cwd, board_kind(current.backend),
                                  turn.id);
  TurnContext ctx{store_, id, turn.id, current.backend, store_.log_path(id, turn.generation),
                  board_};
  std::weak_ptr<Service> self = weak_from_this();
  // The sidecar (an Antigravity overlay) lives until the turn has ended.
  start_turn_threads(process, std::move(ctx),
                     [self, id, process, turn_id = turn.id, sidecar = plan.sidecar] {
                       if (auto s = self.lock()) {
                         if (s->board_) board::clear_agent_work(s->board_->agents, id, turn_id);
                         s->turn_finished(id, process);
                         s->deliver_next_injection(id);
                       } else {
                         release_slot();
                       }
                     });
  return {};
}

common::Result<void, ah::TurnError> Service::terminate(const std::string& id) {
  if (auto t = terminate_api_session(*this, id); !t) {
    if (t.error().message() == "NotFound")
      return std::unexpected(ah::TurnError{ah::TurnError::Kind::NotFound, t.error().message()});
    return std::unexpected(ah::TurnError{ah::TurnError::Kind::KillTimeout, t.error().message()});
  }
  return {};
}

common::Result<void> terminate_api_session(Service& s, const std::string& id) {
  auto lock = s.session_lock_for_id(id);
  std::lock_guard g(*lock);
  auto marked = mark_terminal_kill_pending(s.store(), id);
  if (!marked) return common::fail("NotFound");
  s.release_board_lease(id);
  auto h = s.take_running_for_kill(id);
  const auto& turn = *marked;
  if (!h) {
    if (turn) (void)record_terminal_kill(s.store(), id, turn->id, "terminal_kill");
    return {};
  }
  // Each kill waits at most a second for its thread; a stuck kill must not hold the request.
  auto bounded = [](std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // Detached: a kill can block in the system past the second (a process stuck in the kernel),
    // nothing interrupts it, and it holds only its own target.
    std::thread([f = std::move(f), done] {
      common::set_thread_name("dorv-api-kill");
      f();
      done->set_value();
    }).detach();
    return fut.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  };
  if (turn && turn->root_identity) {
    auto root = *turn->root_identity;
    (void)bounded(
        [root] { process_kill::kill_identified_process_tree(root, process_kill::Signal::Kill); });
  }
  bool reported = bounded([h] { (void)h->kill(); });
  const auto start = Clock::now();
  while (!h->returncode() && Clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const bool clean = reported && h->returncode().has_value();
  if (turn)
    (void)record_terminal_kill(s.store(), id, turn->id,
                               clean ? "terminal_kill" : "terminal_kill_timeout");
  if (!clean) return common::fail("KillTimeout");
  return {};
}

// ---- injections

namespace {

using IE = ah::InjectError;

IE inject_error_from_store(const StoreError& e) {
  if (e.kind == StoreError::Kind::NotFound) return {IE::Kind::NotFound, ""};
  return {IE::Kind::Internal, e.text};
}

std::optional<std::string> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::string kind_of(const json& j) {
  return opt_text(j, "kind").value_or("directive");
}
std::string state_of(const json& j) {
  return opt_text(j, "state").value_or("queued");
}
std::uint64_t seq_of(const json& j) {
  auto it = j.find("seq");
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Rewrites the record with its keys in their written order, whatever order the edits left.
json ordered_injection(const json& j) {
  static constexpr const char* kKeys[] = {"seq",
                                          "client_msg_id",
                                          "message",
                                          "from",
                                          "ticket",
                                          "interrupt",
                                          "state",
                                          "submitted_at_ms",
                                          "delivered_at_ms",
                                          "turn_id",
                                          "error",
                                          "kind",
                                          "message_sha256",
                                          "superseded_by_seq"};
  json out = json::object();
  for (const char* k : kKeys)
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out[k] = *it;
  return out;
}

json* find_injection(SessionRecord& r, std::uint64_t seq) {
  for (auto& j : r.injections)
    if (seq_of(j) == seq) return &j;
  return nullptr;
}

bool harness_takes_injections(const std::string& harness) {
  const std::string lower = common::ascii::lower(harness);
  for (const char* ok : {"default", "claude", "codex", "agy", "antigravity"})
    if (lower == ok) return true;
  return false;
}

ah::InjectOutcome outcome_for(const std::string& id, const json& rec, bool duplicate) {
  ah::InjectOutcome o;
  o.state = state_of(rec);
  o.accepted = o.state != "failed";
  o.session_id = id;
  o.seq = seq_of(rec);
  o.turn_id = opt_text(rec, "turn_id");
  o.error = opt_text(rec, "error");
  o.duplicate = duplicate;
  return o;
}

struct Recorded {
  json record;
  bool duplicate = false;
  std::vector<json> superseded;  // the queued directives this one superseded, as saved
};

common::Result<Recorded, IE> record_injection(const Store& store, const std::string& id,
                                              const ah::InjectTurnRequest& req) {
  std::optional<IE> refusal;
  Recorded out;
  std::vector<std::uint64_t> superseded;
  const std::string kind = req.kind.value_or("directive");
  const std::string msg_id = req.client_msg_id.value_or("");
  auto saved = update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    if (ah::is_blank(req.message)) {
      refusal = IE{IE::Kind::Invalid, "message must not be empty"};
      return {};
    }
    if (ah::is_blank(msg_id)) {
      refusal = IE{IE::Kind::Invalid, "client_msg_id must not be empty"};
      return {};
    }
    for (const auto& j : r.injections)
      if (opt_text(j, "from") == req.from && opt_text(j, "client_msg_id") == msg_id) {
        if (opt_text(j, "message") == req.message && kind_of(j) == kind) {
          out = {j, true};
        } else {
          refusal = IE{IE::Kind::Conflict, ""};
        }
        return {};
      }
    if (r.state == SessionState::Terminated) {
      refusal = IE{IE::Kind::Sealed, ""};
      return {};
    }
    if (const auto& h = r.resolved_settings.harness; h && !harness_takes_injections(*h)) {
      refusal = IE{IE::Kind::HarnessNotSupported, *h};
      return {};
    }
    const std::uint64_t seq = r.injections.empty() ? 1 : seq_of(r.injections.back()) + 1;
    if (kind == "directive")
      for (auto& j : r.injections)
        if (kind_of(j) == "directive" && opt_text(j, "from") == req.from &&
            !j.contains("superseded_by_seq")) {
          j["superseded_by_seq"] = seq;
          const bool was_queued = state_of(j) == "queued";
          if (was_queued) {
            j["state"] = "superseded";
            superseded.push_back(seq_of(j));
          }
          j = ordered_injection(j);
          if (was_queued) out.superseded.push_back(j);
        }
    json rec{{"seq", seq},
             {"client_msg_id", msg_id},
             {"message", req.message},
             {"from", req.from ? json(*req.from) : json(nullptr)},
             {"ticket", req.ticket ? json(*req.ticket) : json(nullptr)},
             {"interrupt", req.interrupt},
             {"state", "queued"},
             {"submitted_at_ms", common::unix_ms_now()},
             {"kind", kind},
             {"message_sha256", common::sha256::hex(req.message)}};
    out.record = ordered_injection(rec);
    out.duplicate = false;
    r.injections.push_back(out.record);
    return {};
  });
  if (!saved) return std::unexpected(inject_error_from_store(saved.error()));
  if (refusal) return std::unexpected(*refusal);
  if (!out.duplicate) {
    const auto seq = seq_of(out.record);
    for (auto s : superseded)
      (void)append_session_event(store, id, std::nullopt, "injection_superseded",
                                 json{{"seq", s}, {"superseded_by_seq", seq}});
    (void)append_session_event(store, id, std::nullopt, "injection_queued",
                               json{{"seq", seq},
                                    {"client_msg_id", msg_id},
                                    {"from", req.from ? json(*req.from) : json(nullptr)},
                                    {"interrupt", req.interrupt}});
  }
  return out;
}

// Queued and not yet superseded becomes delivering; the copy when it was claimed.
StoreResult<std::optional<json>> claim_injection(const Store& store, const std::string& id,
                                                 std::uint64_t seq) {
  std::optional<json> claimed;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    if (auto* j = find_injection(r, seq);
        j && state_of(*j) == "queued" && !j->contains("superseded_by_seq")) {
      (*j)["state"] = "delivering";
      claimed = *j;
    }
    return {};
  }));
  return claimed;
}

StoreResult<json> settle_injection(const Store& store, const std::string& id, std::uint64_t seq,
                                   const std::function<void(json&)>& change) {
  json out;
  DORV_TRY(update_record(store, id, [&](SessionRecord& r) -> StoreResult<void> {
    auto* j = find_injection(r, seq);
    if (!j) return std::unexpected(StoreError::not_found(id));
    change(*j);
    *j = ordered_injection(*j);
    out = *j;
    return {};
  }));
  return out;
}

}  // namespace

common::Result<json, ah::InjectError> Service::deliver_injection(const std::string& id,
                                                                 std::uint64_t seq,
                                                                 bool interrupt_running) {
  std::lock_guard delivery(delivery_mu_);
  auto claimed = claim_injection(store_, id, seq);
  if (!claimed) return std::unexpected(inject_error_from_store(claimed.error()));
  if (!*claimed) {
    auto rec = load_session_record(store_, id);
    if (!rec) return std::unexpected(inject_error_from_store(rec.error()));
    if (auto* j = find_injection(*rec, seq)) return *j;
    return std::unexpected(IE{IE::Kind::Internal, "recorded injections are never removed"});
  }
  const json& inj = **claimed;
  const std::string key = "inject-" + std::to_string(seq);
  const std::string fingerprint =
      "inject:v1:" + std::to_string(seq) + ":" + opt_text(inj, "client_msg_id").value_or("");
  const std::string message = opt_text(inj, "message").value_or("");
  std::optional<std::string> delivered, failed;
  bool busy = false;
  {
    auto lock = session_lock_for_id(id);
    std::lock_guard g(*lock);
    auto rec = load_session_record(store_, id);
    if (!rec) {
      failed = "NotFound";
    } else if (rec->state == SessionState::Terminated) {
      failed = "session terminated";
    } else {
      for (const auto& e : rec->idempotency)
        if (e.key == key) {
          if (e.request_fingerprint == fingerprint)
            delivered = e.turn_id;
          else
            failed = "IdempotencyConflict";
          break;
        }
    }
    if (!delivered && !failed) {
      const bool active =
          rec->state == SessionState::Running || rec->state == SessionState::Interrupting;
      if (auto h = take_running(id)) {
        if (interrupt_running) {
          (void)interrupt_session(id, *h);
        } else if (active) {
          put_running(id, std::move(h));
          busy = true;
        }
      } else if (active) {
        busy = true;
      }
    }
    if (!delivered && !failed && !busy) {
      rec = load_session_record(store_, id);
      if (!rec) {
        failed = "NotFound";
      } else if (!resume_allowed(*rec)) {
        failed = "ResumeUnavailable";
      } else if (auto plan = ah::prepare_headless_turn(facts_of(*rec), message); !plan) {
        failed = plan.error().text;
      } else {
        auto begun = begin_turn(store_, id, ah::turn_id(rec->generation, common::unix_ms_now()),
                                key, fingerprint);
        if (!begun) {
          failed = begun.error().kind == StoreError::Kind::Conflict ? "IdempotencyConflict"
                                                                    : begun.error().text;
        } else if (auto* st = std::get_if<BeginStarted>(&*begun)) {
          auto current = load_session_record(store_, id);
          common::Result<void> launched =
              current ? launch_turn(id, *current, *plan, st->turn)
                      : common::Result<void>(common::fail(current.error().text));
          if (launched) {
            delivered = st->turn.id;
          } else {
            (void)update_turn_state_locked(store_, id, st->turn.id, TurnState::Failed,
                                           "launch_failed");
            failed = launched.error().text;
          }
        } else if (auto* rp = std::get_if<BeginReplayed>(&*begun)) {
          delivered = rp->turn_id;
        } else if (std::holds_alternative<BeginBusy>(*begun)) {
          busy = true;
        } else {
          failed = "session terminated";
        }
      }
    }
  }
  StoreResult<json> after = json();
  if (busy) {
    after = settle_injection(store_, id, seq, [](json& j) {
      if (state_of(j) == "delivering")
        j["state"] = j.contains("superseded_by_seq") ? "superseded" : "queued";
    });
  } else if (delivered) {
    after = settle_injection(store_, id, seq, [&](json& j) {
      auto st = state_of(j);
      if (st == "queued" || st == "delivering") {
        j["state"] = "delivered";
      } else if (!(st == "superseded" && !j.contains("turn_id"))) {
        return;
      }
      j["turn_id"] = *delivered;
      j["delivered_at_ms"] = common::unix_ms_now();
    });
    if (after)
      (void)append_session_event(store_, id, *delivered, "injection_delivered",
                                 json{{"seq", seq}, {"turn_id", *delivered}});
  } else {
    after = settle_injection(store_, id, seq, [&](json& j) {
      auto st = state_of(j);
      if (st != "queued" && st != "delivering") return;
      j["state"] = "failed";
      j["error"] = *failed;
    });
    if (after) {
      (void)append_session_event(store_, id, std::nullopt, "injection_failed",
                                 json{{"seq", seq}, {"error", *failed}});
      notify_directive_sender(id, *after);
    }
  }
  if (!after) return std::unexpected(inject_error_from_store(after.error()));
  return *after;
}

void Service::notify_directive_sender(const std::string& session_id, const json& j) {
  if (!board_ || kind_of(j) != "directive") return;
  if (auto t = j.find("turn_id"); t != j.end() && !t->is_null()) return;
  const auto from = opt_text(j, "from");
  if (!from || ah::is_blank(*from)) return;
  std::string reason;
  const std::string state = state_of(j);
  if (state == "failed") {
    reason = "failed before delivery";
  } else if (auto by = j.find("superseded_by_seq");
             state == "superseded" && by != j.end() && by->is_number_unsigned()) {
    reason = "was superseded by your directive #" + std::to_string(by->get<std::uint64_t>());
  } else {
    return;
  }
  board::post_daemon_message(
      board_->messages, *from,
      "Directive #" + std::to_string(seq_of(j)) + " for " + session_id + " " + reason + ".");
}

bool Service::try_deliver_next_injection(const std::string& id) {
  std::lock_guard delivery(delivery_mu_);
  auto rec = load_session_record(store_, id);
  if (!rec) return true;
  const bool queued = std::any_of(rec->injections.begin(), rec->injections.end(),
                                  [](const json& j) { return state_of(j) == "queued"; });
  if (!queued) return true;
  if (rec->state != SessionState::Starting && rec->state != SessionState::Idle &&
      rec->state != SessionState::Failed) {
    // A running turn delivers the queue when it ends; without one the session is between
    // states (an interrupt still settling) and the caller should look again shortly.
    std::lock_guard g(turns_mu_);
    return turns_.count(id) > 0;
  }
  for (const auto& j : rec->injections)
    if (state_of(j) == "queued") {
      (void)deliver_injection(id, seq_of(j), false);
      return true;
    }
  return true;
}

void Service::deliver_next_injection(const std::string& id) {
  if (try_deliver_next_injection(id)) return;
  // Never leave a queued injection behind because a turn ended while the session record was
  // still settling: look again for a little while, off the caller's thread.
  std::weak_ptr<Service> self = weak_from_this();
  std::thread([self, id] {
    common::set_thread_name("dorv-inject-retry");
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto s = self.lock();
      if (!s || s->try_deliver_next_injection(id)) return;
    }
  }).detach();  // bounded (5 s); holds only a weak reference to the service
}

common::Result<ah::InjectOutcome, ah::InjectError> Service::enqueue(
    const std::string& id, const ah::InjectTurnRequest& req) {
  auto rec = DORV_TRY(record_injection(store_, id, req));
  for (const auto& j : rec.superseded) notify_directive_sender(id, j);
  if (rec.duplicate || state_of(rec.record) != "queued")
    return outcome_for(id, rec.record, rec.duplicate);
  const auto seq = seq_of(rec.record);
  if (req.interrupt) {
    auto after = DORV_TRY(deliver_injection(id, seq, true));
    return outcome_for(id, after, false);
  }
  auto session = load_session_record(store_, id);
  if (!session) return std::unexpected(inject_error_from_store(session.error()));
  if (session->state == SessionState::Starting || session->state == SessionState::Idle ||
      session->state == SessionState::Failed)
    deliver_next_injection(id);
  session = load_session_record(store_, id);
  if (!session) return std::unexpected(inject_error_from_store(session.error()));
  if (auto* j = find_injection(*session, seq)) return outcome_for(id, *j, false);
  return std::unexpected(IE{IE::Kind::Internal, "recorded injections are never removed"});
}

std::shared_ptr<Service> service_for(const fs::path& state,
                                     std::shared_ptr<board::BoardService> board) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<Service>> services;
  std::lock_guard g(mu);
  auto& s = services[state.string()];
  if (!s) s = std::make_shared<Service>(state, std::move(board));
  return s;
}

common::Result<void> startup_pass(const fs::path& state) {
  Store store{state};
  auto listed = list_session_records(store);
  if (!listed) return common::fail(listed.error().text);
  for (const auto& r : *listed) {
    if (r.state != SessionState::Failed && r.state != SessionState::Terminated) continue;
    auto lock = open_locked_file(store.lock_path(r.id));
    if (!lock) continue;
    auto again = load_session_record(store, r.id);
    if (again &&
        (again->state == SessionState::Failed || again->state == SessionState::Terminated)) {
      std::error_code ec;
      fs::remove(store.record_path(r.id), ec);
    }
  }
  if (auto rec = recover_after_daemon_restart(store); !rec) return common::fail(rec.error().text);
  return {};
}

}  // namespace dorv::daemon::api_sessions
