#pragma once
// The state one session worker shares among its threads: the published session record, the
// output backlog, the shadow screen, the session log, the transcript, the attached client and the
// exit bookkeeping, each behind its own lock. A record change is made under the `snapshot` lock
// and written to sessions/<id>.json outside it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "daemon/wire/records.hpp"
#include "daemon/worker/screen_capture.hpp"
#include "daemon/worker/session_child.hpp"
#include "ravelproc/telemetry.hpp"

namespace dorv::daemon::worker {

using Clock = std::chrono::steady_clock;
using wire::SessionSnapshot;
using wire::WorkerServerMessage;

inline constexpr std::uint64_t kDefaultBacklogBytes = 262144;
inline constexpr std::uint64_t kLogRotateBytes = 10485760;
inline constexpr std::size_t kTranscriptQueueChunks = 1024;

// A connection descriptor shared by the threads (and the client slot) of one attach connection;
// closed with its last holder, so no thread ever writes to a reused descriptor number.
struct SocketHandle {
  int fd = -1;
  explicit SocketHandle(int f) : fd(f) {}
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
};

// One message on its way to the attached client; `seq` names the captured chunk an output
// message carries (0 for anything else), so the writer can skip what the replay already held.
struct ClientItem {
  WorkerServerMessage message;
  std::uint64_t seq = 0;
};

// The unbounded queue between the capture path and one client's writer thread.
class ClientQueue {
 public:
  // False when the queue was closed (the message is dropped).
  bool send(ClientItem item);
  // The next item; none once the queue is closed and empty.
  std::optional<ClientItem> recv();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClientItem> q_;
  bool closed_ = false;
};

struct AttachRegistration {
  SessionSnapshot session;
  std::vector<std::string> replay;
  // The sequence number of the newest chunk the replay holds; live output up to it is skipped.
  std::uint64_t replay_seq = 0;
  std::shared_ptr<ClientQueue> queue;
  std::uint64_t generation = 0;
};

class WorkerShared : public std::enable_shared_from_this<WorkerShared> {
 public:
  WorkerShared(std::filesystem::path state_dir, std::string session_id, SessionSnapshot snapshot,
               std::optional<std::uint64_t> backlog_bytes);
  ~WorkerShared();

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::string& session_id() const { return session_id_; }
  std::filesystem::path snapshot_path() const;
  std::filesystem::path spec_path() const;
  std::filesystem::path log_path() const;
  std::uint8_t stream_kind() const { return stream_kind_; }

  // ---- record keeping
  SessionSnapshot snapshot_copy() const;
  // Writes the copy with the daemon's patches carried over from the file.
  common::Result<void, common::IoError> write_snapshot(SessionSnapshot copy) const;
  void set_root_pid(std::optional<std::uint32_t> pid);
  std::int32_t record_exit(std::int32_t code);
  // The code this worker's own kill stands for (130 after an interrupt, 137 when the daemon is
  // gone), set before the kill: the agent's death by that kill is reported with it, not with the
  // signal's code. The first one set wins.
  void force_exit_code(std::int32_t code);
  // An interrupt kill has not finished its bookkeeping yet.
  bool kill_in_flight() const { return kills_in_flight_.load() > 0; }
  void broadcast_exit(std::int32_t code);
  void set_background(bool flag);
  void set_repeat_state(bool running, std::optional<std::uint64_t> next_run_at);
  bool in_exit_linger(Clock::duration linger) const;
  bool exited() const { return exited_.load(); }
  bool ever_attached() const { return ever_attached_.load(); }
  void record_interrupt(const std::optional<wire::CtrlCProfile>& profile,
                        std::shared_ptr<SessionChild> child, std::function<void()> release_board);
  std::uint64_t mark_kill_started();
  void mark_kill_finished(std::uint64_t started_ms);

  // ---- output
  void install_capture(std::uint16_t rows, std::uint16_t cols);
  void capture_output(std::string_view chunk);
  void open_session_log();
  common::Result<void> start_transcript(const std::filesystem::path& path);
  void finish_transcript();
  void resize_capture(std::uint16_t rows, std::uint16_t cols);
  // The backlog as it stands (tests and the repeat runner's checks).
  std::vector<std::string> backlog_chunks() const;
  std::uint64_t backlog_total() const;

  // ---- the attached client
  common::Result<AttachRegistration> attach_client(std::shared_ptr<SocketHandle> conn);
  void detach_client(std::uint64_t generation);
  bool has_client() const;
  bool is_current_client(std::uint64_t generation) const;
  void send_to_client(WorkerServerMessage message, std::uint64_t seq = 0);
  void drop_dead_client();

 private:
  struct Backlog {
    std::deque<std::pair<std::uint64_t, std::string>> chunks;  // (seq, bytes)
    std::uint64_t total = 0;
    std::uint64_t budget = 1;
    std::uint64_t next_seq = 1;
  };
  struct Capture {
    std::unique_ptr<ScreenCapture> screen;
    std::uint64_t fed_seq = 0;
  };
  struct Client {
    std::shared_ptr<ClientQueue> queue;
    Clock::time_point attached_at;
    std::shared_ptr<SocketHandle> conn;
    std::uint64_t generation = 0;
  };
  struct Transcript {
    std::uint64_t subscription = 0;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> panicked;
  };
  template <class F>
  void change(F&& f);

  std::filesystem::path state_dir_;
  std::string session_id_;
  std::uint8_t stream_kind_ = 0;

  mutable std::mutex snapshot_mu_;
  SessionSnapshot snapshot_;
  mutable std::mutex backlog_mu_;
  Backlog backlog_;
  mutable std::mutex capture_mu_;
  Capture capture_;
  std::mutex log_mu_;
  std::FILE* log_ = nullptr;
  ravelproc::daemon::telemetry::TelemetryHub tee_;
  std::mutex transcript_mu_;
  std::optional<Transcript> transcript_;
  mutable std::mutex client_mu_;
  std::optional<Client> client_;
  std::atomic<std::uint64_t> attach_counter_{1};
  mutable std::mutex exit_mu_;
  std::optional<Clock::time_point> exit_broadcast_at_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> ever_attached_{false};
  std::atomic<std::int64_t> forced_code_{kNoForcedCode};
  std::atomic<int> kills_in_flight_{0};
  static constexpr std::int64_t kNoForcedCode = INT64_MIN;
};

// Takes a copy of the record and writes it, ignoring a failure (the last write of a worker).
void write_final_snapshot(const WorkerShared& shared);

// The carry-over of the daemon's patches: the file's `ctrl_c` members win over the worker's, and
// an exit code the file already holds (the daemon's interrupt, terminate or stale scan) is kept
// with the file's `background`.
SessionSnapshot carry_over(SessionSnapshot copy, const std::optional<SessionSnapshot>& on_disk);

// A peer that closed, reset or (past a 10 s grace after the attach) failed is dead.
bool client_connection_dead(int fd, Clock::time_point attached_at);

}  // namespace dorv::daemon::worker
