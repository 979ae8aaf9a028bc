// The worker's spec file once read: its environment values must not stay on disk, whatever the
// disk does to the rewrite.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/state_files/state_files.hpp"
#include "daemon/worker/run_worker.hpp"
#include "test_support/temp_dir.hpp"

namespace ws = dorv::daemon::worker;
namespace state_files = dorv::daemon::state_files;
namespace fs = std::filesystem;
using dorv::launch_plan::WorkerLaunchSpec;

TEST(WorkerSpecScrub, RetriesThenRemovesAndSaysSo) {
  dorv::test::TempDir dir{"dorv-spec-scrub"};
  WorkerLaunchSpec spec;
  spec.client_env = {{"API_TOKEN", "sk-secret-value"}, {"DORV_SESSION_ID", "s-1"}};
  struct Case {
    const char* name;
    int failures;      // writes that fail before the writer succeeds
    bool file_there;   // the file is present when the rewrite starts
    bool scrubbed;     // the answer
    bool file_kept;    // the rewritten file remains
    const char* said;  // part of the line on standard error ("" for none)
  } cases[] = {
      {"first try", 0, true, true, true, ""},
      {"second try", 1, true, true, true, ""},
      {"never", 100, true, true, false, "removed it"},
      {"never and already gone", 100, false, true, false, "removed it"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / (std::string(c.name) + ".json");
    if (c.file_there) {
      ASSERT_TRUE(state_files::write_worker_spec_file(file, spec));
    }
    int calls = 0;
    auto writer = [&](const fs::path& path,
                      const WorkerLaunchSpec& kept) -> common::Result<void, common::IoError> {
      if (calls++ < c.failures) return std::unexpected(common::IoError::os_error(ENOSPC));
      return state_files::write_worker_spec_file(path, kept);
    };
    testing::internal::CaptureStderr();
    const bool scrubbed = ws::scrub_worker_spec_file(file, spec, writer);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(scrubbed, c.scrubbed) << c.name;
    EXPECT_EQ(fs::exists(file), c.file_kept) << c.name;
    if (*c.said) {
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    } else {
      EXPECT_EQ(said, "") << c.name;
    }
    if (c.file_kept) {
      auto kept = state_files::read_worker_spec_file(file);
      ASSERT_TRUE(kept) << c.name;
      ASSERT_EQ(kept->client_env.size(), 2u);
      EXPECT_EQ(kept->client_env[0].second, "") << "the token stayed on disk";
      EXPECT_EQ(kept->client_env[1].second, "s-1") << "the session id is read back later";
    }
  }
}

TEST(WorkerSpecScrub, AFileThatCannotBeRemovedIsReported) {
  // A folder stands where the spec file should be: neither a rename over it nor its removal works.
  dorv::test::TempDir dir{"dorv-spec-scrub"};
  const fs::path file = dir.path() / "spec.json";
  fs::create_directories(file / "inside");
  WorkerLaunchSpec spec;
  spec.client_env = {{"API_TOKEN", "sk-secret-value"}};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ws::scrub_worker_spec_file(file, spec));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[dorv] error: cannot rewrite the worker spec"), std::string::npos) << said;
  EXPECT_NE(said.find("stay on disk"), std::string::npos) << said;
}
