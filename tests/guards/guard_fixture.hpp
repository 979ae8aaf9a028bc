#pragma once
// A session of hook calls for the guard tests: a temporary state directory and HOME, and helpers
// to make files and Bash payload inputs.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace dorv::test
