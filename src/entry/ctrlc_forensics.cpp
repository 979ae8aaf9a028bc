/*
 * Takes a snapshot of the processes around a session and keeps interrupt events as JSON files in a
 * state folder. A capture first reads /proc into a flat table; a separate step that makes no
 * system calls then derives the child tree, the ancestor chain and the labelled rows from it. Each
 * record type has one field list that drives both its reading and its writing, so an event with a
 * nested snapshot uses the same keys both ways. Storing and loading share no memory, only the
 * folder, and both depend on file names whose text order is time order.
 */
#include "entry/ctrlc_forensics.hpp"
#include "common/clock.hpp"
#include "common/read_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/decimal.hpp"
#include "common/error.hpp"
#include "common/read_file.hpp"
#include "common/write_all.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "core/state_paths.hpp"
#include "strict_json/fields.hpp"

namespace dorv::ctrlc_forensics {
namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

// Indexed by the numeric value of CtrlEventKind, so the order here must match the enumerators:
// Term is 5 and gives "term". These strings are also the stored form, so changing one stops older
// records with that name from being recognised.
constexpr std::array<std::string_view, 9> kCtrlEventNames = {
    "ctrl_c", "ctrl_break", "ctrl_close", "ctrl_logoff", "ctrl_shutdown",
    "term",   "hup",        "quit",       "unknown"};

// Absent and none are the same on reading; the writer leaves out what is absent or empty.
template <class E>
sj::Status read_optional_enum(sj::Reader& r, std::optional<E>& out,
                              std::span<const std::string_view> names) {
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  auto i = r.read_variant(names);
  if (!i) return std::unexpected(std::move(i.error()));
  // The index becomes the enumerator directly, which holds only while the name table lists the
  // names in enumerator order.
  out = static_cast<E>(*i);
  return {};
}

sj::Status read_ctrl_event_kind(sj::Reader& r, std::optional<CtrlEventKind>& out) {
  return read_optional_enum(r, out, kCtrlEventNames);
}

void write_ctrl_event_kind(sj::Writer& w, std::string_view key,
                           const std::optional<CtrlEventKind>& kind) {
  if (kind) w.field(key, kCtrlEventNames[static_cast<std::size_t>(*kind)]);
}

// The generic parameters let the same list run over a mutable object when reading and a const one
// when writing.
constexpr auto snapshot_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("parent_pid", o.parent_pid);
  v("exe", o.exe);
  v("roles", o.roles, sj::defaulted_omit_empty);
};
constexpr sj::Fields kSnapshot{"struct CtrlCProcessSnapshot", snapshot_fields};

constexpr auto forensics_fields = [](auto& v, auto& o) {
  v("captured_at_ms", o.captured_at_ms);
  v("current_pid", o.current_pid);
  v("current_parent_pid", o.current_parent_pid, sj::optional_omitted);
  v("child_root_pid", o.child_root_pid, sj::optional_omitted);
  v("child_tree_pids", o.child_tree_pids, sj::defaulted_omit_empty);
  v("ancestor_pids", o.ancestor_pids, sj::defaulted_omit_empty);
  v("console_process_pids", o.console_process_pids, sj::defaulted_omit_empty);
  v("foreground_window_pid", o.foreground_window_pid, sj::optional_omitted);
  v("processes", o.processes, sj::defaulted_omit_empty);
  v("source_limit", o.source_limit);
};
constexpr sj::Fields kForensics{"struct CtrlCForensics", forensics_fields};

constexpr auto event_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("observed_at_ms", o.observed_at_ms);
  v("exit_at_ms", o.exit_at_ms);
  v("elapsed_ms", o.elapsed_ms);
  v("kind", o.kind);
  v("exit_code", o.exit_code);
  v("cwd", o.cwd, sj::optional_omitted);
  v("handed_off", o.handed_off, sj::optional_omitted);
  v("handoff_reason", o.handoff_reason, sj::optional_omitted);
  // This key goes through its own pair of functions because its text comes from the name table
  // above; the write function itself leaves the key out when no kind is set.
  v.custom("ctrl_event_kind", o.ctrl_event_kind, sj::optional, read_ctrl_event_kind,
           write_ctrl_event_kind);
  v("forensics", o.forensics, sj::optional_omitted);
  v("press_kind", o.press_kind, sj::optional_omitted);
  v("elapsed_since_prior_ms", o.elapsed_since_prior_ms, sj::optional_omitted);
};
constexpr sj::Fields kEvent{"struct CtrlCEvent", event_fields};

