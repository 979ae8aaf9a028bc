/*
 * Tries the recorded arguments in order against the file system and returns the first that names a
 * folder.
 */
#include "guards/worktrees/dir_arg.hpp"

#include <nlohmann/json.hpp>

namespace dorv::worktrees {

std::optional<std::filesystem::path> first_existing_dir_arg(const nlohmann::json& argv,
                                                            const std::filesystem::path& cwd) {
  if (!argv.is_array()) return std::nullopt;
  for (const auto& item : argv) {
    if (!item.is_string()) continue;
    std::string text = item.get<std::string>();
    // Cuts at the first "=": "--dir=src" gives "src", and "--x=a=b" gives "a=b".
    if (auto eq = text.find('='); eq != std::string::npos) text = text.substr(eq + 1);
    if (text.empty() || text.front() == '-') continue;
    const std::filesystem::path p = cwd / text;  // an absolute text stands by itself
    std::error_code ec;
    // A failed lookup counts as no folder, so the search goes on.
    if (std::filesystem::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace dorv::worktrees
