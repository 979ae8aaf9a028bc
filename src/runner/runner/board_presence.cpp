#include "runner/runner/board_presence.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "runner/runner/daemon_port.hpp"
#include "runner/runner/direct_pty.hpp"

namespace dorv::runner {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAgentsRoute = "/v1/board/agents";

struct Slot {
  std::mutex mu;
  std::optional<std::string> id;
  fs::path state_dir;
  std::shared_ptr<PresenceShared> shared;
};
Slot& slot() {
  static Slot s;
  return s;
}
std::atomic<std::uint64_t> g_last_post_ms{0};
std::atomic<std::uint64_t> g_generated{0};

bool post(const decltype(DaemonPort::post_board)& post_board, const fs::path& state,
          const nlohmann::ordered_json& body) {
  return post_board && post_board(state, kAgentsRoute, body, 200ms, 500ms).has_value();
}

// The board's kind names: the program names, but "antigravity" for Antigravity.
std::string_view kind_name(launch_plan::HarnessKind k) {
  return k == launch_plan::HarnessKind::Antigravity ? "antigravity" : harness_program_name(k);
}

}  // namespace

std::string generate_board_id() {
  return fmt::format("dorv-{}-{}-{}", ::getpid(), common::unix_ns_now(), g_generated.fetch_add(1));
}

BoardIdentity choose_board_identity(const EnvLookup& env,
                                    const std::function<std::string()>& fresh_id) {
  auto read = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v) return std::nullopt;
    std::string t(common::utf8::trim_white_space(*v));
    if (t.empty()) return std::nullopt;
    return t;
  };
  const bool nested = read("IN_DORV") == std::optional<std::string>("1");
  const auto board = read("DORV_BOARD_ID"), session = read("DORV_SESSION_ID"),
             parent = read("DORV_BOARD_PARENT"), owner = read("DORV_BOARD_OWNER");
  BoardIdentity out;
  auto set = [&](std::string name, std::string value) {
    out.env.emplace_back(std::move(name), std::move(value));
  };
  const bool board_is_session_or_owner = board && (board == session || board == owner);
  if (board && !(nested && board_is_session_or_owner)) {
    // a: reuse the board id.
    out.id = *board;
    bool parent_from_owner = false;
    if (parent) {
      out.parent = parent;
    } else if (owner && *owner != out.id) {
      out.parent = owner;
      parent_from_owner = true;
    }
    if (parent_from_owner) set("DORV_BOARD_PARENT", *out.parent);
  } else if (!board && !nested && session) {
    // b: reuse the session id.
    out.id = *session;
    out.parent = parent;
  } else if (!board && !session && !nested) {
    // c: a fresh id.
    out.id = fresh_id();
    out.parent = parent;
    set("DORV_SESSION_ID", out.id);
  } else {
    // d: a child of the session that owns the current agent.
    out.id = fresh_id();
    out.parent = owner ? owner : board ? board : session;
    set("DORV_SESSION_ID", out.id);
    if (board) set("DORV_BOARD_ID", out.id);
    if (out.parent) set("DORV_BOARD_PARENT", *out.parent);
  }
  set("DORV_BOARD_OWNER", out.id);
  return out;
}

BoardPresence::~BoardPresence() {
  {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    if (s.id == id_) {
      s.id.reset();
      s.shared.reset();
    }
  }
  {
    std::lock_guard lk(shared_->mu);
    shared_->released = true;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["id"] = id_;
  body["release"] = true;
  (void)post(shared_->post_board, state_dir_, body);
}

BoardRegistration register_board_presence(const std::optional<fs::path>& state_dir,
                                          const std::optional<std::string>& cwd,
                                          std::string_view kind, const DaemonPort& daemon) {
  BoardRegistration out;
  std::optional<fs::path> state = state_dir;
  if (!state) {
    if (auto v = common::env::get_nonempty("DORV_DAEMON_STATE_DIR")) {
      state = fs::path(*v);
    } else if (auto d = state_paths::state_dir()) {
      state = *d;
    }
  }
  if (!state) return out;
  const BoardIdentity identity = choose_board_identity(
      [](std::string_view n) { return common::env::get(n); }, [] { return generate_board_id(); });
  for (const auto& [name, value] : identity.env) out.env.emplace_back(name, value);

  std::string where;
  if (cwd) {
    where = *cwd;
  } else {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) where = common::utf8::lossy(here.string());
  }
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["id"] = identity.id;
  record["cwd"] = where;
  record["kind"] = std::string(kind);
  record["active"] = true;
  if (identity.parent) record["parent"] = *identity.parent;
  if (!post(daemon.post_board, *state, record)) return out;

  auto shared = std::make_shared<PresenceShared>();
  shared->post_board = daemon.post_board;
  g_last_post_ms.store(common::unix_ms_now());
  {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    s.id = identity.id;
    s.state_dir = *state;
    s.shared = shared;
  }
  out.presence = std::make_unique<BoardPresence>(identity.id, *state, std::move(shared));
  return out;
}

BoardRegistration child_env_and_board(const std::optional<fs::path>& state_dir,
                                      const launch_plan::LaunchPlan& plan,
                                      const DaemonPort& daemon) {
  return register_board_presence(state_dir, plan.cwd, kind_name(plan.backend), daemon);
}

void touch_board_presence() {
  const std::uint64_t now = common::unix_ms_now();
  const std::uint64_t last = g_last_post_ms.load();
  if (now >= last && now - last <= 59'999) return;
  std::string id;
  fs::path state;
  std::shared_ptr<PresenceShared> shared;
  {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    if (!s.id) return;
    id = *s.id;
    state = s.state_dir;
    shared = s.shared;
  }
  std::uint64_t expected = last;
  if (!g_last_post_ms.compare_exchange_strong(expected, now)) return;
  try {
    // Detached on purpose: a refresh is best effort and must never hold up the agent's output;
    // it holds its own share of the presence state and posts nothing once released.
    std::thread([id = std::move(id), state = std::move(state), shared = std::move(shared)] {
      common::set_thread_name("dorv-board-touch");
      std::lock_guard lk(shared->mu);
      if (shared->released) return;
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["id"] = id;
      body["active"] = true;
      (void)post(shared->post_board, state, body);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace dorv::runner
