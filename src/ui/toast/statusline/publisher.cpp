/*
 * Keeps the live status of one launch in memory and writes it as a whole to the state file after
 * each accepted change. The update methods change their part under its own mutex, release it and
 * call republish; publish then holds write_mu_ while write_status_state gathers all parts and
 * stores them. Releasing first matters, because the gathering step takes the same mutexes again.
 * When the publisher is destroyed, it removes the launch's files.
 */
#include "ui/toast/statusline/publisher.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/process_scan/scan.hpp"
#include "ui/toast/statusline/command.hpp"

namespace dorv::toast::statusline {

namespace {

constexpr std::uint64_t kEffortWindowMs = 600000;
constexpr std::size_t kMaxEfforts = 256;
constexpr std::size_t kMaxLevelChars = 16;
constexpr std::chrono::milliseconds kLedgerLockWait{2000};

std::atomic<std::uint64_t> g_nonce_counter{0};

// Pairs the process id with its start time, since the system can give the same id to a later
// process. Without a start time there is no identity, and the usage ledger then does not confirm
// the owner.
std::optional<ProcessIdentity> own_identity() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto secs = process_scan::process_start_secs(pid);
  if (!secs) return std::nullopt;
  return ProcessIdentity{pid, *secs};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Drops events older than 10 minutes, then the first ones in the list until 256 are left: of 300
// recent events the first 44 go. New events are pushed at the back, so the front holds the
// earliest. An event dated after `now_ms` has age 0 and stays.
void prune_efforts(std::vector<EffortEvent>& efforts, std::uint64_t now_ms) {
  std::erase_if(efforts, [&](const EffortEvent& e) {
    return (now_ms > e.ms ? now_ms - e.ms : 0) > kEffortWindowMs;
  });
  if (efforts.size() > kMaxEfforts)
    efforts.erase(efforts.begin(),
                  efforts.begin() + static_cast<std::ptrdiff_t>(efforts.size() - kMaxEfforts));
}

// Normally 16 random bytes written in hex. If the system does not deliver all 16, process id, time
// and a counter take their place; the counter tells apart two nonces made in the same millisecond.
std::string make_launch_nonce() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
    std::string out;
    // One 128-bit number, least significant byte first, written most significant digit first.
    for (int i = 15; i >= 0; --i) common::hex::append(out, bytes[i]);
    return out;
  }
  return std::to_string(::getpid()) + "-" + std::to_string(common::unix_ms_now()) + "-" +
         std::to_string(g_nonce_counter.fetch_add(1));
}

void remove_launch_files(const std::filesystem::path& state_path) {
  std::error_code ec;
  std::filesystem::remove(state_path, ec);
  // A status-line run may be scanning under the ledger lock: wait for it, but never hold up the
  // end of the launch for long. A run still holding the lock then writes nothing, since the state
  // file it confirms its owner by is gone.
  const auto lock_path = sibling_path(state_path, "usage.lock");
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The result is ignored on purpose: after two seconds the files are removed with or without the
  // lock.
  if (fd >= 0) (void)file_lock::lock_within(fd, file_lock::Mode::exclusive, kLedgerLockWait);
  for (const char* ext : {"usage.json", "usage.state.json"})
    std::filesystem::remove(sibling_path(state_path, ext), ec);
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(lock_path, ec);
}

StatusPublisher::StatusPublisher(std::filesystem::path path, std::string provider_label)
    : owner_identity_(own_identity()),
      path_(std::move(path)),
      launch_nonce_(make_launch_nonce()),
      provider_label_(std::move(provider_label)) {}

StatusPublisher::~StatusPublisher() {
  std::lock_guard write(write_mu_);
  remove_launch_files(path_);
}

// Publishes once right away, so the state file does not have to wait for the first toast or usage
// update.
std::shared_ptr<StatusPublisher> create_status_publisher(std::filesystem::path path,
                                                         std::string provider_label) {
  auto p = std::make_shared<StatusPublisher>(std::move(path), std::move(provider_label));
  p->republish();
  return p;
}

// The caller must hold toasts_mu_, as this also removes expired toasts from the shared set.
std::optional<Toast> StatusPublisher::top_toast(MonoTime now) {
  toasts_.prune_expired(now);
  const auto* best = toasts_.top(now);
  if (!best) return std::nullopt;
  return Toast{best->text, best->severity, best->expires_at};
}

