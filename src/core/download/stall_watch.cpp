/*
 * Reads a response body chunk by chunk and turns a long silence into a time-out error, while a
 * transfer that keeps delivering bytes may run on. A watch fixes its limit and starts its idle
 * clock when it is constructed; each chunk that read delivers restarts that clock, adds to the
 * total and, after begin_progress, may also produce a progress line. read_watched sits on top and
 * gathers the chunks into one bounded string.
 */
#include "core/download/stall_watch.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::download {

std::uint64_t install_stall_secs() {
  constexpr std::uint64_t kDefault = 120;
  auto raw = common::env::get(kStallVariable);
  if (!raw || !common::utf8::valid(*raw)) return kDefault;
  std::string_view t = common::ascii::trim(*raw);
  // Only one plus sign is dropped, and only after trimming, so " +300 " gives 300 while "++300"
  // and "+ 300" fail the digit check below and give 120.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  for (char c : t)
    if (c < '0' || c > '9') return kDefault;
  auto n = common::parse_decimal<std::uint64_t>(t);
  // Zero falls back to the default too, since a limit of 0 seconds would count the first wait as a
  // stall.
  if (!n || *n == 0) return kDefault;
  return *n;
}

std::string stall_message(std::string_view name, std::uint64_t secs) {
  return fmt::format(
      "no progress from {} for {} s; the install stalled (there is no limit on total install "
      "time; set {} to wait longer)",
      name, secs, kStallVariable);
}

std::string format_bytes(std::uint64_t n) {
  if (n <= 1023) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / 1024.0;
  const char* units[] = {"KiB", "MiB", "GiB"};
  int u = 0;
  // Stops at the last unit, so larger sizes stay in GiB: 1536 gives "1.5 KiB", and 5 TiB gives
  // "5120.0 GiB".
  while (v >= 1024.0 && u < 2) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string progress_line(std::string_view label, std::uint64_t done,
                          std::optional<std::uint64_t> expected, double elapsed_secs) {
  // The floor of one millisecond avoids dividing by zero: 500 bytes at 0 s count as 500000 per
  // second.
  const double rate = static_cast<double>(done) / std::max(elapsed_secs, 0.001);
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such a rate is
  // clamped first.
  const std::uint64_t per_sec =
      rate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rate);
  if (expected)
    return fmt::format("{}: {} of {} ({}/s)", label, format_bytes(done), format_bytes(*expected),
                       format_bytes(per_sec));
  return fmt::format("{}: {} ({}/s)", label, format_bytes(done), format_bytes(per_sec));
}

void StallWatch::begin_progress(std::string label, std::optional<std::uint64_t> expected,
                                ProgressCallback callback) {
  const auto now = std::chrono::steady_clock::now();
  // Both times start at now, so the first line comes no sooner than two seconds from here.
  progress_ = Progress{std::move(label), expected, now, now, std::move(callback)};
}

StallWatch::StallWatch(vantor_api::http::ResponseBody& body, std::string name)
    : body_(&body),
      name_(std::move(name)),
      limit_secs_(install_stall_secs()),
      last_activity_(std::chrono::steady_clock::now()) {}

common::Result<std::size_t, common::IoError> StallWatch::read(std::span<char> buf) {
  using common::IoKind;
  for (;;) {
    auto n = body_->read(buf);
    if (n) {
      if (*n > 0) {
        const auto now = std::chrono::steady_clock::now();
        // Only a read that brought bytes restarts the idle clock; the end of the body and the
        // retries below leave it alone.
        last_activity_ = now;
        total_ += *n;
        if (progress_ && now - progress_->last_line >= std::chrono::seconds(2)) {
          progress_->last_line = now;
          const auto line =
              progress_line(progress_->label, total_, progress_->expected,
                            std::chrono::duration<double>(now - progress_->start).count());
          std::fprintf(stderr, "[dorv] %s\n", line.c_str());
          if (progress_->callback) progress_->callback(line);
        }
      }
      return *n;
    }
    const auto kind = n.error().kind;
    if (kind == common::IoKind::TimedOut)
      return std::unexpected(
          common::IoError::custom(common::IoKind::TimedOut, stall_message(name_, limit_secs_)));
    // Neither kind ends the transfer by itself: the read is tried again until the time since the
    // last byte reaches the limit.
    if (kind == common::IoKind::WouldBlock || kind == common::IoKind::Interrupted) {
      if (std::chrono::steady_clock::now() - last_activity_ >= std::chrono::seconds(limit_secs_))
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, stall_message(name_, limit_secs_)));
      continue;
    }
    return std::unexpected(n.error());
  }
}

common::Result<std::string, common::IoError> read_watched(StallWatch& watch, std::uint64_t limit,
                                                          bool& over) {
  std::string out;
  over = false;
  char buf[16384];
  for (;;) {
    auto n = watch.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // With a limit of 10, 8 bytes held and 5 arriving, 2 are kept and over is set. A body of
    // exactly 10 bytes goes on to the read that returns 0, and over stays false.
    if (out.size() + *n > limit) {
      out.append(buf, static_cast<std::size_t>(limit - out.size()));
      over = true;
      return out;
    }
    out.append(buf, *n);
  }
}

}  // namespace dorv::download
