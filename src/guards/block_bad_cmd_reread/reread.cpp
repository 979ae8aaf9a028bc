/*
 * Decides whether a file read is turned down, through two separate checks that return a refusal
 * text, or nothing to let the read pass. The first keeps a ledger per session of the line ranges
 * requested from large files and refuses a range already covered while the file's size and
 * modification time are unchanged. The second refuses reads without a range of large stored tool
 * outputs and scratch files, unless a refusal of that path from the last day is on record. Both
 * load their state, decide, trim and write it back, and refuse only once that write has succeeded.
 */
#include "guards/block_bad_cmd_reread/reread.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_call.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_reread {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kRereadFolder = "reread-guard";
// Mixed into each entry key, so changing this text makes the entries already stored unreachable.
constexpr std::string_view kRereadVersion = "dorv-reread-guard-v2";
constexpr std::string_view kPersistedFolder = "persisted-read-guard";
constexpr std::string_view kPersistedVersion = "dorv-persisted-read-guard-v1";
constexpr std::uint64_t kEndOfFile = UINT64_MAX;

// A range of lines, both ends inclusive, and the Unix second at which it was requested.
struct Span {
  std::uint64_t start = 0, end = 0, at = 0;
};
// One field list serves both reading and writing, so the two directions cannot drift apart. The
// quoted names are the keys in the stored JSON: renaming one cuts the link to state already on
// disk.
constexpr auto span_fields = [](auto& v, auto& o) {
  v("start", o.start);
  v("end", o.end);
  v("at", o.at);
};
constexpr strict_json::Fields kSpan{"struct Span", span_fields};
strict_json::Status read_json(strict_json::Reader& r, Span& s) {
  return kSpan.read(r, s);
}
void write_json(strict_json::Writer& w, const Span& s) {
  kSpan.write(w, s);
}

// What is remembered of one file. `len`, `secs` and `nanos` together identify its version; `at`
// ranks entries when the ledger is trimmed; `refusals` counts over all ranges of that version.
// Lookups go by the digest key of the map, not by `name`.
struct Entry {
  std::uint64_t len = 0, secs = 0;
  std::uint32_t nanos = 0;
  std::uint64_t at = 0;
  std::string name;
  std::vector<Span> spans;
  std::uint32_t refusals = 0;
};
constexpr auto entry_fields = [](auto& v, auto& o) {
  v("len", o.len);
  v("secs", o.secs);
  v("nanos", o.nanos);
  v("at", o.at);
  v("name", o.name);
  v("spans", o.spans, strict_json::defaulted);
  v("refusals", o.refusals, strict_json::defaulted);
};
constexpr strict_json::Fields kEntry{"struct Entry", entry_fields};
strict_json::Status read_json(strict_json::Reader& r, Entry& e) {
  return kEntry.read(r, e);
}
void write_json(strict_json::Writer& w, const Entry& e) {
  kEntry.write(w, e);
}

struct Ledger {
  std::map<std::string, Entry> entries;
};
constexpr auto ledger_fields = [](auto& v, auto& o) {
  v("entries", o.entries, strict_json::defaulted);
};
constexpr strict_json::Fields kLedger{"struct Ledger", ledger_fields};
strict_json::Status read_json(strict_json::Reader& r, Ledger& l) {
  return kLedger.read(r, l);
}

// Maps a digest of the path to the Unix second at which that path was refused.
struct Persisted {
  std::map<std::string, std::uint64_t> refused;
};
constexpr auto persisted_fields = [](auto& v, auto& o) {
  v("refused", o.refused, strict_json::defaulted);
};
constexpr strict_json::Fields kPersisted{"struct PersistedReadState", persisted_fields};
strict_json::Status read_json(strict_json::Reader& r, Persisted& p) {
  return kPersisted.read(r, p);
}

// An unset variable leaves the guard on, as does any value other than "0" or "off" after trimming
// and lowercasing.
bool switched_off(std::string_view var) {
  auto v = common::env::get(var);
  if (!v) return false;
  const std::string t = common::ascii::lower(common::utf8::trim_white_space(*v));
  return t == "0" || t == "off";
}

bool is_read_tool(std::string_view tool_name) {
  std::string key = block_bad_cmd::tool_name_key(tool_name);
  return key == "read" || key == "readfile" || key == "read_file";
}

