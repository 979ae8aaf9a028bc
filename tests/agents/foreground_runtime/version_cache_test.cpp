#include "agents/foreground_runtime/version_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "agents/foreground_runtime/settings.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace dorv;
namespace fr = foreground_runtime;
namespace fs = std::filesystem;
using dorv::test::slurp;

// A stand-in agent that counts its runs in "runs" beside it and prints `answer`.
void write_agent(const fs::path& file, const std::string& answer, int code = 0) {
  std::ofstream(file) << "#!/bin/sh\necho x >> \"$(dirname \"$0\")/runs\"\necho '" << answer
                      << "'\nexit " << code << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

std::size_t runs(const fs::path& dir) {
  auto text = slurp(dir / "runs");
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

std::string shown(const std::optional<fr::AgentVersion>& v) {
  if (!v) return "none";
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

// The agent is asked once; later probes read the kept answer until the executable changes.
TEST(AgentVersionCache, AsksOnceUntilTheExecutableChanges) {
  test::TempDir tmp;
  const auto agent = tmp.path() / "claude";
  const auto cache = tmp.path() / "state" / "agent-versions.json";
  write_agent(agent, "2.1.90 (Claude Code)");
  EXPECT_EQ(shown(fr::probe_agent_version_with_cache(agent.string(), cache)), "2.1.90");
  EXPECT_EQ(shown(fr::probe_agent_version_with_cache(agent.string(), cache)), "2.1.90");
  EXPECT_EQ(runs(tmp.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the cache is the user's alone";

  // An update rewrites the file (another size and time): the new version is asked for.
  write_agent(agent, "2.2.0 (Claude Code) updated");
  EXPECT_EQ(shown(fr::probe_agent_version_with_cache(agent.string(), cache)), "2.2.0");
  EXPECT_EQ(shown(fr::probe_agent_version_with_cache(agent.string(), cache)), "2.2.0");
  EXPECT_EQ(runs(tmp.path()), 2u);

  // A bare name is found on PATH and keyed by the file it resolves to.
  test::ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(shown(fr::probe_agent_version_with_cache("claude", cache)), "2.2.0");
  EXPECT_EQ(runs(tmp.path()), 2u);
  EXPECT_NE(slurp(cache).find(fs::canonical(agent).string()), std::string::npos);
}

// A damaged cache is ignored and replaced; a failed probe is never kept, so it is tried again.
TEST(AgentVersionCache, DamagedCacheAndFailedProbes) {
  test::TempDir tmp;
  const auto agent = tmp.path() / "agent";
  const auto cache = tmp.path() / "agent-versions.json";
  for (const char* damage : {"{not json", "[]", "{\"entries\": 5}",
                             "{\"entries\": [{\"path\": 1}, 7, {\"version\": \"9.9.9\"}]}"}) {
    fs::remove(tmp.path() / "runs");
    std::ofstream(cache) << damage;
    write_agent(agent, "1.4.2");
    EXPECT_EQ(shown(fr::probe_agent_version_with_cache(agent.string(), cache)), "1.4.2") << damage;
    EXPECT_EQ(shown(fr::probe_agent_version_with_cache(agent.string(), cache)), "1.4.2") << damage;
    EXPECT_EQ(runs(tmp.path()), 1u) << damage;
  }

  const auto broken = tmp.path() / "broken" / "agent";
  fs::create_directories(broken.parent_path());
  write_agent(broken, "no version here", 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(shown(fr::probe_agent_version_with_cache(broken.string(), cache)), "none");
  EXPECT_EQ(runs(broken.parent_path()), 2u);
  EXPECT_EQ(slurp(cache).find(broken.string()), std::string::npos);
  EXPECT_EQ(shown(fr::probe_agent_version_with_cache((tmp.path() / "missing").string(), cache)),
            "none");
}

// The version line: stdout before stderr, blank lines skipped, trimmed; a failing or hanging
// program tells nothing.
TEST(VersionLineProbe, FirstNonBlankLineOfASuccessfulRun) {
  test::TempDir tmp;
  struct Case {
    const char* script;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"echo '  agy 1.4.2 '", "agy 1.4.2"},
      {"echo 'v9 on stderr' >&2", "v9 on stderr"},
      {"printf '\\n   \\n\\t\\n  2.0.1 (build)\\nlater\\n'", "2.0.1 (build)"},
      {"printf '\\n' ; echo 'err line' >&2", "err line"},
      {"echo '1.0.0'; exit 1", std::nullopt},
      {"printf '\\n\\n'", std::nullopt},
      {"exec sleep 30", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto program = tmp.path() / ("agent" + std::to_string(n++));
    std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fr::probe_version_line(program.string(), std::chrono::milliseconds(1500)), c.line)
        << c.script;
    // A hung program is given up at its limit, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.script;
  }
  EXPECT_EQ(fr::probe_version_line((tmp.path() / "missing").string()), std::nullopt);
}

// The doctor's line is kept like the launch's version: asked once per executable state.
TEST(VersionLineProbe, KeptPerExecutableState) {
  test::TempDir tmp;
  const auto agent = tmp.path() / "agy";
  const auto cache = tmp.path() / "agent-versions.json";
  write_agent(agent, "agy 0.9.1 (preview)");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fr::probe_version_line_with_cache(agent.string(), cache), "agy 0.9.1 (preview)");
  EXPECT_EQ(runs(tmp.path()), 1u);
  EXPECT_EQ(fr::probe_version_line_with_cache(agent.string(), std::nullopt), "agy 0.9.1 (preview)");
  EXPECT_EQ(runs(tmp.path()), 2u) << "without a cache file the program is asked";
}

}  // namespace
