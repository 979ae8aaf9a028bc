/*
 * Keeps the sweep's progress between steps by turning its queue, cursors and counters into JSON
 * and back. Paths are stored as base64 over UTF-16 code units, so a file name that is not valid
 * UTF-8 can still go into a JSON string. One field list per record drives both reading and
 * writing. load_work_state accepts a file only after the schema version, the root and the paths of
 * each queued item have been checked; a file that fails is renamed aside and a new queue starts at
 * the root. save_work_state replaces the file, or removes it once the queue is empty.
 */
#include "gc/session_tmp_continuation/work_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/io_error.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::gc::session_tmp_continuation {

namespace fs = std::filesystem;
using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

// The system text comes last and the context first, as in "remove /x: Permission denied"; with an
// empty context the system text stands alone. The error class is derived from the same errno
// value.
SweepError SweepError::from_errno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return SweepError{std::string(common::errno_kind_name(err)), std::move(text)};
}

ScanCursor ScanCursor::fresh(fs::path root) {
  ScanCursor c;
  c.root = std::move(root);
  return c;
}

// The queue starts with one Explore item for the root at depth 0 and no resume point. It must not
// start empty, because save_work_state takes an empty queue as finished and removes the file.
WorkState WorkState::fresh(const fs::path& root, std::uint64_t now_secs) {
  WorkState s;
  s.root = root;
  s.started_unix_secs = now_secs;
  s.last_progress_unix_secs = now_secs;
  s.queue.push_back(Explore{root, 0, std::nullopt, {}});
  return s;
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  return common::whole_seconds(t.time_since_epoch());
}

Nanos unix_nanos(std::chrono::system_clock::time_point t) {
  return common::whole_ns(t.time_since_epoch());
}

std::string nanos_text(Nanos n) {
  // Zero needs its own case, since the loop below would not run and would leave an empty string
  // where the JSON needs a number.
  if (n == 0) return "0";
  std::string out;
  while (n != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  // The loop yields the lowest digit first: 120 is collected as "021" and reversed here to "120".
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Walks the bytes one UTF-8 sequence at a time and emits UTF-16 code units. Malformed input is not
// refused: a byte that starts no valid sequence gets a unit of its own, so the function has no
// error path.
std::vector<std::uint16_t> to_units(const std::string& bytes) {
  std::vector<std::uint16_t> units;
  // The bytes are read as unsigned because plain char may be signed, and a byte such as 0xED would
  // then be negative and fail the comparisons and shifts below.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::size_t n = common::utf8::sequence_length(p, end);
    if (n == 0 && end - p >= 3 && p[0] == 0xED && p[1] >= 0xA0 && (p[2] & 0xC0) == 0x80) {
      // A lone surrogate written back from a stored path.
      units.push_back(static_cast<std::uint16_t>(0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)));
      p += 3;
      continue;
    }
    if (n == 0) {
      // Maps the bad byte into the low surrogate range, so 0xFF becomes 0xDCFF. from_units
      // recognises 0xDC80 to 0xDCFF and drops the offset again; the two ranges must be changed
      // together.
      units.push_back(static_cast<std::uint16_t>(0xDC00 + *p));
      ++p;
      continue;
    }
    // Strips the marker bits of the lead byte and of each continuation byte, then joins what is
    // left. For example 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1   ? p[0]
                       : n == 2 ? ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu)
                       : n == 3 ? ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)
                                : ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                                      ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    // Code points above 0xFFFF do not fit one unit and are split in two. For 0x1F600 the remainder
    // is 0xF600, its top bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
    p += n;
  }
  return units;
}

// Picks the length by the size of the code point and does not reject surrogates, which from_units
// relies on: 0xD800 comes out as 0xED 0xA0 0x80.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_units(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    // The pair test has to come before the escaped-byte test, because a low half between 0xDC80
    // and 0xDCFF also falls in the escape range and would otherwise be written as a raw byte. The
    // bound on i + 1 lets a high half at the end of the input fall through to the last branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((u - 0xD800u) << 10) + (units[i + 1] - 0xDC00u));
      // Skips the low half, which has already been used as part of the pair.
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out.push_back(static_cast<char>(u - 0xDC00));  // a byte that was not UTF-8
    } else {
      put_utf8(out, u);  // lone surrogates are kept in their three-byte form
    }
  }
  return out;
}

}  // namespace

