/*
 * Prints lines to stderr at once, or collects them while holding is on and prints them in arrival
 * order when it ends. One mutex covers the flag, the collected lines and the writes.
 */
#include "runner/runner/hold_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace dorv::runner {
namespace {

std::mutex g_mu;
bool g_holding = false;
std::vector<std::string> g_held;

void write_stderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void eprint_or_hold_line(std::string_view line) {
  std::lock_guard lk(g_mu);
  if (g_holding) {
    g_held.emplace_back(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  write_stderr(out);
}

void begin_holding_lines() {
  std::lock_guard lk(g_mu);
  g_holding = true;
}

std::vector<std::string> end_holding_lines() {
  std::lock_guard lk(g_mu);
  g_holding = false;
  std::vector<std::string> held = std::move(g_held);
  g_held.clear();
  // Still under the lock, so a line from another thread cannot come out ahead of the held ones.
  for (const auto& l : held) write_stderr(l + "\n");
  return held;
}

}  // namespace dorv::runner
