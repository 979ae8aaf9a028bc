#pragma once
// How long a `sleep` or `Start-Sleep` command waits, as far as its words tell.
#include <optional>
#include <string>
#include <vector>

namespace dorv::block_bad_cmd_wait_loop {

struct SleepEntry {
  bool literal = false;  // the duration was written as numbers
  double seconds = 0;
};

// Nothing when the words are no sleep.
std::optional<SleepEntry> sleep_duration(const std::vector<std::string>& words);

}  // namespace dorv::block_bad_cmd_wait_loop