// Each unit is stored low byte first, whatever the byte order of the machine. The path "a" becomes
// the bytes 0x61 0x00 and the text "YQA", without padding.
std::string serialize_b64_path(const fs::path& path) {
  std::string bytes;
  for (std::uint16_t u : to_units(path.native())) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return common::base64::encode(bytes, common::base64::Alphabet::standard,
                                common::base64::Padding::without);
}

// The decoder is set up to match what serialize_b64_path writes: standard alphabet, padding
// refused. Bad base64 and an odd byte count are reported as errors, while unpaired surrogates are
// accepted because from_units can express them.
common::Result<fs::path> deserialize_b64_path(std::string_view text) {
  auto bytes = common::base64::decode(
      text, {common::base64::Alphabet::standard, common::base64::PadRule::refused,
             common::base64::Tail::canonical});
  if (!bytes) return common::fail("invalid base64 path: " + bytes.error().message());
  if (bytes->size() % 2 != 0) return common::fail("odd number of UTF-16 path bytes");
  std::vector<std::uint16_t> units;
  // Joins two bytes, low one first. The casts to unsigned char matter: a negative char would be
  // sign-extended and set the upper bits of the unit.
  for (std::size_t i = 0; i < bytes->size(); i += 2)
    units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                               (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
  return fs::path(from_units(units));
}

// ---- JSON of the records.

namespace {

Status read_path(Reader& r, fs::path& out) {
  std::string text;
  if (auto s = r.read(text, "a base64 path"); !s) return s;
  auto p = deserialize_b64_path(text);
  // The decoding error is passed through the reader's custom error, so a bad path fails the parse
  // like any other malformed value.
  if (!p) return std::unexpected(r.custom(p.error().message()));
  out = std::move(*p);
  return {};
}
void write_path(Writer& w, std::string_view key, const fs::path& p) {
  w.field(key, serialize_b64_path(p));
}

Status read_opt_path(Reader& r, std::optional<fs::path>& out) {
  // There are three outcomes: the reader itself failed, a null was consumed, or a value is still
  // waiting and is read as a path below. The output is assigned only after that path has decoded.
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  fs::path p;
  if (auto s = read_path(r, p); !s) return s;
  out = std::move(p);
  return {};
}
void write_opt_path(Writer& w, std::string_view key, const std::optional<fs::path>& p) {
  w.key(key);
  if (p)
    w.value(serialize_b64_path(*p));
  else
    w.null();
}

Status read_path_set(Reader& r, PathSet& out) {
  out.clear();
  return r.read_array([&](Reader& e) -> Status {
    fs::path p;
    if (auto s = read_path(e, p); !s) return s;
    out.insert(std::move(p));
    return {};
  });
}
void write_path_set(Writer& w, std::string_view key, const PathSet& set) {
  w.key(key);
  w.begin_array();
  for (const auto& p : set) w.value(serialize_b64_path(p));
  w.end_array();
}

// Here the object keys are themselves encoded paths, so each key is decoded before its value is
// read. If two keys decode to the same path, the later one overwrites the earlier.
Status read_mtimes(Reader& r, MtimeMap& out) {
  out.clear();
  return r.read_object([&](Reader& e, std::string_view key) -> Status {
    auto p = deserialize_b64_path(key);
    if (!p) return std::unexpected(e.custom(p.error().message()));
    Nanos v = 0;
    if (auto s = e.read_u128(v); !s) return s;
    out.insert_or_assign(std::move(*p), v);
    return {};
  });
}
void write_mtimes(Writer& w, std::string_view key, const MtimeMap& map) {
  w.key(key);
  w.begin_object();
  for (const auto& [p, v] : map) {
    w.key(serialize_b64_path(p));
    // Written as a bare JSON number rather than a string, because read_mtimes expects an unsigned
    // 128-bit integer at this place.
    w.raw(nanos_text(v));
  }
  w.end_object();
}

constexpr auto kRetryFields = [](auto& v, auto& o) {
  v("count", o.count);
  v("after_unix_secs", o.after_unix_secs);
};
constexpr strict_json::Fields kRetry{"struct RetryState", kRetryFields};

constexpr auto kFailureFields = [](auto& v, auto& o) {
  v.custom("path", o.path, strict_json::required, read_path, write_path);
  // The JSON key is "class"; the member is spelled differently because class is a C++ keyword.
  v("class", o.klass);
  v("message", o.message);
  v("seen_unix_secs", o.seen_unix_secs);
};
constexpr strict_json::Fields kFailure{"struct FailureRecord", kFailureFields};

constexpr auto kCursorFields = [](auto& v, auto& o) {
  v("schema_version", o.schema_version);
  v.custom("root", o.root, strict_json::required, read_path, write_path);
  v("examined", o.examined);
  v("apparent_bytes", o.apparent_bytes);
  v("recent", o.recent);
  v("inconclusive", o.inconclusive);
  v("last_failure", o.last_failure, strict_json::optional);
  v.custom("foreign", o.foreign, strict_json::defaulted, read_path_set, write_path_set);
  v.custom("dir_mtimes", o.dir_mtimes, strict_json::required, read_mtimes, write_mtimes);
};
constexpr strict_json::Fields kCursor{"struct ScanCursor", kCursorFields};

constexpr auto kExploreFields = [](auto& v, auto& o) {
  v.custom("path", o.path, strict_json::required, read_path, write_path);
  v("depth", o.depth);
  v.custom("after", o.after, strict_json::optional, read_opt_path, write_opt_path);
  v("retry", o.retry);
};
constexpr auto kProbeFields = [](auto& v, auto& o) {
  v.custom("path", o.path, strict_json::required, read_path, write_path);
  v("depth", o.depth);
  v("retry_count", o.retry_count);
  v("retry_after_unix_secs", o.retry_after_unix_secs);
};
constexpr auto kScanFields = [](auto& v, auto& o) {
  v("cursor", o.cursor);
  v("depth", o.depth);
  v("eligible_for_delete", o.eligible_for_delete);
  v("retry", o.retry);
};
constexpr auto kFlatFileFields = [](auto& v, auto& o) {
  v.custom("path", o.path, strict_json::required, read_path, write_path);
  v("retry_count", o.retry_count);
  v("retry_after_unix_secs", o.retry_after_unix_secs);
};
constexpr auto kRecheckFields = [](auto& v, auto& o) {
  v("cursor", o.cursor);
  v("depth", o.depth);
  v.custom("touched_dirs", o.touched_dirs, strict_json::required, read_mtimes, write_mtimes);
  v("retry", o.retry);
};
constexpr auto kDeleteFields = [](auto& v, auto& o) {
  v.custom("path", o.path, strict_json::required, read_path, write_path);
  v("depth", o.depth);
  v("retry_count", o.retry_count);
  v("retry_after_unix_secs", o.retry_after_unix_secs);
  v.custom("touched_dirs", o.touched_dirs, strict_json::required, read_mtimes, write_mtimes);
};
constexpr strict_json::Fields kExplore{"struct variant WorkItem::Explore", kExploreFields};
constexpr strict_json::Fields kProbe{"struct variant WorkItem::Probe", kProbeFields};
constexpr strict_json::Fields kScan{"struct variant WorkItem::Scan", kScanFields};
constexpr strict_json::Fields kFlatFile{"struct variant WorkItem::FlatFile", kFlatFileFields};
constexpr strict_json::Fields kRecheck{"struct variant WorkItem::Recheck", kRecheckFields};
constexpr strict_json::Fields kDelete{"struct variant WorkItem::Delete", kDeleteFields};

// The order is part of the logic: write_json picks the name by the variant's index, and read_json
// maps the position in this array to a type in its switch. A new or moved kind needs the same
// change in the variant, here and in the switch.
constexpr std::string_view kItemNames[] = {"Explore",  "Probe",   "Scan",
                                           "FlatFile", "Recheck", "Delete"};

// Declared ahead because kStateFields names both functions, while their bodies need the WorkItem
// overloads that are defined further down.
Status read_queue(Reader& r, std::deque<WorkItem>& out);
void write_queue(Writer& w, std::string_view key, const std::deque<WorkItem>& q);

constexpr auto kStateFields = [](auto& v, auto& o) {
  v("schema_version", o.schema_version);
  v.custom("root", o.root, strict_json::required, read_path, write_path);
  v("started_unix_secs", o.started_unix_secs);
  v("last_progress_unix_secs", o.last_progress_unix_secs);
  v("examined", o.examined);
  v("removed_files", o.removed_files);
  v("removed_dirs", o.removed_dirs);
  v("reclaimed_bytes", o.reclaimed_bytes);
  v("last_failure", o.last_failure, strict_json::optional);
  v.custom("foreign_owned", o.foreign_owned, strict_json::defaulted, read_path_set, write_path_set);
  v.custom("queue", o.queue, strict_json::required, read_queue, write_queue);
};
constexpr strict_json::Fields kState{"struct WorkState", kStateFields};

}  // namespace

Status read_json(Reader& r, RetryState& o) {
  return kRetry.read(r, o);
}
void write_json(Writer& w, const RetryState& o) {
  kRetry.write(w, o);
}
Status read_json(Reader& r, FailureRecord& o) {
  return kFailure.read(r, o);
}
void write_json(Writer& w, const FailureRecord& o) {
  kFailure.write(w, o);
}
Status read_json(Reader& r, ScanCursor& o) {
  return kCursor.read(r, o);
}
void write_json(Writer& w, const ScanCursor& o) {
  kCursor.write(w, o);
}

// An item is an object with a single key naming its kind, for example {"Probe": {...}}. emplace
// first switches the variant to that kind and then its fields are filled in place, so a failed
// read leaves a partly filled item; read_queue returns before adding it to the queue.
Status read_json(Reader& r, WorkItem& o) {
  return r.read_enum(kItemNames, "enum WorkItem", [&](Reader* c, std::size_t i) -> Status {
    // The nested reader is null when the kind's name stands alone without an object of fields,
    // which none of the kinds allows.
    if (!c) return std::unexpected(r.custom("invalid type: unit variant, expected struct variant"));
    switch (i) {
      case 0:
        return kExplore.read(*c, o.emplace<Explore>());
      case 1:
        return kProbe.read(*c, o.emplace<Probe>());
      case 2:
        return kScan.read(*c, o.emplace<Scan>());
      case 3:
        return kFlatFile.read(*c, o.emplace<FlatFile>());
      case 4:
        return kRecheck.read(*c, o.emplace<Recheck>());
      default:
        return kDelete.read(*c, o.emplace<Delete>());
    }
  });
}

void write_json(Writer& w, const WorkItem& o) {
  w.begin_object();
  w.key(kItemNames[o.index()]);
  // Exactly one of the tests matches the held type, so one record is written as the value of the
  // key set above.
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Explore>) kExplore.write(w, item);
        if constexpr (std::is_same_v<T, Probe>) kProbe.write(w, item);
        if constexpr (std::is_same_v<T, Scan>) kScan.write(w, item);
        if constexpr (std::is_same_v<T, FlatFile>) kFlatFile.write(w, item);
        if constexpr (std::is_same_v<T, Recheck>) kRecheck.write(w, item);
        if constexpr (std::is_same_v<T, Delete>) kDelete.write(w, item);
      },
      o);
  w.end_object();
}

