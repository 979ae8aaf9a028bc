#include "core/which/which.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"

namespace dorv::which {

namespace fs = std::filesystem;

namespace {

// PATHEXT is read once: callers on hot paths (the hooks) look programs up many times.
const std::vector<std::string>& process_extensions() {
  static const std::vector<std::string> list =
      parse_pathext(common::env::get("PATHEXT").value_or(""));
  return list;
}

bool has_folder_part(const fs::path& name) {
  const std::string& s = name.native();
  return name.is_absolute() || s.find('/') != std::string::npos ||
         s.find('\\') != std::string::npos;
}

// A candidate counts when its link-level metadata reads, it is not a plain folder, and it is a
// program: a name with a listed extension, or an executable file.
bool accepted(const fs::path& p, const std::vector<std::string>& extensions) {
  struct stat ls {};
  if (::lstat(p.c_str(), &ls) != 0) return false;
  if (S_ISDIR(ls.st_mode)) return false;
  if (S_ISLNK(ls.st_mode)) {
    struct stat ts {};
    // A link counts, but one whose end is missing names no program.
    if (::stat(p.c_str(), &ts) != 0) return false;
    if (S_ISDIR(ts.st_mode)) return true;
  }
  const std::string file = p.filename().string();
  const auto dot = file.rfind('.');
  if (dot != std::string::npos && dot > 0 && !extensions.empty()) {
    const std::string_view ext = std::string_view(file).substr(dot);
    for (const auto& e : extensions)
      if (common::ascii::iequals(e, ext)) return true;
  }
  return ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> first_accepted(const fs::path& candidate,
                                       const std::vector<std::string>& extensions) {
  const fs::path folder = candidate.parent_path();
  for (const auto& name : extension_candidates(candidate.filename().string(), extensions)) {
    fs::path p = folder.empty() ? fs::path(name) : folder / name;
    if (accepted(p, extensions)) return p;
  }
  return std::nullopt;
}

common::Result<fs::path, FindError> common_search(const fs::path& name,
                                                  const std::optional<std::string>& path_list,
                                                  const std::optional<fs::path>& cwd,
                                                  const std::vector<std::string>& extensions) {
  if (cwd && has_folder_part(name)) {
    fs::path full = name;
    if (!name.is_absolute()) {
      full = *cwd;
      bool leading = true;
      for (const auto& part : name) {
        if (leading && part == ".") continue;
        leading = false;
        full /= part;
      }
    }
    if (auto hit = first_accepted(full, extensions)) return *hit;
    return std::unexpected(FindError{FindError::Kind::not_found});
  }
  if (!path_list) return std::unexpected(FindError{FindError::Kind::no_search_path});
  const auto folders = split_path_list(*path_list);
  if (folders.empty()) return std::unexpected(FindError{FindError::Kind::no_search_path});
  for (const auto& folder : folders) {
    fs::path dir = folder;
    if (!folder.empty() && (folder == "~" || folder.starts_with("~/"))) {
      if (auto home = common::home_dir()) dir = *home / folder.substr(folder.size() > 1 ? 2 : 1);
    }
    fs::path candidate = dir.empty() ? name : dir / name;
    if (dir.empty() && cwd) candidate = *cwd / name;
    if (auto hit = first_accepted(candidate, extensions)) return *hit;
  }
  return std::unexpected(FindError{FindError::Kind::not_found});
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::vector<std::string> parse_pathext(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    auto end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    auto part = value.substr(pos, end - pos);
    if (part.starts_with('.')) out.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> extension_candidates(std::string_view file_name,
                                              const std::vector<std::string>& extensions) {
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = file_name.substr(dot + 1);
    for (const auto& e : extensions)
      if (common::ascii::iequals(std::string_view(e).substr(1), ext))
        return {std::string(file_name)};
  }
  std::vector<std::string> out{std::string(file_name)};
  for (const auto& e : extensions) out.push_back(std::string(file_name) + e);
  return out;
}

std::vector<std::string> split_path_list(std::string_view path_list) {
  std::vector<std::string> out;
  if (path_list.empty()) return out;
  std::size_t pos = 0;
  while (pos <= path_list.size()) {
    auto end = path_list.find(':', pos);
    if (end == std::string_view::npos) end = path_list.size();
    out.emplace_back(path_list.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

common::Result<fs::path, FindError> find_on_path(const fs::path& name) {
  return common_search(name, common::env::get("PATH"), current_dir(), process_extensions());
}

std::optional<fs::path> find_on_path_in(std::string_view name, std::string_view path_list) {
  if (name.empty() || path_list.empty()) return std::nullopt;
  const fs::path n{std::string(name)};
  if (has_folder_part(n)) return std::nullopt;
  auto cwd = current_dir();
  if (!cwd) return std::nullopt;
  auto r = common_search(n, std::string(path_list), cwd, process_extensions());
  if (!r) return std::nullopt;
  return *r;
}

std::vector<std::string> program_name_candidates(std::string_view program) {
  if (program != "python") return {std::string(program)};
  std::vector<std::string> out{"python3"};
  for (int minor = 13; minor >= 8; --minor) out.push_back("python3." + std::to_string(minor));
  out.emplace_back("python");
  return out;
}

std::optional<fs::path> resolve_program_path(std::string_view program, std::string_view path_list) {
  const auto names = program_name_candidates(program);
  for (const auto& folder : split_path_list(path_list)) {
    if (folder.empty()) continue;
    for (const auto& name : names)
      if (auto hit = find_on_path_in(name, folder)) return hit;
  }
  return std::nullopt;
}

}  // namespace dorv::which
