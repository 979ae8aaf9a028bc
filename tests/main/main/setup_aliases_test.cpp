// `dorv setup` places the interpreter aliases of the running version through the shims' service:
// a preview names the missing ones, a run installs them, a second run finds them all current.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "common/env.hpp"
#include "entry/main/run_capture.hpp"

namespace fs = std::filesystem;

namespace {

std::string run_setup(const fs::path& home, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()},
      {"PATH", common::env::get("PATH").value_or("/usr/bin:/bin")},
      {"DORV_DAEMON_STATE_DIR", (home / "state").string()}};
  std::vector<std::string> argv = {DORV_EXE, "setup", "--yes", "--provider", "claude"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  dorv::main::CaptureOptions o;
  o.env = env;
  o.time_limit = std::chrono::seconds(120);
  auto r = dorv::main::run_command_capturing_output(argv, home, o);
  EXPECT_TRUE(r);
  return r ? r->output : "";
}

std::string aliases_line(const std::string& out) {
  auto at = out.find("aliases: ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

TEST(SetupAliases, PreviewInstallAndCurrent) {
  static std::atomic<int> n{0};
  const fs::path home = fs::temp_directory_path() /
                        ("setup-aliases-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::create_directories(home);
  auto preview = aliases_line(run_setup(home, {"--dry-run"}));
  EXPECT_TRUE(preview.starts_with("aliases: would install 5 of 5 into ")) << preview;
  EXPECT_TRUE(preview.ends_with("/shims: python, python3, rm, safe-rm, safe-mktemp")) << preview;
  auto installed = aliases_line(run_setup(home, {}));
  EXPECT_TRUE(installed.starts_with("aliases: installed 5 of 5 into ")) << installed;
  const std::string folder =
      installed.substr(std::string("aliases: installed 5 of 5 into ").size());
  for (const char* name : {"python", "python3", "rm", "safe-rm", "safe-mktemp"})
    EXPECT_TRUE(fs::exists(fs::path(folder) / name)) << name;
  EXPECT_EQ(aliases_line(run_setup(home, {})), "aliases: all 5 already installed in " + folder);
  std::error_code ec;
  fs::remove_all(home, ec);
}