namespace {

Status read_queue(Reader& r, std::deque<WorkItem>& out) {
  out.clear();
  return r.read_array([&](Reader& e) -> Status {
    WorkItem item;
    if (auto s = read_json(e, item); !s) return s;
    out.push_back(std::move(item));
    return {};
  });
}
void write_queue(Writer& w, std::string_view key, const std::deque<WorkItem>& q) {
  w.key(key);
  w.begin_array();
  for (const auto& item : q) write_json(w, item);
  w.end_array();
}

}  // namespace

Status read_json(Reader& r, WorkState& o) {
  return kState.read(r, o);
}
void write_json(Writer& w, const WorkState& o) {
  kState.write(w, o);
}

std::string work_state_json(const WorkState& state) {
  Writer w;
  write_json(w, state);
  return w.take();
}
std::string scan_cursor_json(const ScanCursor& cursor) {
  Writer w;
  write_json(w, cursor);
  return w.take();
}

// Covers only the JSON form and the field types. The schema version, the root and the item paths
// are checked in load_work_state, so a caller that parses directly has to check them itself.
common::Result<WorkState> parse_work_state(std::string_view text) {
  auto s = strict_json::parse<WorkState>(text);
  if (!s) return common::fail(s.error().message());
  return std::move(*s);
}
common::Result<ScanCursor> parse_scan_cursor(std::string_view text) {
  auto s = strict_json::parse<ScanCursor>(text);
  if (!s) return common::fail(s.error().message());
  return std::move(*s);
}

