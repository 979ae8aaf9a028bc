/*
 * Measures the worktrees, tmp and cache folders under `~/.dorv`, stores a verdict for each in a
 * small JSON file, and turns stored verdicts into warning lines. The two halves meet only in those
 * files: the refresh functions walk the folders and write, while the warning functions read and do
 * not measure, so a warning needs an earlier refresh that is still fresh. A threshold of 0
 * switches a folder off on both sides: the refresh deletes its file and the warning gives nothing.
 * Worktrees that are over get a second file, naming the largest entries, which the warning
 * appends.
 */
#include "gc/gc/usage_state.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "gc/gc/cli/dir_size.hpp"
#include "gc/gc/cli/gc_command.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::gc::usage_state {

namespace fs = std::filesystem;
using common::fail;

namespace {

constexpr double kGiB = 1073741824.0;

// These words are the file format: `read_usage_state` accepts exactly these three and refuses the
// whole file on another, so both places must change together.
const char* verdict_word(UsageVerdict v) {
  switch (v) {
    case UsageVerdict::under:
      return "under";
    case UsageVerdict::over:
      return "over";
    case UsageVerdict::unknown:
      break;
  }
  return "unknown";
}

// Rounded to one decimal for people to read: 1610612736 bytes gives "1.5 GiB", and less than about
// 0.05 GiB shows as "0.0 GiB".
std::string gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
}

// The cache file replaced whole, so a reader never sees half of it.
common::Result<void> replace_file(const fs::path& file, const std::string& text) {
  std::error_code ec;
  // The state folder may not exist at the first refresh; a folder that is already there is no
  // error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto w = common::atomic_file::write(file, text); !w) return fail(w.error().message());
  return {};
}

