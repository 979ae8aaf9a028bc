#pragma once
// Shared set-up of the assembly tests: a throwaway home with a fake `uv` on PATH (so the board MCP
// server is available), options parsed from a real command line, and golden files whose temporary
// paths read as {TMP}.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agents/command/builder.hpp"
#include "cli/args/args.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "common/env.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::test {

// The assembly consults route planning: its Codex model manifest is asked of a closed loopback
// port and the server settings document is off, so every test runs offline on the built-in models.
inline const bool kOfflineAssemblyEnv = [] {
  ::setenv("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json", 1);
  ::setenv("DORV_SERVER_SETTINGS", "0", 1);
  return true;
}();

inline std::filesystem::path golden_dir() {
  return std::filesystem::path(DORV_TEST_SOURCE_DIR) / "tests/agents/command/golden";
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// Compares `actual` with the golden file; DORV_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  auto path = golden_dir() / name;
  if (common::env::is_one("DORV_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "golden " << name << " differs";
}

class AssemblyEnv {
 public:
  explicit AssemblyEnv(bool with_uv = true)
      : home_env_("HOME", (tmp_.path() / "home").string()),
        profile_env_("USERPROFILE", std::nullopt),
        path_env_("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin"),
        land_env_("DORV_LAND_BIAS", std::nullopt),
        codex_env_("CODEX_HOME", std::nullopt),
        coauthor_env_("DORV_COAUTHOR", std::nullopt),
        tmpdir_env_("TMPDIR", (tmp_.path() / "tmp").string()) {
    namespace fs = std::filesystem;
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "bin");
    fs::create_directories(tmp_.path() / "tmp");
    fs::create_directories(tmp_.path() / "repo" / ".git");
    if (with_uv) {
      std::ofstream(tmp_.path() / "bin" / "uv") << "#!/bin/sh\n";
      fs::permissions(tmp_.path() / "bin" / "uv", fs::perms::owner_all);
    }
    s.env = [](std::string_view n) { return common::env::get(n); };
    s.home = tmp_.path() / "home";
    s.exe_path = tmp_.path() / "bin" / "dorv";
  }
  const std::filesystem::path& tmp() const { return tmp_.path(); }
  std::filesystem::path repo() const { return tmp_.path() / "repo"; }

  command::builder::Surroundings s;

  // The argv as a JSON array, one element per line, temporary paths as {TMP}.
  std::string render(const std::vector<std::string>& argv) const {
    nlohmann::ordered_json j = argv;
    return replace_all(j.dump(1, '\t'), tmp_.path().string(), "{TMP}") + "\n";
  }
  std::string untmp(const std::string& s) const {
    return replace_all(s, tmp_.path().string(), "{TMP}");
  }

 private:
  TempDir tmp_{"dorv-agents"};
  ScopedEnv home_env_, profile_env_, path_env_, land_env_, codex_env_, coauthor_env_, tmpdir_env_;
};

// The launch options of a real command line, translated as the entry translates them.
inline launch_options::LaunchOptions parse(std::vector<std::string> words) {
  words.insert(words.begin(), "dorv");
  auto r = args::try_parse_from(words);
  if (!r) ADD_FAILURE() << "parse failed: " << r.error().render();
  return r ? launch_options::launch_options(*r) : launch_options::LaunchOptions{};
}

}  // namespace dorv::test