// ---- Checks.

bool is_within_root(const fs::path& base, const fs::path& path, bool equal_counts) {
  auto b = base.begin(), be = base.end();
  auto p = path.begin(), pe = path.end();
  // Compares whole components, not characters, so /r/tmp2 is not taken to be inside /r/tmp. A path
  // that ends before the base does is outside.
  for (; b != be; ++b, ++p) {
    if (b->empty() && std::next(b) == be) break;  // a trailing separator of the base
    if (p == pe || *p != *b) return false;
  }
  bool rest = false;
  for (; p != pe; ++p) {
    const auto& c = p->native();
    if (c.empty() && std::next(p) == pe) break;  // a trailing separator
    // The test is purely lexical and touches no file, so components that could lead elsewhere are
    // refused instead of resolved: /r/tmp/../x fails for the base /r/tmp. A "/" can turn up here
    // when the base is empty and the path is absolute.
    if (c.empty() || c == "." || c == ".." || c == "/") return false;
    rest = true;
  }
  // With nothing left after the base, the path is the base itself, and the caller decides through
  // equal_counts whether that is allowed.
  return rest || equal_counts;
}

namespace {

// The base itself is allowed as a key, and an empty map passes.
bool keys_within(const MtimeMap& map, const fs::path& base) {
  return std::all_of(map.begin(), map.end(),
                     [&](const auto& kv) { return is_within_root(base, kv.first, true); });
}

bool cursor_valid(const ScanCursor& c, const fs::path& root) {
  return is_within_root(root, c.root, false) && keys_within(c.dir_mtimes, c.root);
}

}  // namespace

