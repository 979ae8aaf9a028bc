/*
 * Keeps toasts in a map by key and picks which to show by severity, then by posting time. The
 * public methods that lock do their work through the unlocked ones and never call each other,
 * since std::mutex is not recursive. Readers outside the lock get copies through snapshot.
 */
#include "ui/toast/compositor/queue.hpp"

#include "ui/toast/statusline/command.hpp"

namespace dorv::toast::compositor {

bool toast_live(const Toast& t, MonoTime now) {
  return !t.expires_at || now < *t.expires_at;
}

std::optional<MonoTime> expiry_after(MonoTime now, std::chrono::nanoseconds d) {
  using D = MonoTime::duration;
  const auto step = std::chrono::duration_cast<D>(d);
  // Compares against the limit minus the step, because adding first could overflow. With a limit
  // of 100 and a step of 20, a clock at 90 exceeds 80 and gives none.
  if (step.count() >= 0 && now.time_since_epoch() > D::max() - step) return std::nullopt;
  if (step.count() < 0 && now.time_since_epoch() < D::min() - step) return std::nullopt;
  return now + step;
}

bool ToastQueue::apply(const ToastUpdate& update) {
  if (const auto* r = std::get_if<Remove>(&update)) {
    auto it = toasts_.find(r->key);
    if (it == toasts_.end()) return false;
    toasts_.erase(it);
    return true;
  }
  const auto& t = std::get<Upsert>(update).toast;
  auto it = toasts_.find(t.key);
  // An identical repeat keeps the old posted_at, so reposting does not lift a toast above its
  // equals. A changed expiry alone does replace it.
  if (it != toasts_.end() && it->second.text == t.text && it->second.severity == t.severity &&
      it->second.expires_at == t.expires_at)
    return false;  // the first posting keeps its place
  toasts_.insert_or_assign(t.key, t);
  return true;
}

bool ToastQueue::prune_expired(MonoTime now) {
  return std::erase_if(toasts_, [&](const auto& kv) {
           return kv.second.expires_at && *kv.second.expires_at <= now;
         }) > 0;
}

// The pointer leads into the map and is good only until that toast is removed, so use it before
// releasing the lock.
const Toast* ToastQueue::best(MonoTime now, const std::string_view* skip) const {
  const Toast* found = nullptr;
  for (const auto& [key, t] : toasts_) {
    if ((skip && key == *skip) || !toast_live(t, now)) continue;
    // Key order: on a tie in (severity, posted_at) the later key wins.
    if (!found || !(t.severity < found->severity ||
                    (t.severity == found->severity && t.posted_at < found->posted_at)))
      found = &t;
  }
  return found;
}

const Toast* ToastQueue::top(MonoTime now) const {
  return best(now, nullptr);
}
const Toast* ToastQueue::top_except(MonoTime now, std::string_view key) const {
  return best(now, &key);
}

void ToastQueue::post(const ToastUpdate& update) {
  std::lock_guard lock(mu_);
  apply(update);
}

void ToastQueue::dismiss_top(MonoTime now) {
  std::lock_guard lock(mu_);
  // Remove holds its own copy of the key, so erasing the toast that t points to does no harm.
  if (const auto* t = top(now)) apply(Remove{t->key});
}

void ToastQueue::dismiss_top_except(MonoTime now, std::string_view key) {
  std::lock_guard lock(mu_);
  if (const auto* t = top_except(now, key)) apply(Remove{t->key});
}

ToastSnapshot ToastQueue::snapshot(MonoTime now, std::string_view pinned_key) {
  std::lock_guard lock(mu_);
  // Pruning comes before the picks, and one lock covers them all, so the three copies agree. The
  // same toast can appear as top and also as pinned or other.
  prune_expired(now);
  ToastSnapshot out;
  if (auto it = toasts_.find(pinned_key); it != toasts_.end() && toast_live(it->second, now))
    out.pinned = it->second;
  if (const auto* t = top_except(now, pinned_key)) out.other = *t;
  if (const auto* t = top(now)) out.top = *t;
  return out;
}

std::string strip_control_chars(std::string_view text) {
  return statusline::strip_control_chars(text);
}

}  // namespace dorv::toast::compositor
