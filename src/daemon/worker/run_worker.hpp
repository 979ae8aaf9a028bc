#pragma once
// The session worker: the process the daemon starts (`__worker`) for one session. It reads the
// launch spec, binds a loopback attach port, starts the agent in a pseudo-terminal or as a plain
// subprocess, keeps its output, publishes sessions/<id>.json, serves one attached client at a
// time, watches the daemon, and ends when the session is over. A spec with a repeat command runs
// that command again and again instead, serving no attach.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/foreground_runtime/settings.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/worker/backend_launch.hpp"
#include "daemon/worker/board_registration.hpp"
#include "daemon/worker/session_child.hpp"
#include "daemon/worker/worker_shared.hpp"

namespace dorv::daemon::worker {

// The process exit code: 0 after a session, 1 when none could be started.
int run_worker(const std::filesystem::path& state_dir, const std::string& session_id,
               std::uint32_t daemon_pid, const std::filesystem::path& spec_file,
               const WorkerServices& services);

// The repeat runner of a spec with `repeat_run_command`; 0 once the daemon is gone.
int run_repeat_session(const std::filesystem::path& state_dir, const std::string& session_id,
                       std::uint32_t daemon_pid, const launch_plan::WorkerLaunchSpec& spec);

struct AttachContext {
  std::shared_ptr<WorkerShared> shared;
  std::shared_ptr<SessionChild> child;
  launch_plan::LaunchMode kind = launch_plan::LaunchMode::Pty;
  std::uint16_t rows = 24, cols = 80;
  std::shared_ptr<BoardRegistration> board;
  std::shared_ptr<std::atomic<bool>> stop;
  // The session's graphics header setting: drawn for a client whose terminal takes Sixel.
  launch_plan::GraphicsConfig graphics;
};

// Serves one accepted connection with the attach protocol.
void serve_attach_client(std::shared_ptr<SocketHandle> conn, const AttachContext& ctx);

// The daemon counts as alive while its pid runs with the recorded creation second (0 on either
// side matches any live process with that pid).
bool daemon_alive(std::uint32_t pid, std::uint64_t recorded_start);

// The copy of the spec that stays on disk once the worker has read it: environment values are
// gone, the board variables the daemon reads back to release the session's card are kept.
launch_plan::WorkerLaunchSpec spec_without_secrets(const launch_plan::WorkerLaunchSpec& spec);

using SpecWriter = std::function<common::Result<void, common::IoError>(
    const std::filesystem::path&, const launch_plan::WorkerLaunchSpec&)>;
// Replaces the spec file, once read, by its copy without secrets. A rewrite is tried three times;
// when every try fails the file is removed instead, so no token stays on disk, and the worker says
// which it did. False only when the tokens may still be on disk.
bool scrub_worker_spec_file(const std::filesystem::path& spec_file,
                            const launch_plan::WorkerLaunchSpec& spec,
                            const SpecWriter& write = state_files::write_worker_spec_file);

}  // namespace dorv::daemon::worker