// Success means the file is gone afterwards, so a file that was never there counts as success too.
common::Result<void> remove_if_present(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

// The document, refused when any object repeats a key.
std::optional<nlohmann::ordered_json> parse_unique(const std::string& text) {
  // One list of seen keys per object still open, innermost last. In {"a":{"b":1},"b":2} the inner
  // "b" is dropped with its object, so the outer "b" is no repeat; {"b":1,"b":2} is one.
  std::vector<std::vector<std::string>> keys;
  bool repeated = false;
  auto cb = [&](int, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& v) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty()) {
      auto k = v.get<std::string>();
      auto& seen = keys.back();
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) repeated = true;
      seen.push_back(std::move(k));
    }
    // True keeps each value; the callback only watches. Without it the parser would accept a
    // repeated key silently.
    return true;
  };
  // With exceptions off, broken JSON comes back as a discarded value, which the next line turns
  // into none.
  auto doc = nlohmann::ordered_json::parse(text, cb, false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

// None for a missing key and for a negative, fractional or non-numeric value, so callers need no
// separate type check.
std::optional<std::uint64_t> u64(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A verdict of at most six hours and at most five minutes ahead over the current threshold.
std::optional<UsageState> fresh_over(const fs::path& file, std::uint64_t threshold,
                                     std::uint64_t now) {
  if (threshold == 0) return std::nullopt;
  auto s = read_usage_state(file);
  if (!s) return std::nullopt;
  // Signed, because the clock may have been set back since the check: checked at 1000 and now 900
  // gives -100, which is within the allowance, where an unsigned difference would wrap to a huge
  // age.
  const auto age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(s->checked_unix);
  if (age < -kFutureSecs || age > kFreshSecs) return std::nullopt;
  // Compares the stored bytes with today's threshold, not the stored word. A folder judged "under"
  // at 5 GiB against a limit of 10 is reported once the limit is lowered to 4, and an "over" falls
  // silent when the limit is raised to its byte count or beyond.
  if (s->state == UsageVerdict::unknown || s->bytes <= threshold) return std::nullopt;
  return s;
}

// The state files sit beside the measured folder, so they do not add to its size. A root without a
// distinct parent, such as "/", is used itself.
fs::path state_parent(const fs::path& root) {
  return root.has_parent_path() && root.parent_path() != root ? root.parent_path() : root;
}

}  // namespace

fs::path worktrees_root(const fs::path& home) {
  return home / ".dorv" / "worktrees";
}
fs::path worktree_state_file(const fs::path& root) {
  return state_parent(root) / "worktrees-size.json";
}
fs::path worktree_top_file(const fs::path& root) {
  return state_parent(root) / "worktrees-top.json";
}
fs::path tmp_state_file(const fs::path& home) {
  return home / ".dorv" / "tmp-size.json";
}
fs::path cache_state_file(const fs::path& home) {
  return home / ".dorv" / "cache-size.json";
}

// An unknown verdict is written with 0 bytes, since a partial count would mislead. An "over" count
// is marked as a lower bound because measuring is capped at the threshold.
common::Result<void> write_usage_state(const fs::path& file, const UsageState& s) {
  nlohmann::ordered_json o;
  o["checked_unix"] = s.checked_unix;
  o["warn_bytes"] = s.warn_bytes;
  o["state"] = verdict_word(s.state);
  o["bytes"] = s.state == UsageVerdict::unknown ? 0 : s.bytes;
  o["bytes_is_lower_bound"] = s.state == UsageVerdict::over;
  return replace_file(file, o.dump());
}

// All or nothing: a missing field, a wrong type or an unfamiliar state word gives none, which
// callers treat like a file that was never written.
std::optional<UsageState> read_usage_state(const fs::path& file) {
  auto text = common::read_file(file, 64 * common::kKiB);
  if (!text) return std::nullopt;
  auto doc = parse_unique(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  UsageState s;
  auto checked = u64(*doc, "checked_unix");
  auto warn = u64(*doc, "warn_bytes");
  auto bytes = u64(*doc, "bytes");
  auto state = doc->find("state");
  if (!checked || !warn || !bytes || state == doc->end() || !state->is_string())
    return std::nullopt;
  // The flag may be absent, but if present it must be a boolean. Its value is not carried into the
  // result.
  if (auto lb = doc->find("bytes_is_lower_bound"); lb != doc->end() && !lb->is_boolean())
    return std::nullopt;
  const auto word = state->get<std::string>();
  if (word == "under")
    s.state = UsageVerdict::under;
  else if (word == "over")
    s.state = UsageVerdict::over;
  else if (word == "unknown")
    s.state = UsageVerdict::unknown;
  else
    return std::nullopt;
  s.checked_unix = *checked;
  s.warn_bytes = *warn;
  s.bytes = *bytes;
  return s;
}

UsageState measure_usage(const fs::path& folder, std::uint64_t threshold, std::uint64_t now) {
  UsageState s;
  s.checked_unix = now;
  s.warn_bytes = threshold;
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink still counts as present. A folder that does
  // not exist is "under", not "unknown".
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    s.state = UsageVerdict::under;
    return s;
  }
  // The threshold doubles as the byte cap and `kEntryBudget` limits the entries visited. Running
  // out of budget proves neither verdict, hence "unknown".
  auto [status, bytes] = gc::cli::measure_dir_bytes(folder, threshold, kEntryBudget);
  using St = gc::cli::DirMeasureStatus;
  s.state = status == St::OverCap           ? UsageVerdict::over
            : status == St::BudgetExhausted ? UsageVerdict::unknown
                                            : UsageVerdict::under;
  s.bytes = s.state == UsageVerdict::unknown ? 0 : bytes;
  return s;
}

// Sizes each direct subfolder of `root` and returns the three largest. Loose files in `root` and
// symlinked folders are left out, and an unreadable `root` gives an empty list.
std::vector<TopEntry> measure_top_entries(const fs::path& root, std::uint64_t budget) {
  std::vector<TopEntry> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code sec;
    if (!e.is_directory(sec) || e.is_symlink(sec) || sec) continue;
    TopEntry t{e.path(), 0, true};
    fs::recursive_directory_iterator walk(e.path(), fs::directory_options::skip_permission_denied,
                                          sec);
    for (; !sec && walk != fs::recursive_directory_iterator(); walk.increment(sec)) {
      // The budget is shared by all subfolders, not renewed for each. With 10 left, a folder of 8
      // items is complete; the next, with 5, counts 2 and is marked incomplete, and later
      // non-empty ones stay at 0 bytes, incomplete.
      if (budget == 0) {
        t.complete = false;
        break;
      }
      --budget;
      std::error_code fec;
      const auto st = walk->symlink_status(fec);
      if (fec) continue;
      if (fs::is_symlink(st)) {
        walk.disable_recursion_pending();
        continue;
      }
      if (fs::is_regular_file(st)) {
        const auto n = walk->file_size(fec);
        // Saturates at the maximum instead of wrapping, which would sort a huge folder as a small
        // one.
        if (!fec) t.bytes = t.bytes > UINT64_MAX - n ? UINT64_MAX : t.bytes + n;
      }
    }
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const TopEntry& a, const TopEntry& b) {
    // Equal sizes fall back to path order, so the result does not depend on the order in which the
    // directory is listed.
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path.string() < b.path.string();
  });
  if (out.size() > 3) out.resize(3);
  return out;
}

