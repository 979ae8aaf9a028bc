/*
 * Sends lines to standard error at once, or queues them in memory while holding is on, with one
 * mutex guarding both the flag and the queue.
 */
#include "runner/hold_lines/hold_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/write_all.hpp"

namespace dorv::hold_lines {
namespace {

std::mutex g_mu;
bool g_holding = false;
std::vector<std::string> g_held;

void write_stderr(std::string_view s) {
  (void)common::write_all(STDERR_FILENO, s);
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

void eprint_or_hold(common::log::Level level, std::string_view text) {
  eprint_or_hold_line(common::log::format_message(level, text));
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
  // Written before the lock is released, so a line another thread prints meanwhile comes after the
  // held ones, not among them.
  for (const auto& l : held) write_stderr(l + "\n");
  return held;
}

}  // namespace dorv::hold_lines