bool work_item_paths_valid(const WorkItem& item, const fs::path& root) {
  return std::visit(
      [&](const auto& i) -> bool {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Explore>) {
          // Explore is the one kind whose path may be the root itself, as in a fresh state. The
          // others must lie strictly below it, so a stored Delete item cannot name the whole root.
          if (!is_within_root(root, i.path, true)) return false;
          // The resume point must be a direct child of the explored directory: for /r/a, /r/a/b is
          // accepted and /r/a/b/c is not.
          return !i.after ||
                 (is_within_root(root, *i.after, false) && i.after->parent_path() == i.path);
        } else if constexpr (std::is_same_v<T, Probe> || std::is_same_v<T, FlatFile>) {
          return is_within_root(root, i.path, false);
        } else if constexpr (std::is_same_v<T, Scan>) {
          return cursor_valid(i.cursor, root);
        } else if constexpr (std::is_same_v<T, Recheck>) {
          return cursor_valid(i.cursor, root) && keys_within(i.touched_dirs, i.cursor.root);
        } else {
          return is_within_root(root, i.path, false) && keys_within(i.touched_dirs, i.path);
        }
      },
      item);
}

fs::path with_last_extension(const fs::path& work_file, std::string_view ext) {
  fs::path out = work_file;
  out.replace_extension(std::string(".") + std::string(ext));
  return out;
}

