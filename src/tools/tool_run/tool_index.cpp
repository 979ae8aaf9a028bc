/*
 * Keeps two files in a session's tools folder: a counter that hands out tool ids and a ledger of
 * run events, one JSON object per line. The counter is read, raised and rewritten under a file
 * lock, which holds against other processes as well. The ledger relies on a mutex inside the
 * process and on append mode between processes. Both paths create the private folder first and
 * return system errors to the caller.
 */
#include "tools/tool_run/tool_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "core/file_lock.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "core/secret_redaction/mask.hpp"
#include "core/state_paths.hpp"
#include "strict_json/document.hpp"

namespace dorv::tool_run {
namespace {

// Reads errno at the moment of the call, so it must directly follow the failed system call; in the
// returns below it runs before the destructors that unlock and close.
common::IoError os_error(std::string what) {
  return common::IoError::from_errno(errno, std::move(what));
}

// Owns the descriptor and closes it on every return path. A copy would close the same number
// twice, so it stays a local variable.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

nlohmann::ordered_json event_object(const IndexEvent& event) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // The last branch takes whatever is not named above it: a new IndexEvent alternative with the
  // same members would be written as "observation-delayed" unless it gets a branch of its own.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Started>) {
          o["event"] = "started";
          o["tool_id"] = e.tool_id;
          o["tool"] = e.tool;
          o["args"] = e.args;
          o["pid"] = e.pid;
          o["pid_start_time"] = e.pid_start_time;
          o["started_at_ms"] = e.started_at_ms;
        } else if constexpr (std::is_same_v<T, Finished>) {
          o["event"] = "finished";
          o["tool_id"] = e.tool_id;
          o["exit_code"] = e.exit_code;
          o["ended_at_ms"] = e.ended_at_ms;
        } else if constexpr (std::is_same_v<T, Aborted>) {
          o["event"] = "aborted";
          o["tool_id"] = e.tool_id;
          o["reason"] = e.reason;
          o["ended_at_ms"] = e.ended_at_ms;
        } else {
          o["event"] = "observation-delayed";
          o["tool_id"] = e.tool_id;
          o["reason"] = e.reason;
          o["exit_code"] = e.exit_code;
          o["ended_at_ms"] = e.ended_at_ms;
        }
      },
      event);
  o["v"] = 1;
  // Done on the finished object, so the text that index_event_line returns and append_index_event
  // writes has already been redacted.
  secret_redaction::logging::redact_json_strings(o, {"args"});
  return o;
}

std::mutex& ledger_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::filesystem::path tools_dir(const std::filesystem::path& session_state_dir) {
  return session_state_dir / "tools";
}

common::Result<std::uint32_t, common::IoError> allocate_tool_id(
    const std::filesystem::path& session_state_dir) {
  auto dir = tools_dir(session_state_dir);
  if (auto ok = state_paths::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  auto path = dir / "next_id";
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return std::unexpected(os_error({}));
  if (auto l = file_lock::lock_waiting(f.fd, file_lock::Mode::exclusive); !l)
    return std::unexpected(common::IoError::from_errno(l.error().value()));
  // Declared after f and therefore destroyed before it: the lock is released while the descriptor
  // is still open.
  struct Unlock {
    int fd;
    ~Unlock() { file_lock::unlock(fd); }
  } unlock{f.fd};

  std::string text;
  char buf[256];
  // pread takes an explicit offset, so the file position plays no part and the later pwrite can
  // start at 0. An interrupted read is repeated at the same offset.
  for (off_t off = 0;;) {
    ssize_t n = ::pread(f.fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error({}));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
    if (text.size() > 4096) break;  // a counter is a few digits; anything longer is garbage
  }
  // A newly created file is empty and leaves this at 0, so the first id is 1. The file holds the
  // last id given out: "7" returns 8 and stores "8".
  std::uint32_t current = 0;
  if (auto v = common::parse_decimal<std::uint32_t>(common::ascii::trim(text))) current = *v;
  // Tested before the file is touched, as the addition below would wrap to 0 and ids would start
  // again.
  if (current == UINT32_MAX) {
    return std::unexpected(common::IoError::from_errno(
        EOVERFLOW, "session tool counter at " + path.string() + " overflowed u32"));
  }
  std::uint32_t next = current + 1;
  // Emptied first, since pwrite replaces only the bytes it covers: "1" written over "abc" would
  // leave "1bc", unreadable again next time.
  if (::ftruncate(f.fd, 0) != 0) return std::unexpected(os_error({}));
  std::string digits = std::to_string(next);
  if (::pwrite(f.fd, digits.data(), digits.size(), 0) != static_cast<ssize_t>(digits.size()))
    return std::unexpected(os_error({}));
  return next;
}

std::string index_event_line(const IndexEvent& event) {
  return strict_json::to_text(event_object(event));
}

common::Result<void, common::IoError> append_index_event(
    const std::filesystem::path& session_state_dir, const IndexEvent& event) {
  // Lets one thread of this process append at a time; the lock on next_id is not involved.
  std::lock_guard lock(ledger_mutex());
  auto dir = tools_dir(session_state_dir);
  if (auto ok = state_paths::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  std::string line = index_event_line(event);
  line.push_back('\n');
  auto path = dir / "index.jsonl";
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return std::unexpected(os_error({}));
  // One write of the whole line: O_APPEND places it atomically against other appenders.
  ssize_t n;
  // Repeats only when the interrupted call wrote nothing, so a line is not added twice.
  do {
    n = ::write(f.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so one is supplied for os_error to pick up.
    if (n >= 0) errno = EIO;
    return std::unexpected(os_error({}));
  }
  return {};
}

}  // namespace dorv::tool_run
