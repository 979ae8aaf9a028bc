/*
 * Reads git's line-based worktree listing into records, and extracts a process id or a short age
 * from small values. The parser keeps one open record: a "worktree" line starts it, attribute
 * lines fill it, and a blank line, the next "worktree" line or the end of the text closes it.
 */
#include "guards/worktrees/porcelain.hpp"

#include <charconv>

#include <fmt/format.h>

#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::vector<WorktreeEntry> out;
  std::optional<WorktreeEntry> cur;
  auto flush = [&] {
    if (cur) out.push_back(std::move(*cur));
    cur.reset();
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes the whole rest as the last line.
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      flush();
      continue;
    }
    auto sp = line.find(' ');
    auto key = line.substr(0, sp);
    // Split at the first space only, so a path containing spaces stays whole.
    auto value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (key == "worktree") {
      flush();
      cur = WorktreeEntry{};
      cur->path = std::string(value);
      continue;
    }
    if (!cur) continue;
    if (key == "HEAD") {
      cur->head = std::string(value);
    } else if (key == "branch") {
      // The prefix is 11 characters long; "refs/heads/feat/x" becomes "feat/x", and a ref outside
      // it is kept in full.
      if (value.size() > 10 && value.starts_with("refs/heads/")) value.remove_prefix(11);
      if (value == "refs/heads/") value = {};
      cur->branch = std::string(value);
    } else if (key == "bare") {
      cur->bare = true;
    } else if (key == "detached") {
      cur->detached = true;
    } else if (key == "prunable") {
      cur->prunable = true;
    } else if (key == "locked") {
      cur->locked = true;
      // A lock without a reason still sets locked, but leaves lock_reason empty.
      if (auto r = trim(value); !r.empty()) cur->lock_reason = std::string(r);
    }
  }
  flush();
  return out;
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view reason) {
  auto at = reason.find("pid ");
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = reason.substr(at + 4);
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + n, pid);
  // A number above 4294967295 fails here instead of wrapping round to another process's id.
  if (ec != std::errc() || p != digits.data() + n) return std::nullopt;
  return pid;
}

// Only the largest unit is kept and the rest is cut off: 7199 seconds gives "1h", 90000 gives
// "1d".
std::string format_age_compact(std::uint64_t s) {
  if (s >= 86400) return fmt::format("{}d", s / 86400);
  if (s >= 3600) return fmt::format("{}h", s / 3600);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

}  // namespace dorv::worktrees
