#include "daemon/daemon_events/daemon_events.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "daemon/client/net.hpp"
#include "daemon/state_files/state_files.hpp"
#include "strict_json/document.hpp"

namespace dorv::daemon::daemon_events {

namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_sequence{1};

struct Writer {
  std::mutex mu;
  fs::path path;
  int fd = -1;
  void forget() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
  }
};
Writer& writer() {
  static Writer* w = new Writer;  // lives for the process; threads may log at exit
  return *w;
}

bool redacts_reason(std::string_view op) {
  return op == "adopt_kill_started" || op == "adopt_kill_accepted" || op == "adopt_kill_finished";
}
}  // namespace

std::uint64_t next_sequence() {
  return g_sequence.fetch_add(1);
}

nlohmann::ordered_json new_event(std::string_view op) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["ts_ms"] = common::unix_ms_now();
  e["event_id"] = next_sequence();
  e["daemon_pid"] = static_cast<std::uint32_t>(::getpid());
  const std::string_view name = common::thread_name();
  e["thread"] = name.empty() ? std::string("unnamed") : std::string(name);
  e["op"] = std::string(op);
  return e;
}

common::Result<void, common::IoError> rotate_if_larger(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < limit) return {};
  fs::path rotated = path;
  rotated += ".1";
  std::error_code ec;
  fs::remove(rotated, ec);
  if (::rename(path.c_str(), rotated.c_str()) != 0)
    return std::unexpected(common::IoError::os_error(errno));
  return {};
}

common::Result<void, common::IoError> append_event_line(const fs::path& log,
                                                        const nlohmann::ordered_json& event) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  if (w.fd >= 0 && w.path != log) w.forget();
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) {
    w.forget();
  } else if (static_cast<std::uint64_t>(st.st_size) >= kEventLogLimit) {
    w.forget();
    if (auto r = rotate_if_larger(log, kEventLogLimit); !r) return r;
  }
  fs::path parent = log.parent_path();
  if (parent.empty())
    return std::unexpected(
        common::IoError::custom(common::IoKind::Other, "missing daemon event log parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(common::IoError::os_error(ec.value()));
  nlohmann::ordered_json copy = event;
  secret_redaction::logging::redact_json_strings(copy, {"error", "write_error", "wait_error"});
  if (copy.contains("op") && copy["op"].is_string() &&
      redacts_reason(copy["op"].get<std::string>()))
    secret_redaction::logging::redact_json_strings(copy, {"reason"});
  std::string line;
  try {
    line = strict_json::to_text(copy);
  } catch (const std::exception& e) {
    return std::unexpected(common::IoError::custom(common::IoKind::InvalidData, e.what()));
  }
  line.push_back('\n');
  if (w.fd < 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(common::IoError::os_error(errno));
    w.fd = fd;
    w.path = log;
  }
  return client::write_all(w.fd, line);
}

void emit_event(const fs::path& state, std::string_view op) {
  emit_event(state, op, Fields{});
}

void emit_event(const fs::path& state, std::string_view op, Fields fields) {
  auto e = new_event(op);
  for (auto& [k, v] : fields) e[k] = std::move(v);
  (void)append_event_line(event_log_path(state), e);
}

}  // namespace dorv::daemon::daemon_events
