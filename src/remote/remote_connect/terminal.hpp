#pragma once
// The one shell terminal an operator may open during a remote session: a pseudo-terminal child,
// its output reader and input relay threads, and the events that open, resize, kill and report
// it. Owned by the event loop's state; the threads meet it only through queues and atomics.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "ravelproc/pty.hpp"
#include "remote/remote_connect/connection.hpp"
#include "remote/remote_connect/proxy_context.hpp"
#include "runner/runner/forwarders.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::remote_connect::terminal {

inline constexpr std::size_t kOutputQueueFrames = 128;
inline constexpr std::size_t kMaxOutputPayload = 16384;
inline constexpr std::size_t kMaxIdLength = 128;

// The reader's bounded queue toward the event loop.
struct OutputQueue {
  std::mutex mu;
  std::deque<transport::Message> frames;
  bool receiver = true;  // the terminal record still holds its end
};

struct RemoteTerminal {
  std::optional<runner::Pipe<std::string>::Sender> input;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_input;
  std::shared_ptr<OutputQueue> output;
  std::string cmd;
  std::optional<std::string> pty_id;
  std::optional<EnvList> agent_env;
  std::optional<vantor_api::platform::fs::TemporaryDirectory> agent_dir;
  std::optional<vantor_api::platform::fs::TemporaryDirectory> leader_dir;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<ravelproc::NativePtyProcess> process;
  std::uint16_t rows = 0, cols = 0;

  RemoteTerminal() = default;
  RemoteTerminal(const RemoteTerminal&) = delete;
  RemoteTerminal& operator=(const RemoteTerminal&) = delete;
  ~RemoteTerminal();
  bool present() const { return process != nullptr; }
};

// Only a non-negative whole JSON number counts; columns 20 to 500 (80), rows 5 to 200 (24).
std::uint16_t clamp_cols(const nlohmann::json* value);
std::uint16_t clamp_rows(const nlohmann::json* value);
std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t rows, std::uint16_t cols);

// The shell in a pseudo terminal with `id`, its two threads started; the environment is the
// prepared agent environment, else the inherited one scrubbed of the user's credentials.
common::Result<void> start(RemoteTerminal& t, const std::string& id, std::uint16_t rows,
                           std::uint16_t cols);
std::optional<transport::Message> poll_output(RemoteTerminal& t);
bool resize(RemoteTerminal& t, std::uint16_t rows, std::uint16_t cols);
bool resize_from_event(RemoteTerminal& t, const nlohmann::json& event);
std::optional<nlohmann::ordered_json> size_event(const RemoteTerminal& t);
std::optional<nlohmann::ordered_json> description(const RemoteTerminal& t);
void close(RemoteTerminal& t);
std::optional<nlohmann::ordered_json> close_with_exit_event(RemoteTerminal& t);
common::Result<nlohmann::ordered_json> opened_event(const RemoteTerminal& t);
nlohmann::json requested_size(const nlohmann::json& event,
                              std::optional<std::pair<std::uint16_t, std::uint16_t>> console,
                              bool client_sizes_terminal);
common::Result<void> prepare_agent_environment(RemoteTerminal& t, RemoteProxyContext context);

// Thread bodies.
void read_output(std::shared_ptr<ravelproc::NativePtyProcess> child,
                 std::shared_ptr<OutputQueue> out, std::string id,
                 std::shared_ptr<std::atomic<bool>> paste,
                 std::shared_ptr<std::atomic<bool>> ended);
void relay_input(std::shared_ptr<ravelproc::NativePtyProcess> child,
                 runner::Pipe<std::string>::Receiver in,
                 std::shared_ptr<std::atomic<std::uint64_t>> queued,
                 std::shared_ptr<std::atomic<bool>> paste,
                 std::shared_ptr<std::atomic<bool>> ended);
bool send_output_frame(OutputQueue& out, const ravelproc::NativePtyProcess& child,
                       transport::Message frame);
transport::Message exit_frame(const std::string& id, std::optional<std::int32_t> code);
// The operator's input with paste markers removed while the shell has bracketed paste off; a
// marker cut at the end of a full 4096-byte frame waits in `carry`.
std::string filter_paste_markers(std::string& carry, std::string_view chunk, bool paste_on);

}  // namespace dorv::remote_connect::terminal
