#pragma once
// The launch's identity on the daemon's agent board: a board id (reused from the surrounding
// session, or fresh, or a child of the session that owns the current agent), given to the agent
// and its tools through their environment, posted once at the start, refreshed at most once a
// minute while the agent produces output, and released when the run ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/launch_plan/records.hpp"
#include "runner/runner/daemon_port.hpp"

namespace dorv::runner {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
using EnvChangeList = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct BoardIdentity {
  std::string id;
  std::optional<std::string> parent;
  // Variables the agent's environment gets, in order.
  std::vector<std::pair<std::string, std::string>> env;
};

// "dorv-<pid>-<nanos>-<n>", n counting the ids this process generated.
std::string generate_board_id();
// The choice of board id and parent from IN_DORV, DORV_BOARD_ID, DORV_SESSION_ID,
// DORV_BOARD_PARENT and DORV_BOARD_OWNER (each trimmed; blank is absent).
BoardIdentity choose_board_identity(const EnvLookup& env,
                                    const std::function<std::string()>& fresh_id);

struct PresenceShared {
  std::mutex mu;
  bool released = false;
  // The board's request of the launch's daemon port, for the refreshes and the release.
  decltype(DaemonPort::post_board) post_board;
};

// Held by the runner around the run; destroying it releases the board entry.
class BoardPresence {
 public:
  BoardPresence(std::string id, std::filesystem::path state_dir,
                std::shared_ptr<PresenceShared> shared)
      : id_(std::move(id)), state_dir_(std::move(state_dir)), shared_(std::move(shared)) {}
  ~BoardPresence();
  BoardPresence(const BoardPresence&) = delete;
  BoardPresence& operator=(const BoardPresence&) = delete;
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::filesystem::path state_dir_;
  std::shared_ptr<PresenceShared> shared_;
};

struct BoardRegistration {
  // The board entry when the post succeeded.
  std::unique_ptr<BoardPresence> presence;
  // The identity variables, set for the agent even when the post failed.
  EnvChangeList env;
};

// Nothing without a state directory. The identity goes into the agent's environment (never into
// this process's: other threads may be reading it).
BoardRegistration register_board_presence(const std::optional<std::filesystem::path>& state_dir,
                                          const std::optional<std::string>& cwd,
                                          std::string_view kind, const DaemonPort& daemon);
// The board kind name of the plan's harness, then registration.
BoardRegistration child_env_and_board(const std::optional<std::filesystem::path>& state_dir,
                                      const launch_plan::LaunchPlan& plan,
                                      const DaemonPort& daemon);
// Called for every captured output line: at most one refresh a minute.
void touch_board_presence();

}  // namespace dorv::runner
