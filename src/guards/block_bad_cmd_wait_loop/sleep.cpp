/*
 * Reads a parsed command's words and works out how many seconds a `sleep` or `Start-Sleep` would
 * wait. The program name picks one of two grammars, and both read numbers through one strict
 * parser. A word neither grammar can read gives an entry with `literal` false, so a caller must
 * test that flag before trusting `seconds`.
 */
#include "guards/block_bad_cmd_wait_loop/sleep.hpp"

#include <cstdlib>
#include <limits>

#include "common/ascii.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_wait_loop {

namespace {

std::optional<double> read_float(const std::string& s) {
  // Without this test an empty string would pass as 0, because strtod stops at the start, which is
  // then also the end.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SleepEntry> sleep_duration(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string name = shell_ast::command_words::unquoted_basename_lower(words[0]);
  const double inf = std::numeric_limits<double>::infinity();
  if (name == "sleep") {
    if (words.size() == 1) return SleepEntry{false, 0};
    double sum = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string a = words[i];
      if (common::ascii::lower(a) == "infinity") return SleepEntry{true, inf};
      // Must come before the switch, since back() on an empty string is undefined.
      if (a.empty()) return SleepEntry{false, inf};
      double mul = 1;
      // Several durations add up: `sleep 1m 30s` gives 1*60 + 30*1 = 90. A lone `m` leaves an
      // empty string, which read_float rejects.
      switch (a.back()) {
        case 'd':
          mul = 86400;
          a.pop_back();
          break;
        case 'h':
          mul = 3600;
          a.pop_back();
          break;
        case 'm':
          mul = 60;
          a.pop_back();
          break;
        case 's':
          mul = 1;
          a.pop_back();
          break;
        default:
          break;
      }
      auto v = read_float(a);
      if (!v) return SleepEntry{false, inf};
      sum += *v * mul;
    }
    return SleepEntry{true, sum};
  }
  if (name == "start-sleep") {
    if (words.size() == 1) return SleepEntry{false, 0};
    double unit = 1;
    std::optional<double> last;
    double last_unit = 1;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string a = common::ascii::lower(words[i]);
      if (a == ")" || a == "}") continue;
      if (a == "-m" || a == "-milliseconds") {
        unit = 0.001;
        continue;
      }
      if (a == "-s" || a == "-seconds") {
        unit = 1;
        continue;
      }
      auto v = read_float(a);
      if (!v) return SleepEntry{false, 0};
      // The last number wins, with the unit in force when it was read: `-Milliseconds 500` gives
      // 500 * 0.001 = 0.5.
      last = v;
      last_unit = unit;
    }
    if (!last) return SleepEntry{false, 0};
    return SleepEntry{true, *last * last_unit};
  }
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_wait_loop
