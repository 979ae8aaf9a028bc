#pragma once
// The two threads that watch one API turn's backend process: the reader turns every output line
// into the turn log and session events and learns the provider's conversation id; the finisher
// waits for the exit and stores the turn's end.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

// A classified line carries its parsed JSON by value.
#include <nlohmann/json.hpp>

#include "daemon/api_sessions/store.hpp"
#include "daemon/board/service.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::daemon::api_sessions {

enum class ResultOutcome { None, Success, Failure };

struct ProviderSession {
  std::string id;
};
struct AntigravityResult {
  std::optional<std::string> conversation_id;
  json result;
  bool failed = true;
};
struct LineEvent {
  json value;
};
struct Malformed {
  std::string text, error;
};
using BackendLine = std::variant<ProviderSession, AntigravityResult, LineEvent, Malformed>;

BackendLine classify_backend_line(SessionBackend backend, std::string_view text);

struct TurnContext {
  Store store;
  std::string session_id, turn_id;
  SessionBackend backend = SessionBackend::Claude;
  std::filesystem::path log_path;
  std::shared_ptr<board::BoardService> board;  // none: the turn is not on a board
};

void handle_backend_line(const TurnContext& turn, const std::string& raw,
                         ravelproc::StreamKind stream, ResultOutcome& outcome);
void record_provider_identity(const Store& store, const std::string& session_id,
                              const std::string& turn_id, const std::string& identity);
ResultOutcome run_turn_controller(ravelproc::NativeProcess& process, const TurnContext& turn);
// The turn's state and disposition from the exit code and the reader's outcome.
std::pair<TurnState, std::string> final_turn_state(std::int32_t exit_code, SessionBackend backend,
                                                   ResultOutcome outcome);

// Starts the reader and then the finisher; `on_finished` runs on the finisher once the turn's end
// is stored.
void start_turn_threads(std::shared_ptr<ravelproc::NativeProcess> process, TurnContext turn,
                        std::function<void()> on_finished);

}  // namespace dorv::daemon::api_sessions