template <class T>
std::string text_of(const T& value) {
  sj::Writer w;
  w.value(value);
  return w.take();
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return common::parse_decimal<std::uint32_t>(s);
}

}  // namespace

std::string_view ctrl_event_kind_name(CtrlEventKind kind) {
  // The index is unchecked, so the value must be one of the declared enumerators.
  return kCtrlEventNames[static_cast<std::size_t>(kind)];
}

std::optional<CtrlEventKind> ctrl_event_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCtrlEventNames.size(); ++i)
    if (kCtrlEventNames[i] == name) return static_cast<CtrlEventKind>(i);
  // An unlisted name gives no value rather than Unknown; only the literal text "unknown" maps to
  // that kind.
  return std::nullopt;
}

CtrlEventKind ctrl_event_kind_from_signal(int signo) {
  switch (signo) {
    case SIGINT:
      return CtrlEventKind::CtrlC;
    case SIGTERM:
      return CtrlEventKind::Term;
    case SIGHUP:
      return CtrlEventKind::Hup;
    case SIGQUIT:
      return CtrlEventKind::Quit;
    default:
      return CtrlEventKind::Unknown;
  }
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  // The error-code forms keep the walk from throwing. A failure part way ends the loop and the
  // rows gathered so far are returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    // Only entries with a decimal name are processes; others, such as "self" or "meminfo", are
    // passed over.
    auto pid = parse_u32(it->path().filename().string());
    if (!pid) continue;
    // A process that ends between the open and the read fails the read with ESRCH: skipped.
    auto read = common::read_file(it->path() / "stat", 64 * common::kKiB);
    if (!read) continue;
    const std::string& stat = *read;
    // The process name may itself hold spaces and parentheses, so it runs from the first "(" to
    // the last ")". For "42 (a) b) S 7" these are at 3 and 8, and the name is the four characters
    // "a) b".
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessEntry e;
    e.pid = *pid;
    e.exe = stat.substr(open + 1, close - open - 1);
    // After ") " come the state letter and the parent id.
    std::string_view rest(stat);
    // The clamp matters because removing more than the view holds is undefined. For "42 (sh) S 7
    // 7" this leaves "S 7 7", and the parent id is the text between the next two spaces, 7.
    rest.remove_prefix(std::min(rest.size(), close + 2));
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    rest.remove_prefix(sp + 1);
    auto sp2 = rest.find(' ');
    auto ppid = parse_u32(rest.substr(0, sp2));
    if (!ppid) continue;
    e.parent_pid = *ppid;
    // The kernel's name is cut to 15 bytes; the executable's own file name is better when
    // readable.
    std::error_code e2;
    auto target = fs::read_symlink(it->path() / "exe", e2);
    if (!e2) {
      auto name = target.filename().string();
      // Linux appends this 10-character suffix to the link target once the running file has been
      // unlinked, for instance when it was replaced by an update. "dorv (deleted)" becomes "dorv".
      if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
      if (!name.empty()) e.exe = name;
    }
    table.push_back(std::move(e));
  }
  return table;
}

