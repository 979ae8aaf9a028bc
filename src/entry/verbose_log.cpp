/*
 * Keeps one process-wide log descriptor and one steady clock for the trace. Opening a log resolves
 * the folder, creates a new file and only then swaps it in as the sink, so a failed open leaves
 * the earlier sink working. Writing, closing and swapping share one mutex.
 */
#include "entry/verbose_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/state_paths.hpp"

namespace dorv::verbose_log {
namespace fs = std::filesystem;
namespace {

std::once_flag g_clock_once;
std::chrono::steady_clock::time_point g_clock_start;

// Guards g_sink_fd, and is held during the write too, so the descriptor cannot be closed under a
// writer and lines from several threads do not mix.
std::mutex g_sink_mu;
int g_sink_fd = -1;

common::Result<fs::path> log_dir() {
  // A value that is not valid UTF-8 is treated as unset and the home folder is used.
  if (auto v = common::env::get("DORV_VERBOSE_LOG_DIR"); v && common::utf8::valid(*v))
    return fs::path(*v);
  auto home = main::home_dir();
  if (!home) return common::fail("no home directory; cannot resolve verbose log dir");
  return *home / ".dorv" / "state" / "verbose";
}

}  // namespace

void start_clock() {
  std::call_once(g_clock_once, [] { g_clock_start = std::chrono::steady_clock::now(); });
}

double elapsed_secs() {
  start_clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_clock_start).count();
}

common::Result<fs::path> open_log_file_in(const fs::path& dir, std::uint64_t ms,
                                          std::uint32_t pid) {
  if (auto ok = state_paths::ensure_private_dir(dir); !ok)
    return common::fail(ok.error().message());
  std::string stem = "dorv-" + std::to_string(ms) + "-" + std::to_string(pid);
  int fd = -1;
  fs::path path;
  // O_EXCL refuses an existing file, so each name clash moves on to the next suffix: the plain
  // stem, then -1 up to -99. Any other error ends the search at once.
  for (int n = 0; n <= 99 && fd < 0; ++n) {
    path = dir / (n == 0 ? stem + ".log" : stem + "-" + std::to_string(n) + ".log");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0 && errno != EEXIST) return common::fail(std::string(std::strerror(errno)));
  }
  if (fd < 0) return common::fail("could not allocate unique verbose log file");
  std::lock_guard lock(g_sink_mu);
  if (g_sink_fd >= 0) ::close(g_sink_fd);
  g_sink_fd = fd;
  return path;
}

common::Result<fs::path> open_log_file() {
  auto dir = log_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_log_file_in(*dir, common::unix_ms_now(), static_cast<std::uint32_t>(::getpid()));
}

void write_line(std::string_view line) {
  std::string text(line);
  // The line and its break go out in one call, and an empty line becomes a lone break.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(g_sink_mu);
  if (g_sink_fd < 0) return;
  (void)common::write_all(g_sink_fd, text, common::Descriptor::file);  // a file we opened
}

bool has_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink_fd >= 0;
}

void close_sink() {
  std::lock_guard lock(g_sink_mu);
  if (g_sink_fd >= 0) ::close(g_sink_fd);
  g_sink_fd = -1;
}

}  // namespace dorv::verbose_log