// `reference` is the check time of the size verdict that the list is to accompany. One malformed
// entry discards the whole list, and order and length are taken from the file as they are.
std::vector<TopEntry> read_worktree_top_entries(const fs::path& root, std::uint64_t reference,
                                                std::uint64_t tolerance) {
  auto text = common::read_file(worktree_top_file(root), 256 * common::kKiB);
  if (!text) return {};
  auto doc = parse_unique(*text);
  if (!doc || !doc->is_object()) return {};
  auto checked = u64(*doc, "checked_unix");
  auto entries = doc->find("entries");
  if (!checked || entries == doc->end() || !entries->is_array()) return {};
  // Subtracts the smaller from the larger, because the values are unsigned and either time may be
  // the later one.
  const auto gap = *checked > reference ? *checked - reference : reference - *checked;
  if (gap > tolerance) return {};
  std::vector<TopEntry> out;
  for (const auto& e : *entries) {
    if (!e.is_object()) return {};
    auto path = e.find("path");
    auto bytes = u64(e, "bytes");
    auto complete = e.find("complete");
    if (path == e.end() || !path->is_string() || !bytes || complete == e.end() ||
        !complete->is_boolean())
      return {};
    out.push_back({path->get<std::string>(), *bytes, complete->get<bool>()});
  }
  return out;
}

common::Result<void> refresh_worktree_usage_caches(const fs::path& root, std::uint64_t threshold,
                                                   std::uint64_t now) {
  const auto file = worktree_state_file(root);
  if (threshold != 0) {
    DORV_TRY(write_usage_state(file, measure_usage(root, threshold, now)));
  } else {
    DORV_TRY(remove_if_present(file));
  }
  // Reads back what was just stored, so the choice below rests on what a warning would see. With a
  // threshold of 0 the file is gone and this is none.
  auto s = read_usage_state(file);
  if (!s || s->state != UsageVerdict::over) {
    (void)remove_if_present(worktree_top_file(root));
    return {};
  }
  nlohmann::ordered_json o;
  o["checked_unix"] = now;
  auto& list = o["entries"] = nlohmann::ordered_json::array();
  // Paths are made valid UTF-8 first, because `dump` throws on a string that is not.
  for (const auto& e : measure_top_entries(root, kEntryBudget))
    list.push_back({{"path", common::utf8::lossy(e.path.string())},
                    {"bytes", e.bytes},
                    {"complete", e.complete}});
  return replace_file(worktree_top_file(root), o.dump());
}

common::Result<void> refresh_tmp_usage_cache(const fs::path& home, std::uint64_t threshold,
                                             std::uint64_t now,
                                             std::optional<std::uint64_t> measured) {
  if (threshold == 0) return remove_if_present(tmp_state_file(home));
  // A size the caller already has saves the walk. Exactly at the threshold is still "under": 100
  // measured against 100 does not warn, 101 does.
  if (measured)
    return write_usage_state(
        tmp_state_file(home),
        {now, threshold, *measured > threshold ? UsageVerdict::over : UsageVerdict::under,
         *measured});
  return write_usage_state(tmp_state_file(home),
                           measure_usage(home / ".dorv" / "tmp", threshold, now));
}