CtrlCForensics snapshot_from_table(const std::vector<ProcessEntry>& table, std::uint32_t self,
                                   std::optional<std::uint32_t> child_root,
                                   std::vector<std::uint32_t> console_pids,
                                   std::optional<std::uint32_t> foreground_pid,
                                   std::uint64_t now_ms) {
  CtrlCForensics f;
  f.captured_at_ms = now_ms;
  f.current_pid = self;
  // The pointers refer into the caller's table, which must stay unchanged during the call. If a
  // pid appears twice, the first row wins.
  std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
  for (const auto& e : table) by_pid.emplace(e.pid, &e);
  if (auto it = by_pid.find(self); it != by_pid.end())
    f.current_parent_pid = it->second->parent_pid;

  if (child_root) {
    f.child_root_pid = child_root;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& e : table) children[e.parent_pid].push_back(e.pid);
    // Seeding with the root keeps it out of its own descendants, and the set ends the walk even if
    // the parent links form a loop, which is possible because the table is not read in one
    // instant. With root 10 and rows 11 and 12 under 10 and 13 under 11, the result is 11, 12, 13.
    // The root needs no row of its own.
    std::unordered_set<std::uint32_t> taken{*child_root};
    std::vector<std::uint32_t> stack{*child_root};
    while (!stack.empty()) {
      auto pid = stack.back();
      stack.pop_back();
      auto it = children.find(pid);
      if (it == children.end()) continue;
      for (auto c : it->second) {
        if (!taken.insert(c).second) continue;
        f.child_tree_pids.push_back(c);
        stack.push_back(c);
      }
    }
  }

  std::unordered_set<std::uint32_t> listed;
  // Climbs from the nearest parent outwards and stops at a pid without a row, a parent of 0, a
  // process that is its own parent, a repeated pid or the length cap. For 300 under 200 under 1
  // under 0 the list is 200, 1.
  for (std::uint32_t pid = self; f.ancestor_pids.size() < kMaxAncestors;) {
    auto it = by_pid.find(pid);
    if (it == by_pid.end()) break;
    auto parent = it->second->parent_pid;
    if (parent == 0 || parent == pid || listed.count(parent)) break;
    f.ancestor_pids.push_back(parent);
    listed.insert(parent);
    pid = parent;
  }

  // Sorting comes first because unique drops only neighbouring duplicates.
  std::sort(console_pids.begin(), console_pids.end());
  console_pids.erase(std::unique(console_pids.begin(), console_pids.end()), console_pids.end());
  f.console_process_pids = std::move(console_pids);
  // A pid of 0 counts as no owner, so it is recorded as absent.
  if (foreground_pid && *foreground_pid != 0) f.foreground_window_pid = foreground_pid;

  // One set over all the lists gives each process a single row however many relations it has.
  std::set<std::uint32_t> involved{self};
  if (f.current_parent_pid) involved.insert(*f.current_parent_pid);
  if (child_root) involved.insert(*child_root);
  involved.insert(f.child_tree_pids.begin(), f.child_tree_pids.end());
  involved.insert(f.ancestor_pids.begin(), f.ancestor_pids.end());
  involved.insert(f.console_process_pids.begin(), f.console_process_pids.end());
  if (f.foreground_window_pid) involved.insert(*f.foreground_window_pid);

  auto in = [](const std::vector<std::uint32_t>& v, std::uint32_t p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  for (auto pid : involved) {  // ascending: std::set
    auto it = by_pid.find(pid);
    // A pid without a table row stays in its list above but gets no row, so the lists can name
    // processes that have no details.
    if (it == by_pid.end()) continue;
    CtrlCProcessSnapshot row{pid, it->second->parent_pid, it->second->exe, {}};
    // The checks are independent and the roles add up in this fixed order: a direct parent is
    // normally both "dorv_parent" and "dorv_ancestor". Comparing an empty optional with a pid is
    // false, so absent values add no role.
    if (pid == self) row.roles.emplace_back("dorv");
    if (f.current_parent_pid == pid) row.roles.emplace_back("dorv_parent");
    if (f.child_root_pid == pid) row.roles.emplace_back("child_root");
    if (in(f.child_tree_pids, pid)) row.roles.emplace_back("child_descendant");
    if (in(f.ancestor_pids, pid)) row.roles.emplace_back("dorv_ancestor");
    if (in(f.console_process_pids, pid)) row.roles.emplace_back("same_console");
    if (f.foreground_window_pid == pid) row.roles.emplace_back("foreground_window_owner");
    f.processes.push_back(std::move(row));
  }
  return f;
}

