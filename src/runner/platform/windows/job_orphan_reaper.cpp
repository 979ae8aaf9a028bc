/*
 * Builds the path of a session's reap log and splits a list setting into trimmed pieces.
 */
#include "runner/platform/windows/job_orphan_reaper.hpp"

#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::platform::windows::job_orphan_reaper {

std::filesystem::path reap_log_path(const std::filesystem::path& base, std::uint32_t pid,
                                    std::uint64_t start_unix_secs) {
  const bool tests = common::env::get("DORV_INTEGRATION_TESTS") == "1";
  // The start time beside the pid keeps sessions apart when the system reuses a pid.
  return base / (tests ? "test-sessions" : "sessions") /
         (std::to_string(pid) + "__" + std::to_string(start_unix_secs)) / "reap.jsonl";
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator: "a,;b;" yields "a" and "b", and the
  // last empty piece is dropped before the loop ends.
  while (start <= text.size()) {
    const auto end = text.find_first_of(",;", start);
    const auto piece = common::utf8::trim_white_space(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace dorv::platform::windows::job_orphan_reaper
