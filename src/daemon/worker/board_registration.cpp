/*
 * Works out which board id and parent a session has from its client's environment, and keeps that
 * agent's card current through posts to the daemon. The identity goes both into the first card
 * and, through the environment list, to the agent, where a nested launch reads it back to find its
 * parent. A registration then sends touches from a background thread and a single release; one
 * mutex covers the released flag and the posts that depend on it, so no touch follows the release.
 */
#include "daemon/worker/board_registration.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "core/board/client.hpp"
#include "core/state_paths.hpp"
#include "daemon/worker/worker_shared.hpp"

namespace dorv::daemon::worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The last entry decides even when blank: A=x followed by A=" " gives nullopt, not "x".
std::optional<std::string> last_value(const EnvList& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : env)
    if (common::ascii::iequals(k, name)) {
      auto t = std::string(common::ascii::trim(v));
      out = t.empty() ? std::nullopt : std::optional(t);
    }
  return out;
}

void remove_ci(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& p) { return common::ascii::iequals(p.first, name); });
}

}  // namespace

BoardIdentity resolve_board_identity(const std::string& session_id, const EnvList& client_env) {
  const bool nested = last_value(client_env, "IN_DORV") == std::optional<std::string>("1");
  const auto board = last_value(client_env, "DORV_BOARD_ID");
  const auto env_session = last_value(client_env, "DORV_SESSION_ID");
  const auto parent = last_value(client_env, "DORV_BOARD_PARENT");
  const auto owner = last_value(client_env, "DORV_BOARD_OWNER");
  // A nested launch sees its launcher's DORV_BOARD_ID. It counts as inherited when it equals the
  // launcher's session or owner id; any other value was chosen for this launch and is used as the
  // id.
  const bool inherited = board && nested && (board == env_session || board == owner);
  if (board && !inherited) {
    BoardIdentity id{*board, parent};
    // An owner equal to the board id is skipped, or the agent would be its own parent.
    if (!id.parent && owner && owner != board) id.parent = owner;
    return id;
  }
  if (nested) {
    // With DORV_BOARD_ID=a and DORV_BOARD_OWNER=a, nested session s2 becomes id s2 with parent a.
    // DORV_BOARD_PARENT is not used here, since it names the launcher's own parent.
    BoardIdentity id{session_id, owner};
    if (!id.parent) id.parent = board;
    if (!id.parent) id.parent = env_session;
    return id;
  }
  if (env_session) return BoardIdentity{*env_session, parent};
  return BoardIdentity{session_id, parent};
}

std::string_view harness_label(launch_plan::HarnessKind kind) {
  switch (kind) {
    case launch_plan::HarnessKind::Claude:
      return "claude";
    case launch_plan::HarnessKind::Codex:
      return "codex";
    case launch_plan::HarnessKind::DeepSeek:
      return "dsh";
    case launch_plan::HarnessKind::OpenCode:
      return "opencode";
    case launch_plan::HarnessKind::Antigravity:
      return "agy";
  }
  return "claude";
}

common::Result<nlohmann::json> post_board_agent(const std::optional<fs::path>& state_in,
                                                const nlohmann::ordered_json& card) {
  const auto state = board::resolve_daemon_state_dir(state_in);
  if (!state) return common::fail("board post: no state directory");
  auto reply = board::post_board_json(*state, "/v1/board/agents", card, 200ms, 500ms);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return nlohmann::json::parse(reply->dump());
}

std::shared_ptr<BoardRegistration> register_board_agent(const fs::path& state,
                                                        const BoardIdentity& identity,
                                                        const std::optional<std::string>& cwd,
                                                        std::string_view kind) {
  nlohmann::ordered_json card;
  card["id"] = identity.id;
  card["cwd"] = cwd.value_or("");
  card["kind"] = kind;
  card["active"] = true;
  if (identity.parent) card["parent"] = *identity.parent;
  (void)post_board_agent(state, card);
  // A registration is returned even if the post failed, so later touches and the release are still
  // tried. Starting from the present time makes the first touch due a minute from now.
  return std::make_shared<BoardRegistration>(state, identity.id, common::unix_ms_now());
}

BoardRegistration::~BoardRegistration() {
  // Releasing first makes a touch that has not yet taken the lock post nothing. The explicit join
  // matters because the thread still writes toucher_busy_, which is destroyed before toucher_.
  release();
  std::lock_guard lk(toucher_mu_);
  if (toucher_.joinable()) toucher_.join();
}

bool BoardRegistration::released() const {
  std::lock_guard lk(mu_);
  return released_;
}

void BoardRegistration::touch_if_due() {
  const std::uint64_t now = common::unix_ms_now();
  std::uint64_t last = last_touch_ms_.load();
  // 59999 ms after the last touch returns, 60000 goes on. A clock set back counts as due, which
  // also keeps the unsigned subtraction from wrapping.
  if (now >= last && now - last < 60000) return;
  // Of several callers that read the same time, one wins the exchange and the others leave.
  if (!last_touch_ms_.compare_exchange_strong(last, now)) return;
  std::lock_guard tl(toucher_mu_);
  // One post at a time: one still on its way (bounded, 500 ms) stands for this touch too.
  if (toucher_busy_.load()) return;
  if (toucher_.joinable()) toucher_.join();
  // Set before the thread starts; set afterwards, it could overwrite the thread's own reset and
  // block every later touch.
  toucher_busy_.store(true);
  try {
    // The registration owns and joins this thread, so it may use `this`.
    toucher_ = std::jthread([this] {
      common::set_thread_name("dorv-worker-board-touch");
      {
        // Held across the post, so a release cannot slip in between the check and the sending.
        std::lock_guard lk(mu_);
        if (!released_) {
          nlohmann::ordered_json card;
          card["id"] = id_;
          card["active"] = true;
          (void)post_board_agent(state_, card);
        }
      }
      toucher_busy_.store(false);
    });
  } catch (const std::system_error& e) {
    // No thread for this touch: the next one tries again.
    toucher_busy_.store(false);
    common::log::warning("board touch for {} not sent: {}", id_, e.what());
  }
}

// Repeated calls post nothing more. The call waits for a touch that is being posted.
void BoardRegistration::release() {
  std::lock_guard lk(mu_);
  if (released_) return;
  released_ = true;
  nlohmann::ordered_json card;
  card["id"] = id_;
  card["release"] = true;
  (void)post_board_agent(state_, card);
}

void apply_board_env(EnvList& env, const BoardIdentity& identity) {
  remove_ci(env, "DORV_BOARD_OWNER");
  remove_ci(env, "DORV_BOARD_PARENT");
  remove_ci(env, "DORV_BOARD_ID");
  env.emplace_back("DORV_BOARD_ID", identity.id);
  // Owner and id are made equal so that a nested launch recognises the id as inherited. Without a
  // parent, the removal above leaves no stale DORV_BOARD_PARENT.
  env.emplace_back("DORV_BOARD_OWNER", identity.id);
  if (identity.parent) env.emplace_back("DORV_BOARD_PARENT", *identity.parent);
}

}  // namespace dorv::daemon::worker
