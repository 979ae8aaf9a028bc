/*
 * Reads /proc to tell which processes run, when they started, and which carry a marker naming the
 * process they came from. read_stat supplies the process table and the start times; a pid paired
 * with its start time forms an identity that tells a process from a later one under the same pid.
 * The marker scan joins that table with each live process's environment to decide whether the
 * originator still runs, and scan_with_max_age lets callers share a recent scan. Processes may end
 * between two reads, so a failed read counts as no answer for that process and does not stop the
 * scan.
 */
#include "core/process_scan/scan.hpp"

#include "common/read_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dorv::process_scan {

namespace {

// A stat line is a few hundred bytes; a command line or environment is bounded by the kernel's
// argument limit, which a raised stack limit lifts well past its usual 2 MiB.
constexpr std::size_t kStatCap = 64 * common::kKiB;
constexpr std::size_t kArgsCap = 64 * common::kMiB;

std::optional<std::string> slurp(const std::string& path, std::size_t cap) {
  auto text = common::read_file(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint64_t boot_time_secs() {
  // Read once and kept, so that the start times computed from it stay comparable from call to call
  // even if the system clock is set. Without a btime line it is 0, and start times then count from
  // boot.
  static const std::uint64_t btime = [] {
    std::ifstream f("/proc/stat");
    std::string key;
    while (f >> key) {
      if (key == "btime") {
        std::uint64_t v = 0;
        f >> v;
        return v;
      }
      std::string rest;
      std::getline(f, rest);
    }
    return std::uint64_t(0);
  }();
  return btime;
}

std::optional<ProcInfo> read_stat(std::uint32_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat", kStatCap);
  if (!text) return std::nullopt;
  auto open = text->find('(');
  // The name may itself hold spaces and parentheses, so it ends at the last ")": `7 (a) b) S 1`
  // gives the name `a) b`. Splitting the whole line at spaces would shift the later fields.
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // f[0] is field 3 (state).
  if (f.size() < 22) return std::nullopt;
  p.state = f[0].empty() ? '?' : f[0][0];
  p.ppid = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
  // f[n] is field n + 3 of the line, so these are fields 14 and 15, user and system time.
  p.cpu_ticks =
      std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
  std::uint64_t start_ticks = std::strtoull(f[19].c_str(), nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // Whole seconds only: with 100 ticks a second, 12345 ticks give 123 seconds after boot. Other
  // code compares start times for equality, so they must all be rounded this way.
  p.start_secs = boot_time_secs() + start_ticks / static_cast<std::uint64_t>(hz);
  long page = ::sysconf(_SC_PAGESIZE);
  // The field counts pages: 250 pages of 4096 bytes are 1,024,000 bytes.
  p.rss_bytes = std::strtoull(f[21].c_str(), nullptr, 10) * static_cast<std::uint64_t>(page);
  return p;
}

// A zombie still has its stat entry but no longer runs.
bool is_alive_state(char s) {
  return s != 'Z' && s != 'X' && s != 'x';
}

}  // namespace

std::map<std::uint32_t, ProcInfo> process_table() {
  std::map<std::uint32_t, ProcInfo> table;
  DIR* d = ::opendir("/proc");
  if (!d) return table;
  while (dirent* e = ::readdir(d)) {
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    // The name must be digits to its end, which leaves out entries such as `self` and `net`.
    if (ec != std::errc() || *p != '\0' || pid == 0) continue;
    if (auto info = read_stat(pid)) table.emplace(pid, std::move(*info));
  }
  ::closedir(d);
  return table;
}

std::optional<std::uint64_t> process_start_secs(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto info = read_stat(pid);
  if (!info || !is_alive_state(info->state)) return std::nullopt;
  return info->start_secs;
}

// Unlike process_start_secs, this also answers for a zombie, whose pid stays taken until its
// parent collects it.
std::optional<std::uint64_t> unreaped_start_secs(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto info = read_stat(pid);
  if (!info) return std::nullopt;
  return info->start_secs;
}

bool identity_runs(std::uint32_t pid, std::uint64_t recorded) {
  auto start = process_start_secs(pid);
  if (!start) return false;
  // A start time of 0 means unknown, and then the pid alone decides. Otherwise a different second
  // means that the pid now belongs to another process.
  return recorded == 0 || *start == 0 || *start == recorded;
}

// The arguments are separated by NULs, which become spaces after the trailing ones are dropped, so
// an argument with a space in it can no longer be told from two. The result is empty when the file
// cannot be read, and also for a process without arguments.
std::string command_line(std::uint32_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/cmdline", kArgsCap);
  if (!text) return {};
  while (!text->empty() && text->back() == '\0') text->pop_back();
  for (char& c : *text)
    if (c == '\0') c = ' ';
  return *text;
}

namespace {
// The value of the first `name=` entry of a NUL-separated environment block.
std::optional<std::string> find_env(std::string_view all, std::string_view name) {
  while (!all.empty()) {
    auto end = all.find('\0');
    std::string_view entry = all.substr(0, end);
    // The "=" check keeps a search for `FOO` from matching `FOOBAR=1`; `FOO=` gives an empty
    // string, not none.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    // The last entry may lack its NUL. Going on would add 1 to npos, which wraps to 0, and the
    // loop would never advance.
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> environ_value(std::uint32_t pid, std::string_view name) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/environ", kArgsCap);
  if (!text) return std::nullopt;
  return find_env(*text, name);
}

// None means the environment could not be read, which callers must keep apart from false, the
// answer for a variable that is unset or has another value.
std::optional<bool> declared_daemon(std::uint32_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/environ", kArgsCap);
  if (!text) return std::nullopt;
  const auto d = find_env(*text, "RAVELPROC_IS_DAEMON");
  return d && (*d == "1" || *d == "true");
}

std::set<std::uint32_t> detect_declared_daemons(
    DeclaredDaemonCache& cache, const std::vector<std::pair<std::uint32_t, std::uint64_t>>& pairs) {
  const std::set<std::pair<std::uint32_t, std::uint64_t>> listed(pairs.begin(), pairs.end());
  // Identities absent from this call's list are forgotten, so the cache does not grow with ended
  // processes; a call with a partial list drops the others.
  std::erase_if(cache.known, [&](const auto& e) { return !listed.contains(e.first); });
  std::set<std::uint32_t> out;
  for (const auto& pair : listed) {
    if (auto it = cache.known.find(pair); it != cache.known.end()) {
      if (it->second) out.insert(pair.first);
      continue;
    }
    const auto answer = declared_daemon(pair.first);
    // An unreadable environment is not remembered, so the next call tries again.
    if (!answer) continue;
    ++cache.env_reads;
    if (*answer) out.insert(pair.first);
    // With start time 0, a later process under the same pid would look identical and inherit the
    // answer.
    if (pair.second != 0) cache.known.emplace(pair, *answer);
  }
  return out;
}

Scan scan_originated_processes(std::string_view prefix) {
  Scan scan;
  auto table = process_table();
  // The running set is completed first, because an originator may have a higher pid than the
  // process it started.
  for (const auto& [pid, info] : table)
    if (is_alive_state(info.state)) scan.running.emplace(pid, info.start_secs);
  // The colon ends the prefix, so `ab` does not match a marker starting with `abc:`.
  const std::string want = std::string(prefix) + ":";
  for (const auto& [pid, info] : table) {
    if (!is_alive_state(info.state)) continue;
    auto marker = environ_value(pid, "RAVELPROC_ORIGINATOR");
    // Board ids and daemons are recorded for every live process, before the marker test drops
    // those without a matching one.
    if (auto board = environ_value(pid, "DORV_BOARD_ID")) scan.board_ids.emplace(pid, *board);
    if (declared_daemon(pid).value_or(false)) scan.daemons.insert(pid);
    if (!marker || marker->rfind(want, 0) != 0) continue;
    OriginatedProcess o;
    o.pid = pid;
    o.marker = *marker;
    std::string_view num = std::string_view(*marker).substr(want.size());
    // Reading stops at the first character that is not a digit, so `42:x` after the prefix gives
    // 42.
    std::from_chars(num.data(), num.data() + num.size(), o.originator_pid);
    auto it = scan.running.find(o.originator_pid);
    if (it != scan.running.end() && o.originator_pid != 0) {
      o.originator_alive = true;
      if (auto recorded = environ_value(pid, "DORV_ORIGIN_START_TIME")) {
        // Children record their originator's creation time in 100-ns ticks since 1601; the
        // table holds Unix seconds.
        constexpr std::uint64_t kTicksPerSecond = 10'000'000,
                                kUnixEpochTicks = 116'444'736'000'000'000;
        std::uint64_t ticks = std::strtoull(recorded->c_str(), nullptr, 10);
        // For example, 133,444,736,000,000,000 ticks give 1,700,000,000 seconds. Text that is no
        // number, or a value before 1970, gives 0, and the comparison below is skipped.
        std::uint64_t want_start =
            ticks >= kUnixEpochTicks ? (ticks - kUnixEpochTicks) / kTicksPerSecond : 0;
        // The pid runs but started at another second, so it was reused and the real originator is
        // gone.
        if (want_start != 0 && it->second != 0 && want_start != it->second)
          o.originator_alive = false;
      }
    }
    if (!o.originator_alive) scan.orphaned.insert(pid);
    scan.originated.push_back(std::move(o));
  }
  return scan;
}

std::shared_ptr<const Scan> scan_with_max_age(ScanCache& cache, std::string_view prefix,
                                              std::chrono::steady_clock::duration max_age) {
  {
    std::lock_guard lock(cache.mu);
    if (cache.latest && cache.prefix == prefix &&
        std::chrono::steady_clock::now() - cache.taken <= max_age)
      return cache.latest;
  }
  // The scan runs without the lock, so a slow one does not hold up other callers. Two callers may
  // therefore scan at once; the last to finish sets the cache, and each returns its own result.
  auto fresh = std::make_shared<const Scan>(scan_originated_processes(prefix));
  std::lock_guard lock(cache.mu);
  cache.latest = fresh;
  cache.prefix = std::string(prefix);
  cache.taken = std::chrono::steady_clock::now();
  return fresh;
}

std::vector<std::uint32_t> collect_descendant_pids(const std::map<std::uint32_t, ProcInfo>& table,
                                                   std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [pid, info] : table)
    if (pid != info.ppid) children.emplace(info.ppid, pid);
  std::vector<std::uint32_t> out;
  // Holding the root here keeps it out of the result, and entering each pid once ends the walk
  // even if the parent links form a loop.
  std::set<std::uint32_t> seen{root};
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    std::uint32_t p = stack.back();
    stack.pop_back();
    auto [b, e] = children.equal_range(p);
    std::vector<std::uint32_t> kids;
    for (auto it = b; it != e; ++it)
      if (seen.insert(it->second).second) kids.push_back(it->second);
    // Pushed in reverse so that the lowest pid is visited first. A parent precedes its descendants
    // in the result: if 1 has children 2 and 3, 2 has 4, and 3 has 5, the order is 2, 3, 4, 5.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    for (auto k : kids) out.push_back(k);
  }
  return out;
}

}  // namespace dorv::process_scan
