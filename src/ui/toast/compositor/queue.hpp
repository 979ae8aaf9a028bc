#pragma once
// The toasts of a launch: one current toast per key, each with a severity and an optional expiry
// on the monotonic clock. Producers post to the queue, the compositor snapshots it on every
// refresh and the attach client dismisses its top toast when the user clicks the close box.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ui/toast/statusline/state.hpp"

namespace dorv::toast::compositor {

using MonoTime = std::chrono::steady_clock::time_point;
using ToastSeverity = statusline::Severity;

struct Toast {
  std::string key;
  std::string text;  // as posted; control characters are removed where it is shown
  MonoTime posted_at{};
  std::optional<MonoTime> expires_at;  // none: never expires
  ToastSeverity severity = ToastSeverity::info;
};

struct Upsert {
  Toast toast;
};
struct Remove {
  std::string key;
};
using ToastUpdate = std::variant<Upsert, Remove>;

struct ToastSnapshot {
  std::optional<Toast> pinned, other, top;
};

// Live at `now`: no expiry, or `now` strictly before it.
bool toast_live(const Toast& t, MonoTime now);

// `now + d`, or none when the sum does not fit the clock.
std::optional<MonoTime> expiry_after(MonoTime now, std::chrono::nanoseconds d);

class ToastQueue {
 public:
  // Without the lock (the caller holds it, or owns the queue alone).
  bool apply(const ToastUpdate& update);
  bool prune_expired(MonoTime now);
  const Toast* top(MonoTime now) const;
  const Toast* top_except(MonoTime now, std::string_view key) const;
  bool empty() const { return toasts_.empty(); }

  // Each holding the mutex for its whole pass.
  void post(const ToastUpdate& update);
  void dismiss_top(MonoTime now);
  void dismiss_top_except(MonoTime now, std::string_view key);
  ToastSnapshot snapshot(MonoTime now, std::string_view pinned_key);

 private:
  const Toast* best(MonoTime now, const std::string_view* skip) const;
  std::mutex mu_;
  std::map<std::string, Toast, std::less<>> toasts_;
};

// Every character but U+0000..U+001F and U+007F..U+009F, in order.
std::string strip_control_chars(std::string_view text);

}  // namespace dorv::toast::compositor