// The first of the three keys that holds a string wins, even if that string is empty; both callers
// then treat an empty path as nothing to check.
std::optional<std::string> input_path(const nlohmann::ordered_json& in) {
  if (!in.is_object()) return std::nullopt;
  for (const char* k : {"file_path", "notebook_path", "path"}) {
    auto it = in.find(k);
    if (it != in.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string lossy(const fs::path& p) {
  return common::utf8::lossy(p.native());
}

// Repeated separators collapse, "." steps vanish except a leading one, ".." stays.
std::string entry_path_text(const fs::path& p) {
  fs::path out;
  bool first = true;
  for (const auto& part : p) {
    if (part.empty() || (part == "." && !first)) {
      first = false;
      continue;
    }
    out /= part;
    first = false;
  }
  return lossy(out);
}

// Division rounds down, so 3599 seconds read as "59min ago" and 90000 as "1d ago".
std::string age_text(std::uint64_t s) {
  if (s < 10) return "just now";
  if (s < 60) return fmt::format("{}s ago", s);
  if (s < 3600) return fmt::format("{}min ago", s / 60);
  if (s < 86400) return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86400);
}

void normalise_spans(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> kept;
  for (const auto& s : spans) {
    if (!kept.empty()) {
      // Adding one lets adjacent ranges join; an open end stays as it is, since adding one would
      // wrap it to 0.
      std::uint64_t reach = kept.back().end == UINT64_MAX ? UINT64_MAX : kept.back().end + 1;
      if (s.start <= reach) {
        kept.back().end = std::max(kept.back().end, s.end);
        // The joined span takes the older time, so the age shown in a refusal is that of its
        // earliest part.
        kept.back().at = std::min(kept.back().at, s.at);
        continue;
      }
    }
    kept.push_back(s);
  }
  // Bounds the stored list by giving up the narrowest span first. A lost span costs little: a read
  // of those lines is let through again.
  while (kept.size() > 64) {
    auto narrow = std::min_element(kept.begin(), kept.end(), [](const Span& a, const Span& b) {
      return a.end - a.start < b.end - b.start;
    });
    kept.erase(narrow);
  }
  spans = std::move(kept);
}

// Reads a non-negative integer field. A missing, negative or non-integer value, or zero under
// `positive_only`, yields the fallback and leaves `present` false; without a fallback the result
// is a plain 0, so the caller has to consult `present`.
std::uint64_t number_or(const nlohmann::ordered_json& in, const char* key, bool positive_only,
                        std::optional<std::uint64_t> fallback, bool& present) {
  present = false;
  if (!in.is_object()) return fallback.value_or(0);
  auto it = in.find(key);
  if (it == in.end() || !it->is_number_integer()) return fallback.value_or(0);
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (positive_only && v == 0) return fallback.value_or(0);
    present = true;
    return v;
  }
  // A non-negative number can still be held as a signed value when the JSON was built in code, so
  // this branch accepts it too.
  auto v = it->get<std::int64_t>();
  if (v < 0 || (positive_only && v == 0)) return fallback.value_or(0);
  present = true;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string refusal_message(const fs::path& path, std::uint64_t offset, std::uint64_t end,
                            std::uint64_t age_secs, std::uint64_t size_kib) {
  std::string range;
  if (offset < 2 && end == kEndOfFile) {
    range = "the whole file";
  } else if (end == kEndOfFile) {
    range = fmt::format("lines {}-end", offset);
  } else {
    range = fmt::format("lines {}-{}", offset, end);
  }
  return fmt::format(
      "[dorv reread-guard] {} ({} kB): {} is already in this conversation (read {}) and the file "
      "has not changed since, so this read returns nothing new \u2014 every later request "
      "re-sends it. Work from the copy you have. If you need a different part, pass "
      "`offset`+`limit` (one range, <=200 lines); to map an unfamiliar file first, `dorv tool run "
      "code/outline.py <path>`. An edit changes the file and this is allowed again. Off for this "
      "session: `{}=0`.",
      lossy(path.filename()), size_kib, range, age_text(age_secs), "DORV_REREAD_GUARD");
}

std::optional<std::string> check_reread(std::string_view tool_name,
                                        const nlohmann::ordered_json* tool_input,
                                        const std::optional<std::string>& session_id) {
  if (switched_off("DORV_REREAD_GUARD")) return std::nullopt;
  if (!is_read_tool(tool_name) || !session_id || !tool_input) return std::nullopt;
  auto raw = input_path(*tool_input);
  if (!raw || raw->empty()) return std::nullopt;
  std::string text = *raw;
  // The file system calls do not expand "~"; without this step the path would be looked up under a
  // directory of that name.
  if (text.size() >= 2 && text.substr(0, 2) == "~/") {
    if (auto home = common::env::get("HOME")) text = lossy(fs::path(*home) / text.substr(2));
  }
  const fs::path path(text);
  bool present = false;
  std::uint64_t offset = number_or(*tool_input, "offset", false, 1, present);
  // Offsets 0 and 1 both mean the first line, so they have to produce the same span.
  if (offset == 0) offset = 1;
  // This call overwrites `present`, so from here on it tells only whether a usable limit was
  // given. A limit of 0 counts as none and leaves the range open.
  std::uint64_t limit = number_or(*tool_input, "limit", true, std::nullopt, present);
  std::uint64_t end = kEndOfFile;
  if (present) end = limit - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + limit - 1;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  std::uint64_t len = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = fs::file_time_type::clock::to_sys(mtime);
  auto since = sys.time_since_epoch();
  // The seconds are stored unsigned, so a file dated before 1970 is left out of the guard.
  if (since.count() < 0) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t secs = static_cast<std::uint64_t>(ns / 1000000000);
  std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1000000000);

  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  const std::uint64_t now = common::unix_seconds_now();
  // Files under 8 KiB pass without being recorded.
  if (len < 8192 || session_id->empty()) return std::nullopt;

  // Named only for a file large enough to be remembered.
  const std::string key = sf::digest_hex({kRereadVersion, "file", entry_path_text(path)});
  const fs::path file = sf::session_state_path(*state, kRereadFolder, kRereadVersion, *session_id);
  auto loaded = sf::read_state_file(file);
  Ledger ledger;
  // State that does not parse counts as an empty ledger, so the read passes and a fresh ledger
  // replaces it.
  if (loaded) {
    if (auto parsed = strict_json::parse<Ledger>(*loaded)) ledger = std::move(*parsed);
  }
  std::optional<std::string> refusal;
  auto it = ledger.entries.find(key);
  // Nanoseconds are compared as well, so an edit that keeps the size and falls within the same
  // second can still be noticed where the file system records such times.
  if (it != ledger.entries.end() && it->second.len == len && it->second.secs == secs &&
      it->second.nanos == nanos) {
    Entry& e = it->second;
    auto cover = std::find_if(e.spans.begin(), e.spans.end(),
                              [&](const Span& s) { return s.start <= offset && s.end >= end; });
    if (cover != e.spans.end()) {
      // After two refusals for this version of the file, further covered reads pass, so a caller
      // that insists is not locked out. The count starts over only with a new entry.
      if (e.refusals >= 2) {
        e.at = now;
      } else {
        e.refusals += 1;
        // A clock that went backwards gives age 0 instead of a huge unsigned difference.
        refusal =
            refusal_message(path, offset, end, now > cover->at ? now - cover->at : 0, len / 1024);
      }
    } else {
      e.at = now;
      e.spans.push_back({offset, end, now});
      normalise_spans(e.spans);
    }
  } else {
    // A new or changed file gets a fresh entry: the old spans describe earlier content, and the
    // refusal count returns to 0.
    Entry e;
    e.name = lossy(path.filename());
    e.len = len;
    e.secs = secs;
    e.nanos = nanos;
    e.at = now;
    e.spans = {{offset, end, now}};
    ledger.entries[key] = std::move(e);
  }
  sf::keep_newest(ledger.entries, 256, [](const Entry& e) { return e.at; });
  strict_json::Writer w;
  kLedger.write(w, ledger);
  // A refusal whose count was not saved could repeat without end, so a failed write lets the read
  // pass.
  if (!sf::write_state_atomically(file, w.str(), !loaded)) return std::nullopt;
  // Tidying the folder happens only when no state file could be loaded, typically once at the
  // start of a session, not on each read.
  if (!loaded) sf::prune_state_dir(file.parent_path(), std::chrono::system_clock::now());
  return refusal;
}

// Returns the size in bytes from 8192 upward. Errors and anything but a regular file give none, so
// the caller lets the read pass.
std::optional<std::uint64_t> large_regular_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size < 8192) return std::nullopt;
  return size;
}

