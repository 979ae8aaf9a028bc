#include "gateway/codex_bridge/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "common/write_all.hpp"
#include "strict_json/document.hpp"

namespace dorv::codex_bridge {

void RequestLog::append(const nlohmann::ordered_json& event, bool announce) {
  std::string line = strict_json::to_text(event);
  line += '\n';
  std::lock_guard lock(mu_);
  if (full_) return;
  if (bytes_ + line.size() > cap_) {
    // The log stops growing; what it holds is kept and its path is shown at shutdown.
    full_ = true;
    announce_ = true;
    return;
  }
  bytes_ += line.size();
  pending_.push_back(std::move(line));
  if (announce) announce_ = true;
}

common::Result<void> RequestLog::flush() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return {};
  if (auto made = common::create_private_dirs(path_.parent_path()); !made) {
    return common::fail(made.error().message());
  }
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return common::fail(fmt::format("cannot open {}: {}", path_.string(), std::strerror(errno)));
  std::string all;
  for (const auto& l : pending_) all += l;
  const bool ok = common::write_all(fd, all);
  const int err = errno;
  ::close(fd);
  if (!ok)
    return common::fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(err)));
  pending_.clear();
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

std::uint64_t RequestLog::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace dorv::codex_bridge
