// `dorv video` as a user runs it: this build carries no pinned video-use commit, so the session
// refuses before anything is fetched or any agent starts; its folder is entered first.
#include <gtest/gtest.h>

#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(VideoCommand, RefusesWithoutAPinnedCheckoutAndStartsNoAgent) {
  dorv::test::HookRunner dorv;
  const fs::path bin = dorv.home() / "bin", work = dorv.home() / "clips";
  fs::create_directories(work / ".git");
  // Media tools are there; an agent that would start leaves a mark.
  for (const char* tool : {"ffmpeg", "ffprobe", "claude"}) {
    dorv::test::write_file(bin / tool, "#!/bin/sh\necho \"$0 $*\" >> \"" +
                                           (dorv.home() / "started").string() + "\"\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  dorv.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  dorv.set_env("ELEVENLABS_API_KEY", "sk-offline");

  auto r = dorv.run({"video", work.string()}, "");
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("[dorv] error: no pinned video-use commit is configured in this build, so "
                       "it cannot be installed"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dorv.home() / "started")) << dorv::test::slurp(dorv.home() / "started");
  EXPECT_FALSE(fs::exists(dorv.home() / ".dorv/extern/video-use"));

  auto gone = dorv.run({"video", (dorv.home() / "missing").string()}, "");
  EXPECT_EQ(gone.code, 2);
  EXPECT_NE(gone.err.find("[dorv] error: cannot enter " + (dorv.home() / "missing").string()),
            std::string::npos)
      << gone.err;

  EXPECT_FALSE(fs::exists(dorv.home() / "started"));
}

}  // namespace
