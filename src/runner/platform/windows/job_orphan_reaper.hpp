#pragma once
// Where a session's reaper keeps its log, and the spare-image list it reads.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::platform::windows::job_orphan_reaper {

// `<base>/sessions/<pid>__<start>/reap.jsonl` ("test-sessions" when DORV_INTEGRATION_TESTS is
// exactly "1").
std::filesystem::path reap_log_path(const std::filesystem::path& base, std::uint32_t pid,
                                    std::uint64_t start_unix_secs);
// Pieces between "," and ";", trimmed of white space, empty ones dropped, in order.
std::vector<std::string> split_list(std::string_view text);

}  // namespace dorv::platform::windows::job_orphan_reaper