// ---- The work file.

namespace {

common::Result<void, SweepError> remove_if_present(const fs::path& p) {
  // A file that is already gone counts as removed, so callers need not check for it first.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(SweepError::from_errno(errno, "remove " + p.string()));
  return {};
}

}  // namespace

common::Result<LoadedState, SweepError> load_work_state(const fs::path& work_file,
                                                        const fs::path& root,
                                                        std::chrono::system_clock::time_point now) {
  struct stat st {};
  // Comes before the work file is read: without a root the stored items have nothing to refer to,
  // so the file is removed and no state is built.
  if (::stat(root.c_str(), &st) != 0) {
    if (auto r = remove_if_present(work_file); !r) return std::unexpected(r.error());
    return LoadedState{LoadKind::nothing_to_do, {}};
  }
  const auto fresh = [&](LoadKind k) {
    return LoadedState{k, WorkState::fresh(root, unix_secs(now))};
  };
  // The read is limited to 256 << 20 = 268435456 bytes, that is 256 MiB.
  auto text = common::read_file(work_file, 256u << 20);
  if (!text) {
    // Only a file that does not exist leads to a fresh start. Other read errors go back to the
    // caller, so saved progress is not replaced merely because it could not be read this time.
    if (text.error().code == ENOENT) return fresh(LoadKind::fresh);
    return std::unexpected(SweepError::from_errno(text.error().code, "read " + work_file.string()));
  }
  auto parsed = parse_work_state(*text);
  bool ok = parsed.has_value();
  if (ok) {
    const WorkState& s = *parsed;
    // Two paths that each contain the other, equality included, are the same root. Unlike a
    // comparison with ==, this lets /r/tmp match /r/tmp/. A single item with a bad path rejects
    // the whole file.
    ok = s.schema_version == kSchemaVersion && is_within_root(root, s.root, true) &&
         is_within_root(s.root, root, true) &&
         std::all_of(s.queue.begin(), s.queue.end(),
                     [&](const WorkItem& i) { return work_item_paths_valid(i, root); });
  }
  if (ok) return LoadedState{LoadKind::loaded, std::move(*parsed)};
  fs::path aside = with_last_extension(work_file, "corrupt.json");
  struct stat ast {};
  // rename would replace an existing target, so when the plain name is taken a name with the
  // current time in nanoseconds keeps the earlier quarantined file. lstat also sees a dangling
  // link as taken.
  if (::lstat(aside.c_str(), &ast) == 0)
    aside = with_last_extension(work_file, "corrupt-" + nanos_text(unix_nanos(now)) + ".json");
  // If the file cannot be moved aside, the step fails here; going on with a fresh state would let
  // the next save overwrite the rejected file.
  if (::rename(work_file.c_str(), aside.c_str()) != 0)
    return std::unexpected(SweepError::from_errno(errno, "quarantine " + work_file.string()));
  return fresh(LoadKind::fresh_after_quarantine);
}

common::Result<void, SweepError> save_work_state(const fs::path& work_file,
                                                 const WorkState& state) {
  // An empty queue means the sweep is finished. With the file gone, the next load finds nothing
  // and starts again from the root.
  if (state.queue.empty()) return remove_if_present(work_file);
  const fs::path parent = work_file.parent_path();
  // A bare file name has no parent component and is refused before anything is created.
  if (parent.empty()) return std::unexpected(SweepError{"Other", "missing state parent"});
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(SweepError::from_errno(ec.value(), "create " + parent.string()));
  // Durable before it replaces the previous state: a crash leaves one whole file or the other.
  if (auto w = common::atomic_file::write(work_file, work_state_json(state)); !w) {
    // A write error that carries no errno is classed as EIO, so the record still gets an error
    // class; the message stays that of the writer.
    const int err = w.error().error == 0 ? EIO : w.error().error;
    return std::unexpected(
        SweepError{std::string(common::errno_kind_name(err)), w.error().message()});
  }
  return {};
}

}  // namespace dorv::gc::session_tmp_continuation