// Tells whether to refuse this path now, and saves the refusal as it does so. A path not yet on
// record is stamped with `now` and refused; one stamped within the last 86400 seconds passes and
// keeps its old stamp. An empty session id or a failed write means no refusal.
bool record_persisted_refusal(const fs::path& state_dir, std::string_view session_id,
                              std::string_view path, std::uint64_t now) {
  if (session_id.empty()) return false;
  const fs::path file =
      sf::session_state_path(state_dir, kPersistedFolder, kPersistedVersion, session_id);
  auto loaded = sf::read_state_file(file);
  Persisted st;
  if (loaded) {
    if (auto parsed = strict_json::parse<Persisted>(*loaded)) st = std::move(*parsed);
  }
  const std::string key = sf::digest_hex({kPersistedVersion, "path", common::utf8::lossy(path)});
  bool refuse = true;
  auto it = st.refused.find(key);
  if (it != st.refused.end()) {
    std::uint64_t age = now > it->second ? now - it->second : 0;
    if (age <= 86400) refuse = false;
  } else {
    st.refused[key] = now;
  }
  // `erase` returns the following iterator, which keeps the loop valid while entries go. The `now
  // >` test comes before the subtraction so that a stamp in the future does not wrap and look
  // ancient.
  for (auto i = st.refused.begin(); i != st.refused.end();)
    i = (now > i->second && now - i->second > 86400) ? st.refused.erase(i) : std::next(i);
  sf::keep_newest(st.refused, 64, [](std::uint64_t t) { return t; });
  strict_json::Writer w;
  kPersisted.write(w, st);
  if (!sf::write_state_atomically(file, w.str(), !loaded)) return false;
  if (!loaded) sf::prune_state_dir(file.parent_path(), std::chrono::system_clock::now());
  return refuse;
}