CtrlCForensics capture_process_snapshot(std::optional<std::uint32_t> child_root) {
  // No console-process list and no foreground window exist here: both stay absent.
  return snapshot_from_table(read_process_table(), static_cast<std::uint32_t>(::getpid()),
                             child_root, {}, std::nullopt, common::unix_ms_now());
}

sj::Status read_json(sj::Reader& r, CtrlCProcessSnapshot& out) {
  return kSnapshot.read(r, out);
}
void write_json(sj::Writer& w, const CtrlCProcessSnapshot& in) {
  kSnapshot.write(w, in);
}
sj::Status read_json(sj::Reader& r, CtrlCForensics& out) {
  return kForensics.read(r, out);
}
void write_json(sj::Writer& w, const CtrlCForensics& in) {
  kForensics.write(w, in);
}
sj::Status read_json(sj::Reader& r, CtrlCEvent& out) {
  return kEvent.read(r, out);
}
void write_json(sj::Writer& w, const CtrlCEvent& in) {
  kEvent.write(w, in);
}

std::string to_json(const CtrlCForensics& f) {
  return text_of(f);
}
std::string to_json(const CtrlCEvent& e) {
  return text_of(e);
}

sj::Result<CtrlCEvent> read_ctrl_c_event(std::string_view text) {
  return sj::parse<CtrlCEvent>(text);
}
sj::Result<CtrlCForensics> read_forensics(std::string_view text) {
  return sj::parse<CtrlCForensics>(text);
}

std::string event_file_name(const CtrlCEvent& e) {
  // Zero padding to 13 digits makes text order equal time order, which pruning and loading rely
  // on: 5 ms and pid 42 give "0000000000005-42.json". Two events with the same pid and exit
  // millisecond share one name, and the later replaces the earlier.
  return fmt::format("{:013}-{}.json", e.exit_at_ms, e.pid);
}

common::Result<fs::path> store_event(const fs::path& state_dir, const CtrlCEvent& e) {
  auto dir = state_dir / "ctrl_c_events";
  if (auto ok = state_paths::ensure_private_dir(dir); !ok)
    return common::fail(ok.error().message());
  auto path = dir / event_file_name(e);
  std::string text = to_json(e);
  // The mode applies only when the file is created. Close-on-exec keeps the descriptor out of
  // programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return common::fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  // The result is kept so that the descriptor is closed on failure as well as on success.
  const bool written = common::write_all(fd, text);
  ::close(fd);
  if (!written) return common::fail("cannot write " + path.string());
  std::vector<std::string> names;
  std::error_code ec;
  // Listing after the write makes the new file count towards the limit.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = it->path().filename().string();
    if (n.ends_with(".json")) names.push_back(n);
  }
  if (names.size() > kMaxEventFiles) {
    std::sort(names.begin(), names.end());
    // Names are in ascending order, so the oldest go first: with 53 files, indexes 0 to 2 are
    // removed. Adding on the left avoids an unsigned subtraction. A failed removal is ignored,
    // since the event is already stored.
    for (std::size_t i = 0; i + kMaxEventFiles < names.size(); ++i) fs::remove(dir / names[i], ec);
  }
  return path;
}

std::vector<CtrlCEvent> load_recent_events(const fs::path& state_dir, std::size_t limit) {
  std::vector<std::string> names;
  auto dir = state_dir / "ctrl_c_events";
  std::error_code ec;
  // A missing folder sets the error code, so the result is simply empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = it->path().filename().string();
    if (n.ends_with(".json")) names.push_back(n);
  }
  // Sorting through reverse iterators leaves the names in descending order, newest first.
  std::sort(names.rbegin(), names.rend());
  std::vector<CtrlCEvent> out;
  for (const auto& n : names) {
    // The limit counts decoded events, not files tried, so a skipped file does not use up a place
    // and an older event can fill it.
    if (out.size() >= limit) break;
    // One event record is small; a larger or non-regular file is skipped like a malformed one.
    auto text = common::read_file(dir / n, common::kMiB);
    if (!text) continue;
    if (auto e = read_ctrl_c_event(*text)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace dorv::ctrlc_forensics
