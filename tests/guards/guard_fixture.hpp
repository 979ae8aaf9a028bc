#pragma once
// A session of hook calls for the guard tests: a temporary state directory and HOME, and helpers
// to make files and Bash payload inputs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::test {

class GuardSession {
 public:
  GuardSession()
      : state_env_("DORV_DAEMON_STATE_DIR", (tmp_.path() / "state").string()),
        home_env_("HOME", (tmp_.path() / "home").string()) {
    std::filesystem::create_directories(tmp_.path() / "home");
    std::filesystem::create_directories(tmp_.path() / "work");
  }
  std::filesystem::path state() const { return tmp_.path() / "state"; }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::string cwd() const { return (tmp_.path() / "work").string(); }
  // A file of `lines` lines of `width` bytes each plus the line feed, under the work folder.
  std::string make_file(std::string_view name, std::size_t lines, std::size_t width = 99) const {
    auto p = tmp_.path() / "work" / std::string(name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p);
    for (std::size_t i = 0; i < lines; ++i) out << std::string(width, 'x') << '\n';
    return p.string();
  }
  static nlohmann::ordered_json bash(std::string_view command) {
    return nlohmann::ordered_json{{"command", std::string(command)}};
  }
  std::size_t files_in(std::string_view folder) const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(state() / std::string(folder), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

 private:
  TempDir tmp_{"dorv-guard-session"};
  ScopedEnv state_env_;
  ScopedEnv home_env_;
};

// Runs `body(k)` for k = 0..n-1, each in its own child process, all let go at once so that their
// work overlaps; true when every child returned 0.
inline bool run_in_processes(int n, const std::function<int(int)>& body) {
  int start[2];
  if (::pipe(start) != 0) return false;
  std::vector<pid_t> kids;
  for (int k = 0; k < n; ++k) {
    const pid_t kid = ::fork();
    if (kid < 0) break;
    if (kid == 0) {
      char go = 0;
      if (::read(start[0], &go, 1) != 1) _exit(100);
      _exit(body(k));
    }
    kids.push_back(kid);
  }
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (::write(start[1], "g", 1) != 1) break;
  ::close(start[0]);
  ::close(start[1]);
  bool ok = static_cast<int>(kids.size()) == n;
  for (pid_t kid : kids) {
    int status = 0;
    ok = ::waitpid(kid, &status, 0) == kid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// The inode and the permission bits of what `p` names (through links); 0 when nothing is there.
inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace dorv::test
