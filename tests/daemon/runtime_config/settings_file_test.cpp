// The daemon's settings file: a broken one keeps the defaults and says why.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/runtime_config/runtime_config.hpp"
#include "test_support/temp_dir.hpp"

namespace rc = dorv::daemon::runtime_config;

TEST(DaemonSettingsFile, BrokenFilesKeepTheDefaultsAndSaySo) {
  dorv::test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  const std::string tail = "; the daemon uses its default settings";
  struct Case {
    const char* text;     // null: no file
    std::string problem;  // empty: none
    std::uint64_t interval_ms;
  };
  const Case cases[] = {
      {nullptr, "", 60000},
      {R"({"daemon":{"orphan_sweep":{"interval_ms":7000}}})", "", 7000},
      {R"({"daemon":[]})", "", 60000},
      {"", file.string() + ": EOF while parsing a value at line 1 column 0" + tail, 60000},
      {R"({"daemon":{"orphan_sweep":{"interval_ms":7000}})",
       file.string() + ": EOF while parsing an object at line 1 column 47" + tail, 60000},
      {R"({"daemon":{"orphan_sweep":{"interval_ms":7000,}}})",
       file.string() + ": trailing comma at line 1 column 47" + tail, 60000},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file, std::ios::binary) << c.text;
    auto r = rc::read_daemon_settings(file);
    EXPECT_EQ(r.problem.value_or(""), c.problem) << (c.text ? c.text : "(none)");
    EXPECT_EQ(r.settings.orphan_sweep_interval_ms, c.interval_ms);
  }

  // A folder where the file should be is unreadable, not empty.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto r = rc::read_daemon_settings(file);
  ASSERT_TRUE(r.problem);
  EXPECT_EQ(*r.problem, file.string() + ": is a folder, not a file" + tail);
  EXPECT_EQ(r.settings.proc_sampler_interval_ms, 2000u);
}