common::Result<void> refresh_cache_usage_cache(const fs::path& home, std::uint64_t threshold,
                                               std::uint64_t now) {
  if (threshold == 0) return remove_if_present(cache_state_file(home));
  return write_usage_state(cache_state_file(home),
                           measure_usage(home / ".dorv" / "cache", threshold, now));
}

// The three refreshes share one timestamp, and each result is dropped, so a failure in one does
// not keep the others from running.
void refresh_usage_caches(const fs::path& home, std::optional<std::uint64_t> tmp_measured) {
  const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
  (void)refresh_worktree_usage_caches(worktrees_root(home), settings::worktrees_warn_bytes_at(home),
                                      now);
  (void)refresh_tmp_usage_cache(home, settings::tmp_warn_bytes_at(home), now, tmp_measured);
  (void)refresh_cache_usage_cache(home, settings::cache_warn_bytes_at(home), now);
}

// `label` is the settings key, printed both as the limit exceeded and as the value to raise. It
// says "at least" because the count may have stopped at the cap.
std::string format_size_warning(std::string_view label, const fs::path& folder, std::uint64_t bytes,
                                std::uint64_t threshold) {
  return fmt::format(
      "[dorv] warning: {} holds at least {}, over {} ({}); run `dorv gc prune all` to reclaim "
      "what is safe now, review the rest with `dorv gc list`, or raise {} in "
      "~/.dorv/settings.json (0 disables)",
      folder.string(), gib(bytes), label, gib(threshold), label);
}

// Gives for example "; largest: a (2.0 GiB), b (≥1.5 GiB)", where the sign marks a folder whose
// walk ran out of budget. No entries gives an empty string, so the caller can append it
// unconditionally.
std::string largest_entries_suffix(const std::vector<TopEntry>& entries) {
  if (entries.empty()) return {};
  std::string out = "; largest: ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto name = e.path.filename().empty() ? e.path : e.path.filename();
    out += fmt::format("{}{} ({}{})", i ? ", " : "", common::utf8::lossy(name.string()),
                       e.complete ? "" : "\u2265",
                       fmt::format("{:.1f} GiB", static_cast<double>(e.bytes) / kGiB));
  }
  return out;
}

std::optional<std::string> worktree_size_warning_at(const fs::path& home, std::uint64_t now) {
  const auto root = worktrees_root(home);
  const auto threshold = settings::worktrees_warn_bytes_at(home);
  auto s = fresh_over(worktree_state_file(root), threshold, now);
  if (!s) return std::nullopt;
  // The list is matched against the verdict's own check time, not `now`, so that sizes from a much
  // older or newer walk are not attached to it.
  return format_size_warning("worktrees.warn_bytes", root, s->bytes, threshold) +
         largest_entries_suffix(read_worktree_top_entries(root, s->checked_unix,
                                                          static_cast<std::uint64_t>(kFreshSecs))) +
         cli::format_trash_candidates_note(
             daemon::gc_service::worktree_schedule_exec::load_worktree_schedule(root),
             static_cast<std::int64_t>(now));
}

std::optional<std::string> tmp_size_warning_at(const fs::path& home, std::uint64_t now) {
  const auto threshold = settings::tmp_warn_bytes_at(home);
  auto s = fresh_over(tmp_state_file(home), threshold, now);
  if (!s) return std::nullopt;
  return format_size_warning("tmp.warn_bytes", home / ".dorv" / "tmp", s->bytes, threshold);
}

std::optional<std::string> cache_size_warning_at(const fs::path& home, std::uint64_t now) {
  const auto threshold = settings::cache_warn_bytes_at(home);
  auto s = fresh_over(cache_state_file(home), threshold, now);
  if (!s) return std::nullopt;
  return format_size_warning("cache.warn_bytes", home / ".dorv" / "cache", s->bytes, threshold);
}

// Worktrees, then tmp, then cache, with one time for all three. Without a home directory there is
// nothing to look up and the list is empty.
std::vector<std::string> size_warnings() {
  std::vector<std::string> out;
  const auto home = common::home_dir();
  if (!home) return out;
  const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
  for (auto f : {worktree_size_warning_at, tmp_size_warning_at, cache_size_warning_at})
    if (auto w = f(*home, now)) out.push_back(std::move(*w));
  return out;
}

}  // namespace dorv::gc::usage_state
