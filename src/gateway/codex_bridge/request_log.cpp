/*
 * Collects events as JSON lines in memory and appends them to the file in batches. append()
 * redacts and serialises an event, then under the mutex holds it, drops it or closes the log with
 * a last line. flush() and append() both write through flush_locked(), which expects mu_ to be
 * held already. failed_ and full_ are not reset here once set, and either one makes append() drop
 * later events.
 */
#include "gateway/codex_bridge/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/private_dir.hpp"
#include "common/write_all.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "strict_json/document.hpp"

namespace dorv::codex_bridge {

namespace {

constexpr std::size_t kFlushLines = 64;
constexpr std::chrono::seconds kFlushInterval{5};

}  // namespace

void RequestLog::append(const nlohmann::ordered_json& event, bool announce) {
  nlohmann::ordered_json record = event;
  // Redaction works in place, so it runs on the copy and the caller's event keeps its text.
  if (record.is_object()) secret_redaction::logging::redact_json_strings(record, {"detail"});
  std::string line = strict_json::to_text(record);
  std::lock_guard lock(mu_);
  if (failed_ || full_) return;
  // The extra 1 is the line feed. With 1,048,500 bytes written and held and a cap of 1,048,576, a
  // line of 75 bytes still fits; one of 76 is replaced by the truncate line.
  if (written_ + pending_bytes_ + line.size() + 1 > cap_) {
    // The last line may pass the budget: it says the log ends here.
    full_ = true;
    announce_ = true;
    nlohmann::ordered_json truncate = nlohmann::ordered_json::object();
    truncate["ts_ms"] = common::unix_ms_now();
    truncate["event"] = "truncate";
    truncate["max_bytes"] = cap_;
    std::string last = strict_json::to_text(truncate);
    pending_bytes_ += last.size() + 1;
    pending_.push_back(std::move(last));
    (void)flush_locked();
    return;
  }
  if (announce) announce_ = true;
  pending_bytes_ += line.size() + 1;
  pending_.push_back(std::move(line));
  if (pending_.size() >= kFlushLines ||
      std::chrono::steady_clock::now() - last_flush_ >= kFlushInterval) {
    (void)flush_locked();
  }
}

common::Result<void> RequestLog::flush() {
  std::lock_guard lock(mu_);
  return flush_locked();
}

common::Result<void> RequestLog::flush_locked() {
  if (failed_ || pending_.empty()) return {};
  std::string all;
  all.reserve(pending_bytes_);
  for (const auto& l : pending_) {
    all += l;
    all += '\n';
  }
  // The batch is forgotten before the file is touched, so a failed open or write loses these
  // lines; they are not kept for another try.
  pending_.clear();
  pending_bytes_ = 0;
  last_flush_ = std::chrono::steady_clock::now();
  const auto fail = [&](std::string text) -> common::Result<void> {
    failed_ = true;
    return common::fail(std::move(text));
  };
  if (auto made = common::create_private_dirs(path_.parent_path()); !made) {
    return fail(made.error().message());
  }
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path_.string(), std::strerror(errno)));
  const bool ok = common::write_all(fd, all);
  // close() may change errno, so the write's error is saved first.
  const int err = errno;
  ::close(fd);
  if (!ok) return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(err)));
  written_ += all.size();
  return {};
}

bool RequestLog::announce() const {
  std::lock_guard lock(mu_);
  return announce_;
}

bool RequestLog::full() const {
  std::lock_guard lock(mu_);
  return full_;
}

bool RequestLog::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::uint64_t RequestLog::bytes() const {
  std::lock_guard lock(mu_);
  return written_ + pending_bytes_;
}

}  // namespace dorv::codex_bridge