// Holding write_mu_ from the toast change to the store keeps the file in step: a slower publish
// cannot overwrite the state of a later one. Without an `update` the current state is just written
// again.
void StatusPublisher::publish(MonoTime now, const ToastUpdate* update) {
  std::lock_guard write(write_mu_);
  std::optional<Toast> top;
  {
    std::lock_guard lock(toasts_mu_);
    if (update) {
      if (const auto* up = std::get_if<ToastUpsert>(update))
        toasts_.apply(compositor::Upsert{
            {up->key, up->toast.text, now, up->toast.expires, up->toast.severity}});
      else
        toasts_.apply(compositor::Remove{std::get<ToastRemove>(*update).key});
    }
    top = top_toast(now);
  }
  (void)write_status_state(top, now);  // a failed store is retried by the next publish
}

common::Result<void> StatusPublisher::write_status_state(const std::optional<Toast>& toast,
                                                         MonoTime now) {
  StatusState s;
  s.updated_ms = common::unix_ms_now();
  s.owner_identity = owner_identity_;
  s.launch_nonce = launch_nonce_;
  s.provider_label = provider_label_;
  if (toast) {
    StatusToast t{toast->text, toast->severity, std::nullopt};
    // Expiry is kept on the steady clock, which means nothing to another process, so the time left
    // is added to the wall clock. With updated_ms 1000000 and 2.5 s left, expires_ms is 1002500; a
    // toast already past its time gets updated_ms itself.
    if (toast->expires) {
      const auto left = *toast->expires > now ? *toast->expires - now : MonoTime::duration{0};
      t.expires_ms = saturating_add(
          s.updated_ms, static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    s.toast = std::move(t);
  }
  {
    // Takes the three mutexes together in a way that cannot deadlock, so the stored parts belong
    // to one moment.
    std::scoped_lock locks(usage_mu_, redaction_mu_, efforts_mu_);
    s.usage = usage_;
    s.redaction = redaction_;
    // Prunes the kept list too, so old events also disappear when a publish has another cause.
    prune_efforts(efforts_, s.updated_ms);
    s.efforts = efforts_;
  }
  return store_status_state(path_, s);
}

void StatusPublisher::republish() {
  publish(std::chrono::steady_clock::now(), nullptr);
}

void StatusPublisher::publish_toast(const ToastUpdate& update) {
  publish(std::chrono::steady_clock::now(), &update);
}

void StatusPublisher::clear_usage(std::uint64_t generation) {
  {
    std::lock_guard lock(usage_mu_);
    // Takes effect for a newer generation alone. A repeated or late clear would otherwise wipe
    // usage already reported for the current one.
    if (generation <= usage_generation_) return;
    usage_.reset();
    usage_generation_ = generation;
  }
  republish();
}

// Drops reports that arrive late. After a clear for generation 5, an update of generation 4 is
// ignored and one of generation 5 is taken.
void StatusPublisher::update_usage(StatusUsage usage) {
  {
    std::lock_guard lock(usage_mu_);
    if (usage.generation < usage_generation_) return;
    // Within one generation the request count must not fall; an equal count is accepted, so token
    // totals can still change.
    if (usage_ && usage_->generation == usage.generation &&
        usage_->request_count > usage.request_count)
      return;
    usage_generation_ = usage.generation;
    usage_ = std::move(usage);
  }
  republish();
}

void StatusPublisher::push_effort_event(std::string_view level, bool agent) {
  std::string clean = strip_control_chars(level, kMaxLevelChars);
  // Nothing is left after cleaning, so there is no event to record and no reason to write the
  // file.
  if (clean.empty()) return;
  const auto t = common::unix_ms_now();
  {
    std::lock_guard lock(efforts_mu_);
    efforts_.push_back({t, std::move(clean), agent});
    prune_efforts(efforts_, t);
  }
  republish();
}

// Keeps the highest value reported for each kind instead of adding, so a repeated or late report
// does not inflate the numbers: 5 followed by 3 stays 5, and 5 followed by 7 becomes 7.
void StatusPublisher::merge_redaction(const Counts& counts) {
  {
    std::lock_guard lock(redaction_mu_);
    if (!redaction_) redaction_ = Counts{};
    for (const auto& [kind, n] : counts.kinds) {
      auto& stored = redaction_->kinds[kind];
      stored = std::max(stored, n);
    }
    redaction_->unknown_tokens = std::max(redaction_->unknown_tokens, counts.unknown_tokens);
  }
  republish();
}

// Returns a copy made under the lock, which later updates do not touch.
std::optional<StatusUsage> StatusPublisher::current_usage() const {
  std::lock_guard lock(usage_mu_);
  return usage_;
}

}  // namespace dorv::toast::statusline
