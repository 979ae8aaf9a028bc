#include "daemon/api_sessions/controller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "daemon/api_sessions/updates.hpp"

namespace dorv::daemon::api_sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviewChars = 8192;
constexpr std::size_t kValueBytes = 8192;
constexpr std::uintmax_t kLogRotateBytes = 1u << 20;

void append_log(const fs::path& path, const std::string& raw) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto size = fs::file_size(path, ec);
  if (!ec && size >= kLogRotateBytes) {
    fs::path rotated = path;
    rotated += ".1";
    fs::rename(path, rotated, ec);
  }
  // The turn log holds the backend's raw output, tokens included: owner-only, like the session
  // log; one write per line, so concurrent appenders never interleave within a line.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)common::write_all(fd, raw + '\n');
  ::close(fd);
}

void append(const TurnContext& t, const char* kind, json data) {
  // A lost event loses only itself; the turn goes on.
  (void)append_session_event(t.store, t.session_id, t.turn_id, kind, data);
}

std::size_t dump_size(const json& v) {
  try {
    return v.dump().size();
  } catch (const json::exception&) {
    return SIZE_MAX;
  }
}

json cut_string(const json& obj, const char* key, std::size_t chars) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return std::string(common::utf8::first_chars(it->get_ref<const std::string&>(), chars));
}

json result_summary(const json& result) {
  json usage = nullptr;
  if (result.is_object())
    if (auto it = result.find("usage"); it != result.end() && dump_size(*it) <= 1024) usage = *it;
  return json{{"conversation_id", cut_string(result, "conversation_id", 64)},
              {"status", cut_string(result, "status", 32)},
              {"response", cut_string(result, "response", 700)},
              {"error", cut_string(result, "error", 200)},
              {"usage", usage},
              {"truncated", true}};
}

// The conversation id and verdict of an Antigravity result value; a value that does not read
// counts as a failure without an id.
void read_result_identity(const json& v, AntigravityResult& out) {
  std::optional<json> conv, status;
  if (v.is_object()) {
    if (auto it = v.find("conversation_id"); it != v.end()) conv = *it;
    if (auto it = v.find("status"); it != v.end()) status = *it;
  } else if (v.is_array() && !v.empty() && v.size() <= 2) {
    conv = v[0];
    if (v.size() == 2) status = v[1];
  } else {
    return;
  }
  if (conv && !conv->is_null() && !conv->is_string()) return;
  if (status && !status->is_null() && !status->is_string()) return;
  if (conv && conv->is_string() && !conv->get_ref<const std::string&>().empty())
    out.conversation_id = conv->get<std::string>();
  out.failed = !(status && status->is_string() && status->get<std::string>() == "SUCCESS");
}

std::optional<std::string> nonempty_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

