/*
 * Turns directory paths into agent project-folder names and reads /proc into a table of process
 * entries. read_process_table gathers the raw facts of each process, and process_view reduces one
 * entry to what a liveness check needs, noting processes it could not see into. The functions keep
 * no state between calls; names and unreadable processes are added to containers the caller owns.
 */
#include "gc/gc/cli/project_names.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fstream>
#include <sstream>

#include "common/utf8.hpp"

namespace dorv::gc::cli {

namespace fs = std::filesystem;

// The mapping loses information: "/a.b" and "/a-b" both become "-a-b", so a name cannot be turned
// back into a path. Code points from 0x10000 up take two UTF-16 units and so give "--".
std::string agent_project_dir_name(const fs::path& dir) {
  std::string text = common::utf8::lossy(dir.string());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = common::utf8::decode(text, i);  // advances i
    if (!cp) {
      out.push_back('-');
      ++i;
      continue;
    }
    char32_t c = *cp;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out.append(c >= 0x10000 ? "--" : "-");
  }
  return out;
}

void add_ancestor_project_dir_names(std::unordered_set<std::string>& names, const fs::path& path) {
  // The root is its own parent, which ends the loop before it is added: "/a/b" gives "-a-b" and
  // "-a".
  for (fs::path cur = path; cur.has_parent_path() && cur != cur.parent_path();
       cur = cur.parent_path())
    names.insert(agent_project_dir_name(cur));
}

ProcessView process_view(const ProcessEntry& e, const std::optional<std::string>& own_user,
                         std::vector<std::string>& unreadable) {
  ProcessView v;
  // An entry without a user counts as ours only when our own user is unknown too.
  v.same_user = e.user ? (own_user && *own_user == *e.user) : !own_user;
  v.environment = e.environment;
  v.working_dir = e.working_dir;
  v.zombie = e.zombie;
  bool no_cwd = !e.working_dir || e.working_dir->empty();
  // Zombies are left out because they have neither a working directory nor an environment to show.
  if (!v.zombie && v.same_user && no_cwd && e.environment.empty())
    unreadable.push_back(fmt::format("{} ({})", e.pid, common::utf8::lossy(e.name)));
  return v;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
    ProcessEntry e;
    e.pid = static_cast<std::uint32_t>(std::stoul(std::string(n)));
    fs::path base = fs::path("/proc") / std::string(n);
    std::ifstream status(base / "status");
    if (!status) continue;  // gone meanwhile
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:"))
        e.name = std::string(line.substr(line.find_first_not_of(" \t", 5)));
      if (line.starts_with("State:")) e.zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("Uid:")) {
        std::istringstream in(line.substr(4));
        unsigned long uid = 0;
        // The first number on the Uid line is the real user id.
        if (in >> uid) e.user = "unix-uid:" + std::to_string(uid);
      }
    }
    std::error_code ec;
    auto cwd = fs::read_symlink(base / "cwd", ec);
    if (!ec) e.working_dir = cwd;
    std::ifstream env(base / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    // Entries end in NUL bytes; empty ones are skipped, and a last one without its NUL is still
    // taken.
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) e.environment.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

}  // namespace dorv::gc::cli
