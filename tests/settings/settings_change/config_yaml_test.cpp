/*
 * Builds a scratch directory tree and checks which config.yaml files are found in it, and with
 * which flag.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "settings/settings_change/config_yaml.hpp"

namespace fs = std::filesystem;

TEST(SettingsChange, ConfigYamlDiscovery) {
  char tmpl[] = "/tmp/dorv-yaml-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  fs::create_directories(base / "a");
  fs::create_directories(base / "b" / "config.yaml");  // a folder, not a file
  std::ofstream(base / "a" / "config.yaml") << "x: 1";
  // Folder a is listed twice with different flags; the single result must carry true, the flag of
  // its first entry.
  auto found = dorv::settings_change::existing_config_yaml_files(
      {{base / "a", true}, {base / "b", false}, {base / "a", false}, {base / "none", true}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], std::make_pair(base / "a" / "config.yaml", true));
  fs::remove_all(base);
}
