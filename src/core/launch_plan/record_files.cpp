/*
 * Finds the .json entries of a folder and reads modification times, turning file-system errors
 * into a shorter list or an empty optional.
 */
#include "core/launch_plan/record_files.hpp"

#include <sys/stat.h>

#include <vector>

namespace dorv::launch_plan {
namespace fs = std::filesystem;

std::vector<fs::path> list_json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // A read error during increment ends the scan, and the files found up to then are still
  // returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json") out.push_back(p);
  }
  return out;
}

std::optional<std::int64_t> modified_unix_nanos(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace dorv::launch_plan
