// git and gh past the session's shims: the recorded real program, never one inside a shim folder
// of the state directory or of a version directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/shim_registry.hpp"

namespace fs = std::filesystem;

TEST(ShimRegistryResolve, TheRecordedTargetUnlessItIsAShim) {
  const fs::path root = fs::temp_directory_path() / ("gh41-resolve-" + std::to_string(::getpid()));
  const fs::path state = root / "state";
  fs::create_directories(state / "versions" / "v1" / "rm-shim");
  fs::create_directories(root / "real");
  for (auto p : {root / "real" / "gh", state / "versions" / "v1" / "rm-shim" / "gh"}) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  ::setenv("DORV_DAEMON_STATE_DIR", state.c_str(), 1);
  ::setenv("DORV_GH_SHIM_TARGET", (root / "real" / "gh").c_str(), 1);
  auto out = dorv::shim_registry::resolve_argv_past_shims({"gh", "api", "user"});
  EXPECT_EQ(out[0], (root / "real" / "gh").string());
  EXPECT_EQ(out[1], "api");
  // A target inside a version directory's shim folder is not taken; nor is a PATH entry there.
  ::setenv("DORV_GH_SHIM_TARGET", (state / "versions" / "v1" / "rm-shim" / "gh").c_str(), 1);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv(
      "PATH",
      ((state / "versions" / "v1" / "rm-shim").string() + ":" + (root / "real").string()).c_str(),
      1);
  EXPECT_EQ(dorv::shim_registry::resolve_argv_past_shims({"gh"})[0],
            (root / "real" / "gh").string());
  EXPECT_EQ(dorv::shim_registry::resolve_argv_past_shims({"Git"})[0], "Git");
  ::setenv("PATH", saved.c_str(), 1);
  ::unsetenv("DORV_GH_SHIM_TARGET");
  ::unsetenv("DORV_DAEMON_STATE_DIR");
  std::error_code ec;
  fs::remove_all(root, ec);
}
