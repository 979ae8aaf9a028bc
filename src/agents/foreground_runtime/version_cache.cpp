/*
 * Finds out which version line an agent program prints, and remembers it across processes in a
 * small JSON file. A lookup stamps the resolved executable, searches the file for an entry with
 * the same stamp, and runs the program with `--version` only when none matches. The new answer is
 * then stored under the stamp taken before the run. Cache trouble of any kind counts as a miss, so
 * it costs an extra probe and does not fail the lookup.
 */
#include "agents/foreground_runtime/version_cache.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "ravelproc/native_process.hpp"
#include "ravelproc/spawn.hpp"
#include "strict_json/document.hpp"

namespace dorv::foreground_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
std::int64_t nanos(const struct timespec& t) {
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// An unreadable, malformed or oddly shaped file yields an empty array, so lookups miss and the
// next store writes a fresh document over it.
nlohmann::ordered_json read_entries(const fs::path& file) {
  auto text = common::read_file(file, kMaxFileBytes);
  if (!text) return nlohmann::ordered_json::array();
  auto doc = strict_json::parse_document(*text);
  if (!doc || !doc->is_object()) return nlohmann::ordered_json::array();
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_array()) return nlohmann::ordered_json::array();
  return *it;
}

// Every field must be present, of the right type and equal; one difference, such as a new ctime
// after an in-place update, makes the entry stale.
bool same_stamp(const nlohmann::ordered_json& e, const ExecutableStamp& s) {
  auto num = [&](const char* key, auto want) {
    auto it = e.find(key);
    return it != e.end() && it->is_number_integer() && it->get<decltype(want)>() == want;
  };
  auto p = e.find("path");
  return p != e.end() && p->is_string() && p->get_ref<const std::string&>() == s.path &&
         num("size", s.size) && num("inode", s.inode) && num("mtime_ns", s.mtime_ns) &&
         num("ctime_ns", s.ctime_ns);
}

}  // namespace

std::optional<ExecutableStamp> stamp_executable(const std::string& program) {
  auto found = ravelproc::resolve_program(program);
  if (!found) return std::nullopt;
  std::error_code ec;
  // Symlinks are resolved first, so a link switched to another target gives a different path and
  // misses the old entry.
  auto canonical = fs::canonical(*found, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  return ExecutableStamp{canonical.string(), std::uint64_t(st.st_size), std::uint64_t(st.st_ino),
                         nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::optional<fs::path> version_cache_file() {
  auto dir = state_paths::state_dir();
  if (!dir) return std::nullopt;
  return *dir / "agent-versions.json";
}

std::optional<std::string> cached_version_text(const fs::path& file, const ExecutableStamp& stamp) {
  for (const auto& e : read_entries(file)) {
    if (!e.is_object() || !same_stamp(e, stamp)) continue;
    auto v = e.find("version");
    if (v != e.end() && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

void store_version_text(const fs::path& file, const ExecutableStamp& stamp,
                        const std::string& version) {
  // The newest entry goes first and old ones follow in order, so the cap drops from the tail: with
  // 16 other programs stored, the new one and the first 15 remain.
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  kept.push_back({{"path", stamp.path},
                  {"size", stamp.size},
                  {"inode", stamp.inode},
                  {"mtime_ns", stamp.mtime_ns},
                  {"ctime_ns", stamp.ctime_ns},
                  {"version", version}});
  for (const auto& e : read_entries(file)) {
    if (kept.size() >= kMaxEntries) break;
    auto p = e.is_object() ? e.find("path") : e.end();
    // Skipping the same path keeps one entry per executable, replacing its outdated stamp.
    if (p == e.end() || !p->is_string() || p->get_ref<const std::string&>() == stamp.path) continue;
    kept.push_back(e);
  }
  nlohmann::ordered_json doc = {{"entries", std::move(kept)}};
  if (auto written = state_paths::write_file_atomic(file, strict_json::to_text(doc)); !written) {
    // Nothing to tell the user: the next launch probes the agent again.
  }
}

std::optional<std::string> probe_version_line(const std::string& program,
                                              std::chrono::nanoseconds limit) {
  auto config = ravelproc::ProcessConfig::captured({program, "--version"});
  config.stderr_apart = true;
  // A version line is short: a program that floods its output gets no more than this kept.
  config.capture_limit = 1 << 20;
  ravelproc::NativeProcess child(std::move(config));
  if (!child.start()) return std::nullopt;
  // Taken before the wait, so running and reading share one limit; a child that exits at the last
  // moment still gets 200 ms for its output.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto code = child.wait(limit);
  if (!code) {
    (void)child.kill();
    (void)child.wait(std::chrono::seconds(2));
    return std::nullopt;
  }
  if (*code != 0) return std::nullopt;
  // The output of an ended child is read to its end, within what is left of the limit.
  (void)child.wait_for_capture_completion_with_deadline(
      std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  // Standard output is searched before standard error, and the first line that is not blank wins.
  for (const auto& lines : {child.captured_stdout(), child.captured_stderr()})
    for (const auto& line : lines)
      if (auto t = common::utf8::trim_white_space(line); !t.empty()) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> probe_version_line_with_cache(
    const std::string& program, const std::optional<std::filesystem::path>& cache_file) {
  auto stamp = cache_file ? stamp_executable(program) : std::nullopt;
  if (stamp)
    if (auto text = cached_version_text(*cache_file, *stamp)) return text;
  auto line = probe_version_line(program);
  // A failed probe is not stored, so the next lookup asks the program again.
  if (line && stamp) store_version_text(*cache_file, *stamp, *line);
  return line;
}

}  // namespace dorv::foreground_runtime
