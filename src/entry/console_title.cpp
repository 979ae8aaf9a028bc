/*
 * Keeps a terminal's title at a wanted text while a child program's output goes through the same
 * channel. Output bytes pass a small escape-sequence scanner, which notes the titles in them and
 * tells whether a new title can be written without splitting a sequence. The wanted text comes
 * from the title state: a base, or for a short while that base with a CPU figure. A looping thread
 * compares wanted and noted titles, writes the wanted one again when they differ, and chooses its
 * next sleep. Channel and title state each guard their fields with their own mutex, since output
 * and the loop may run on different threads.
 */
#include "entry/console_title.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/error.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"
#include "core/state_paths.hpp"

namespace dorv::console_title {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Moves the state machine on by one byte; the caller holds the mutex. The state outlives the call,
// so a sequence cut in two by separate writes is still followed to its end.
void TitleChannel::scan(char ch) {
  auto c = static_cast<unsigned char>(ch);
  switch (state_) {
    case State::ground:
      if (c == 0x1B) state_ = State::esc;
      break;
    case State::esc:
      if (c == ']') {
        state_ = State::osc;
        osc_.clear();
      } else if (c == '[') {
        state_ = State::csi;
      } else {
        state_ = State::ground;
      }
      break;
    case State::csi:
      // A CSI sequence ends at its first byte from 0x40 to 0x7E: in "ESC [ 3 1 m" the digits keep
      // the state and "m" (0x6D) returns it to ground.
      if (c >= 0x40 && c <= 0x7E) state_ = State::ground;
      break;
    case State::osc:
    case State::osc_esc: {
      bool end = c == 0x07 || (state_ == State::osc_esc && c == '\\');
      if (end) {
        if (state_ == State::osc_esc && !osc_.empty()) osc_.pop_back();  // the ESC
        // Codes 0 and 2 both set the window title, so "0;build" notes "build". Other OSC sequences
        // are followed to their end but leave the noted title alone.
        if (osc_.starts_with("0;") || osc_.starts_with("2;")) title_ = osc_.substr(2);
        state_ = State::ground;
        break;
      }
      // An ESC that no backslash follows was part of the text, so the state falls back to osc and
      // the byte stays stored.
      state_ = c == 0x1B ? State::osc_esc : State::osc;
      // The cap bounds memory when an OSC never ends. The state still advances past it, so the
      // terminator is recognised however long the text is.
      if (osc_.size() < 4096) osc_.push_back(ch);
      break;
    }
  }
}

// The caller holds the mutex. Outside ground the title stays pending, and a later write_output
// that ends in ground sends it.
void TitleChannel::flush_pending() {
  if (!pending_ || state_ != State::ground) return;
  std::string seq = "\x1b]0;" + *pending_ + "\x07";
  title_ = std::move(*pending_);
  pending_.reset();
  if (write_) write_(seq);
}

void TitleChannel::write_output(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // The scan comes first so that the state describes the terminal after these bytes; a pending
  // title then follows the whole chunk. The lock spans all three steps, so no title can slip in
  // between.
  for (char c : bytes) scan(c);
  if (write_) write_(bytes);
  flush_pending();
}

void TitleChannel::set_title(std::string_view title) {
  std::lock_guard lock(mu_);
  // Control characters would end or break the sequence.
  std::string clean;
  for (char c : title)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
  // At most one title waits: a newer one replaces a title still held back.
  pending_ = std::move(clean);
  flush_pending();
}

std::optional<std::string> TitleChannel::current_title() const {
  std::lock_guard lock(mu_);
  return title_;
}

TitleChannel& terminal_channel() {
  // Allocated and never deleted, so the detached keeper thread can still use it while static
  // objects are destroyed at exit.
  static auto* channel = new TitleChannel(
      [](std::string_view bytes) { (void)common::write_all(STDOUT_FILENO, bytes); });
  return *channel;
}

void TitleState::set_base(std::string base) {
  std::lock_guard lock(mu_);
  base_ = std::move(base);
  // The flash text has the old base inside it, so it goes when the base changes.
  flash_.reset();
}

std::string TitleState::base() const {
  std::lock_guard lock(mu_);
  return base_;
}

void TitleState::set_cpu(double pct, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Exactly 70 does not flash, and neither does an empty base. A new high reading restarts the 2.5
  // s period and its blinking.
  if (pct > 70.0 && !base_.empty()) {
    flash_ = fmt::format("{} CPU {:.0f}%", base_, pct);
    flash_start_ = now;
    flash_end_ = now + 2500ms;
  } else {
    flash_.reset();
  }
}

void TitleState::clear_flash() {
  std::lock_guard lock(mu_);
  flash_.reset();
}

std::optional<std::string> TitleState::flash() const {
  std::lock_guard lock(mu_);
  return flash_;
}

std::string TitleState::desired(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!flash_) return base_;
  if (now >= flash_end_) {
    flash_.reset();
    return base_;
  }
  // The flash and the base alternate in half seconds: 0 to 499 ms shows the flash, 500 to 999 ms
  // the base, and so on until the flash expires at 2500 ms.
  auto t = std::chrono::duration_cast<std::chrono::milliseconds>(now - flash_start_).count();
  return (t / 500) % 2 == 1 ? base_ : *flash_;
}