BackendLine classify_backend_line(SessionBackend backend, std::string_view text) {
  json v;
  try {
    v = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Malformed{std::string(text), e.what()};
  }
  // Nothing past the depth an event may hold is copied or written: both would recurse per level.
  if (nests_deeper_than(v, kEventDataDepthLimit))
    return Malformed{std::string(text), "nests deeper than " +
                                            std::to_string(kEventDataDepthLimit) + " levels"};
  if (v.is_object()) {
    auto tag = [&](const char* key) -> std::string {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    switch (backend) {
      case SessionBackend::Claude:
        if (tag("type") == "system" && tag("subtype") == "init")
          if (auto id = nonempty_string(v, "session_id")) return ProviderSession{*id};
        break;
      case SessionBackend::Codex:
        if (tag("type") == "thread.started")
          if (auto id = nonempty_string(v, "thread_id")) return ProviderSession{*id};
        break;
      case SessionBackend::Antigravity:
        if (tag("event") == "init") {
          if (auto id = nonempty_string(v, "conversation_id")) return ProviderSession{*id};
        } else if (tag("event") == "result") {
          if (auto it = v.find("result"); it != v.end()) {
            AntigravityResult r;
            r.result = *it;
            read_result_identity(r.result, r);
            return r;
          }
        }
        break;
    }
  }
  return LineEvent{std::move(v)};
}

void record_provider_identity(const Store& store, const std::string& session_id,
                              const std::string& turn_id, const std::string& identity) {
  auto changed = set_provider_session_id(store, session_id, turn_id, identity);
  if (changed && *changed)
    (void)append_session_event(store, session_id, turn_id, "provider_identity",
                               json{{"provider_session_id", identity}});
}

void handle_backend_line(const TurnContext& t, const std::string& raw, ravelproc::StreamKind stream,
                         ResultOutcome& outcome) {
  append_log(t.log_path, raw);
  const std::string text = common::utf8::lossy(raw);
  const std::string preview(common::utf8::first_chars(text, kPreviewChars));
  if (t.backend == SessionBackend::Antigravity && stream == ravelproc::StreamKind::Stderr) {
    append(t, "backend_diagnostic", json{{"line", preview}});
    return;
  }
  append(t, "raw_jsonl", json{{"line", preview}});
  auto line = classify_backend_line(t.backend, text);
  if (auto* p = std::get_if<ProviderSession>(&line)) {
    record_provider_identity(t.store, t.session_id, t.turn_id, p->id);
  } else if (auto* r = std::get_if<AntigravityResult>(&line)) {
    if (r->conversation_id)
      record_provider_identity(t.store, t.session_id, t.turn_id, *r->conversation_id);
    append(t, "backend_result",
           dump_size(r->result) <= kValueBytes ? r->result : result_summary(r->result));
    outcome = r->failed ? ResultOutcome::Failure : ResultOutcome::Success;
  } else if (auto* e = std::get_if<LineEvent>(&line)) {
    append(t, "backend_event",
           dump_size(e->value) <= kValueBytes ? e->value : json{{"truncated", true}});
  } else {
    auto& m = std::get<Malformed>(line);
    append(t, "backend_malformed",
           json{{"line", std::string(common::utf8::first_chars(m.text, kPreviewChars))},
                {"error", m.error}});
  }
}

ResultOutcome run_turn_controller(ravelproc::NativeProcess& process, const TurnContext& t) {
  ResultOutcome outcome = ResultOutcome::None;
  for (;;) {
    auto r = process.read_combined(std::chrono::milliseconds(100));
    if (r.kind == ravelproc::ReadOutcome::Kind::Line) {
      handle_backend_line(t, r.line, r.stream, outcome);
      // Output shows the turn alive: its board lease is renewed (throttled by the board).
      if (t.board) board::renew_agent_lease(t.board->agents, t.session_id, t.turn_id);
      continue;
    }
    if (r.kind == ravelproc::ReadOutcome::Kind::Closed) break;
    if (process.returncode()) break;
  }
  (void)process.wait();
  for (auto& [line, stream] : process.drain_combined_lines())
    handle_backend_line(t, line, stream, outcome);
  return outcome;
}

std::pair<TurnState, std::string> final_turn_state(std::int32_t code, SessionBackend backend,
                                                   ResultOutcome outcome) {
  if (code != 0) return {TurnState::Failed, "exit_" + std::to_string(code)};
  if (backend != SessionBackend::Antigravity) return {TurnState::Completed, "exit_0"};
  switch (outcome) {
    case ResultOutcome::Success:
      return {TurnState::Completed, "exit_0"};
    case ResultOutcome::Failure:
      return {TurnState::Failed, "backend_result_error"};
    case ResultOutcome::None:
      break;
  }
  return {TurnState::Failed, "missing_result"};
}

void start_turn_threads(std::shared_ptr<ravelproc::NativeProcess> process, TurnContext turn,
                        std::function<void()> on_finished) {
  std::packaged_task<ResultOutcome()> task(
      [process, turn] { return run_turn_controller(*process, turn); });
  auto outcome = task.get_future();
  // The finisher owns the reader and joins it before it stores the turn's end, so no line of the
  // turn is handled after its end is recorded.
  std::jthread reader([task = std::move(task)]() mutable {
    common::set_thread_name("dorv-turn-read");
    task();
  });
  // Detached: it blocks in the wait for the backend's exit, which nothing interrupts, and holds
  // only the turn's own process and records; the service is reached through `on_finished`.
  std::thread([process, turn = std::move(turn), reader = std::move(reader),
               outcome = std::move(outcome), on_finished = std::move(on_finished)]() mutable {
    common::set_thread_name("dorv-turn-wait");
    auto code = process->wait();
    std::int32_t exit_code = code ? *code : 1;
    reader.join();
    ResultOutcome result = ResultOutcome::None;
    try {
      result = outcome.get();
    } catch (const std::exception& e) {
      // A reader that ended abnormally leaves no outcome: the turn ends as failed.
      common::log::warning("API session {} turn {}: the result reader failed: {}", turn.session_id,
                           turn.turn_id, e.what());
    } catch (...) {
      common::log::warning("API session {} turn {}: the result reader failed", turn.session_id,
                           turn.turn_id);
    }
    auto [state, disposition] = final_turn_state(exit_code, turn.backend, result);
    (void)update_turn_state_locked(turn.store, turn.session_id, turn.turn_id, state, disposition);
    if (on_finished) on_finished();
  }).detach();
}

}  // namespace dorv::daemon::api_sessions
