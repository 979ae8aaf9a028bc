#include "guards/worktrees/managed_root.hpp"

#include <fmt/format.h>

#include "core/main/home.hpp"

namespace dorv::worktrees {

std::optional<std::filesystem::path> managed_worktrees_root() {
  auto home = main::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "worktrees";
}

common::Result<std::vector<std::filesystem::path>, std::string> parse_nul_path_list(
    std::string_view text) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const auto refuse = [&] {
      return std::unexpected(fmt::format("invalid path in git output: {:?}", piece));
    };
    // U+FFFD marks bytes that did not decode.
    if (piece.empty() || piece.find("\xEF\xBF\xBD") != std::string_view::npos) return refuse();
    const std::filesystem::path p{std::string(piece)};
    const bool drive = piece.size() >= 2 && piece[1] == ':' &&
                       ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
    if (p.is_absolute() || p.has_root_path() || drive) return refuse();
    for (const auto& c : p) {
      const auto& n = c.native();
      if (n.empty()) continue;  // the trailing separator of a directory ("a/b/")
      if (n == "." || n == "..") return refuse();
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace dorv::worktrees