TitleState& title_state() {
  static auto* s = new TitleState();
  return *s;
}

std::string base_title_for(const std::optional<fs::path>& cwd) {
  std::string name = "?";
  if (cwd) {
    auto last = cwd->filename().string();
    // "/home/u/app/" has an empty filename, so its parent supplies "app". "/" is its own parent
    // and falls through to the full text, giving "dorv /".
    if (last.empty() && cwd->has_parent_path() && cwd->parent_path() != *cwd)
      last = cwd->parent_path().filename().string();  // a trailing separator
    if (!last.empty()) {
      name = last;
    } else {
      auto text = cwd->string();
      name = text.substr(0, text.find(':'));
    }
  }
  return "dorv " + name;
}

void set_initial_title() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  auto base = base_title_for(ec ? std::nullopt : std::optional<fs::path>(cwd));
  title_state().set_base(base);
  // A title escape on piped or redirected output would be stray bytes in someone's file.
  if (::isatty(STDOUT_FILENO)) terminal_channel().set_title(base);
}

namespace {

// The metrics file: present or not; its reading is applied to the title state.
bool read_metrics(KeeperState& ks, KeeperEnv& env, Clock::time_point now) {
  if (!env.state_dir) {
    env.state->clear_flash();
    return false;
  }
  auto path = *env.state_dir / "metrics.json";
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return false;
  // An unchanged file is not applied again; otherwise the same reading would restart the flash on
  // each round and it would never expire.
  if (ks.metrics_mtime && *ks.metrics_mtime == mtime) return true;
  ks.metrics_mtime = mtime;
  // A metrics record is one small object; a larger or unreadable file counts as no reading.
  auto text = common::read_file(path, 64 * common::kKiB);
  if (!text) {
    env.state->clear_flash();
    return true;
  }
  try {
    auto doc = nlohmann::json::parse(*text);
    auto it = doc.find("cpu_pct");
    if (!doc.is_object() || it == doc.end() || !it->is_number()) {
      env.state->clear_flash();
    } else {
      env.state->set_cpu(it->get<double>(), now);
    }
  } catch (const nlohmann::json::exception&) {
    env.state->clear_flash();
  }
  return true;
}
}  // namespace

std::chrono::milliseconds keeper_round(KeeperState& ks, KeeperEnv& env) {
  auto now = env.now();
  if (!read_metrics(ks, env, now)) {
    // The time is stored before the query runs, so failed queries are also at least 15 s apart.
    // Rounds in between leave the flash as it is.
    if (!ks.last_query || now - *ks.last_query >= 15s) {
      ks.last_query = now;
      if (!env.state_dir || !env.query) {
        env.state->clear_flash();
      } else if (auto cpu = env.query()) {
        env.state->set_cpu(*cpu, now);
      } else {
        env.state->clear_flash();
      }
    }
  }
  auto desired = env.state->desired(now);
  bool had_to_set = false;
  if (!desired.empty() && env.channel->current_title() != desired) {
    env.channel->set_title(desired);
    had_to_set = true;
  }
  if (ks.first || ks.previous_desired != desired || had_to_set) {
    ks.interval = 750ms;
    ks.stable_rounds = 0;
  } else if (ks.stable_rounds > 2) {
    ks.interval = std::min<std::chrono::milliseconds>(ks.interval * 2, 3000ms);
    ks.stable_rounds = 0;
  } else {
    ++ks.stable_rounds;
  }
  ks.first = false;
  ks.previous_desired = desired;
  return ks.interval;
}

void ensure_keeper_started(MetricsQuery query) {
  static std::once_flag once;
  // Only the first call counts, even if it finds no terminal; the query of a later call is
  // ignored.
  std::call_once(once, [&query] {
    if (!::isatty(STDOUT_FILENO)) return;
    // The keeper has no stop condition: it keeps the title until the process ends, so it is
    // detached and may be abandoned at exit.
    try {
      std::thread([query = std::move(query)] {
        common::set_thread_name("dorv-title-keeper");
        KeeperState ks;
        KeeperEnv env;
        env.channel = &terminal_channel();
        env.state = &title_state();
        for (;;) {
          auto st = state_paths::state_dir();
          env.state_dir = st ? std::optional<fs::path>(*st) : std::nullopt;
          env.query = query;
          std::this_thread::sleep_for(keeper_round(ks, env));
        }
      }).detach();
    } catch (const std::system_error&) {
      // No keeper: the first title stays until something else changes it.
    }
  });
}

}  // namespace dorv::console_title
