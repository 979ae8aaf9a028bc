#pragma once
// The session's card on the daemon's board: who the agent is (and which agent started it),
// posted before the agent starts, refreshed at most once a minute while it prints, and released
// when it exits. Every post is best-effort and silent.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::daemon::worker {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct BoardIdentity {
  std::string id;
  std::optional<std::string> parent;
  friend bool operator==(const BoardIdentity&, const BoardIdentity&) = default;
};

BoardIdentity resolve_board_identity(const std::string& session_id, const EnvList& client_env);

// The label of a harness on the board and in the snapshot's `backend`.
std::string_view harness_label(launch_plan::HarnessKind kind);

// Posts one card to the daemon's board route with its API token: 200 ms to connect, 500 ms in
// all. The reply's JSON, or why there is none (no daemon, no answer in time, a status but 200).
common::Result<nlohmann::json> post_board_agent(const std::optional<std::filesystem::path>& state,
                                                const nlohmann::ordered_json& card);

class BoardRegistration : public std::enable_shared_from_this<BoardRegistration> {
 public:
  BoardRegistration(std::optional<std::filesystem::path> state, std::string id,
                    std::uint64_t last_touch_ms)
      : state_(std::move(state)), id_(std::move(id)), last_touch_ms_(last_touch_ms) {}
  ~BoardRegistration();  // releases

  const std::string& id() const { return id_; }
  void touch_if_due();
  void release();
  bool released() const;
  std::uint64_t last_touch_ms() const { return last_touch_ms_.load(); }

 private:
  std::optional<std::filesystem::path> state_;
  std::string id_;
  mutable std::mutex mu_;
  bool released_ = false;
  std::atomic<std::uint64_t> last_touch_ms_;
  // The refresh post of touch_if_due, off the printing thread; joined before the next one starts
  // and in the destructor.
  std::mutex toucher_mu_;
  std::jthread toucher_;
  std::atomic<bool> toucher_busy_{false};
};

std::shared_ptr<BoardRegistration> register_board_agent(const std::filesystem::path& state,
                                                        const BoardIdentity& identity,
                                                        const std::optional<std::string>& cwd,
                                                        std::string_view kind);

// DORV_BOARD_ID and DORV_BOARD_OWNER set to the agent's id, DORV_BOARD_PARENT to its parent.
void apply_board_env(EnvList& env, const BoardIdentity& identity);

}  // namespace dorv::daemon::worker