std::string persisted_read_message(std::string_view path, std::uint64_t size) {
  std::string name = lossy(fs::path(std::string(path)).filename());
  return fmt::format(
      "[dorv persisted-read-guard] `{0}` is a {1} KB session artifact (a persisted tool output "
      "or a dorv scratch/task file); reading it whole re-sends all {1} KB on every later request "
      "in this session. Read only the ranges you need: `Read` with `offset` and `limit` (for "
      "example `limit: 150`), `Grep` for the line you are after, or `dorv tool run code/slice.py "
      "{2} --lines A-B` (caps the text at 8 KiB and its footer names the next line). A session "
      "launched with `{3}=0` reads these whole again.",
      name, size / 1024, path, "DORV_PERSISTED_READ_GUARD");
}

std::optional<std::string> check_persisted_read(std::string_view tool_name,
                                                const nlohmann::ordered_json* tool_input,
                                                const std::optional<std::string>& session_id) {
  if (switched_off("DORV_PERSISTED_READ_GUARD")) return std::nullopt;
  if (!is_read_tool(tool_name) || !tool_input) return std::nullopt;
  // A range field of any of these names means the read is already limited; an explicit null counts
  // as not given.
  if (tool_input->is_object()) {
    for (const char* k :
         {"offset", "limit", "start_line", "end_line", "line_offset", "max_lines"}) {
      auto it = tool_input->find(k);
      if (it != tool_input->end() && !it->is_null()) return std::nullopt;
    }
  }
  if (!session_id) return std::nullopt;
  auto path = input_path(*tool_input);
  if (!path || path->empty()) return std::nullopt;
  // Both shapes below need a component "tool-results" or ".dorv" (in any case): a path that
  // holds neither text is no artifact.
  if (const std::string low = common::ascii::lower(*path);
      low.find("tool-results") == std::string::npos && low.find(".dorv") == std::string::npos)
    return std::nullopt;
  // Components by name, from the file upward.
  std::vector<std::string> comps;
  for (const auto& part : fs::path(*path)) comps.push_back(lossy(part));
  std::reverse(comps.begin(), comps.end());
  bool artifact = false;
  // First shape: the file lies directly in "tool-results", with ".claude" anywhere in the path.
  // Unlike the second shape, this one compares case exactly.
  if (comps.size() >= 2 && comps[1] == "tool-results" &&
      std::find(comps.begin(), comps.end(), ".claude") != comps.end())
    artifact = true;
  if (!artifact) {
    bool dorv = false, tmp = false, scratch = false;
    // Second shape: the three parts may come in any order, as in "/tmp/.dorv/tasks/out.txt". Index
    // 0 is the file itself, so a file merely named "tasks" does not satisfy the last condition.
    for (std::size_t i = 0; i < comps.size(); ++i) {
      const std::string c = common::ascii::lower(comps[i]);
      if (c == ".dorv") dorv = true;
      if (c == "tmp") tmp = true;
      if (i >= 1 && (c == "scratchpad" || c == "tasks")) scratch = true;
    }
    artifact = dorv && tmp && scratch;
  }
  if (!artifact) return std::nullopt;
  auto size = large_regular_file(*path);
  if (!size) return std::nullopt;
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  // This has to stay the last test, because it records the refusal: done earlier, it would use up
  // the refusal on a read that then passes for another reason.
  if (!record_persisted_refusal(*state, *session_id, *path, common::unix_seconds_now()))
    return std::nullopt;
  return persisted_read_message(*path, *size);
}

}  // namespace dorv::block_bad_cmd_reread
