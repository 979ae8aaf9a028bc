#pragma once
// The in-memory owner of one launch's status state, shared by the parts of the launch process
// that report status; every change rewrites the launch's status state file. The last holder's
// release removes the launch's files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "ui/toast/compositor/queue.hpp"
#include "ui/toast/statusline/state.hpp"

namespace dorv::toast::statusline {

using MonoTime = std::chrono::steady_clock::time_point;

// One toast of the publisher's queue: its text, severity and expiry on the monotonic clock.
struct Toast {
  std::string text;
  Severity severity = Severity::info;
  std::optional<MonoTime> expires;
};
struct ToastUpsert {
  std::string key;
  Toast toast;
};
struct ToastRemove {
  std::string key;
};
using ToastUpdate = std::variant<ToastUpsert, ToastRemove>;

// The 256 newest events of the last ten minutes at `now_ms`.
void prune_efforts(std::vector<EffortEvent>& efforts, std::uint64_t now_ms);

class StatusPublisher {
 public:
  StatusPublisher(std::filesystem::path path, std::string provider_label);
  ~StatusPublisher();  // removes the launch's files
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  void clear_usage(std::uint64_t generation);
  void update_usage(StatusUsage usage);
  void push_effort_event(std::string_view level, bool agent);
  void merge_redaction(const Counts& counts);
  void publish_toast(const ToastUpdate& update);
  void republish();
  std::optional<StatusUsage> current_usage() const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& launch_nonce() const { return launch_nonce_; }

 private:
  std::optional<Toast> top_toast(MonoTime now);  // under toasts_mu_
  void publish(MonoTime now, const ToastUpdate* update);
  common::Result<void> write_status_state(const std::optional<Toast>& toast, MonoTime now);

  const std::optional<ProcessIdentity> owner_identity_;
  const std::filesystem::path path_;
  const std::string launch_nonce_;
  const std::string provider_label_;

  // Held from the snapshot to the rename, so a newer state is never replaced by an older one.
  std::mutex write_mu_;
  std::mutex toasts_mu_;
  compositor::ToastQueue toasts_;  // used under toasts_mu_, not through its own lock
  mutable std::mutex usage_mu_;
  std::optional<StatusUsage> usage_;
  std::uint64_t usage_generation_ = 0;
  std::mutex redaction_mu_;
  std::optional<Counts> redaction_;
  std::mutex efforts_mu_;
  std::vector<EffortEvent> efforts_;
};

// The publisher of a launch, which has written its first file.
std::shared_ptr<StatusPublisher> create_status_publisher(std::filesystem::path path,
                                                         std::string provider_label);
// A launch's nonce: 32 lower-case hex digits of 16 random bytes, or "<pid>-<ms>-<counter>".
std::string make_launch_nonce();
// The end-of-launch clean-up: the state file, then the usage ledger's files beside it.
void remove_launch_files(const std::filesystem::path& state_path);

}  // namespace dorv::toast::statusline
