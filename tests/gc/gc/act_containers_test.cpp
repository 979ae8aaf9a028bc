// Stale act containers: the inspect output's reading, the staleness rule, and one clean-up
// against a fake `docker` on PATH that records what it was asked.
#include "gc/gc/act_containers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::gc::act_containers;
using dorv::test::ScopedEnv;
using dorv::test::TempDir;
using dorv::test::TempHome;

// Returns the whole file as text. A file that cannot be opened gives an empty string, so the audit
// and call checks below fail on their content instead of stopping here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ActContainers, InspectOutputIsReadWholeOrNotAtAll) {
  // The input mixes what the parser must accept: a name with a leading slash, which is dropped, a
  // CRLF ending, a blank line, and a volume mount without a Source. Only the bind mount
  // contributes a source, and an empty mount list still yields a container.
  auto ok = parse_act_inspect(
      "/act-build\t[{\"Type\":\"bind\",\"Source\":\"/r/a\"},{\"Type\":\"volume\"}]\r\n\n"
      "act-x\t[]\n");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "act-build");
  EXPECT_EQ((*ok)[0].sources, std::vector<std::string>{"/r/a"});
  EXPECT_TRUE((*ok)[1].sources.empty());
  // Each bad line follows a good one, so a parser that returned the part it had already read would
  // fail here. The cases are no tab, an object in place of the array, a mount without Type, a bind
  // without Source, and text that is not JSON.
  for (const char* bad : {"act-a no tab\n", "act-a\t{}\n", "act-a\t[{\"Source\":\"/x\"}]\n",
                          "act-a\t[{\"Type\":\"bind\"}]\n", "act-a\tnot json\n"})
    EXPECT_FALSE(parse_act_inspect(std::string("act-ok\t[]\n") + bad)) << bad;
}

TEST(ActContainers, StaleOnlyBelowARootAndGone) {
  TempDir dir("act-roots");
  const fs::path root = dir.path() / "worktrees";
  // Only agent-1 exists on disk. The path below agent-3 lies under the root but is absent, which
  // is what makes its container stale.
  fs::create_directories(root / "agent-1" / "src");
  const std::vector<fs::path> roots = {root};
  const auto c = [](std::string name, std::vector<std::string> sources) {
    return ActContainer{std::move(name), std::move(sources)};
  };
  const std::string gone = (root / "agent-3" / "src").string();
  EXPECT_TRUE(is_stale_act_container(c("act-build", {gone}), roots));
  EXPECT_FALSE(
      is_stale_act_container(c("act-build", {(root / "agent-1" / "src").string()}), roots));
  // The name has to begin with act-, so having it in the middle is not enough even when the source
  // is gone.
  EXPECT_FALSE(is_stale_act_container(c("ci-act-build", {gone}), roots));
  EXPECT_FALSE(is_stale_act_container(c("act-x", {"/elsewhere/gone"}), roots));
  // The root itself does not count as being below the root.
  EXPECT_FALSE(is_stale_act_container(c("act-x", {root.string()}), roots));
  // The sibling worktrees-other shares the root's text as a prefix, so a plain string comparison
  // would wrongly match it. Paths must be compared by whole components.
  EXPECT_FALSE(is_stale_act_container(c("act-x", {root.string() + "-other/gone"}), roots));
  EXPECT_FALSE(is_stale_act_container(c("act-build", {gone}), {}));
}

TEST(ActContainers, CleanUpRemovesTheStaleOneAndItsVolume) {
  TempHome home;
  TempDir dir("act-run");
  const fs::path root = dir.path() / "worktrees";
  // Only the source of act-live is created. The inspect text also names agent-3, which stays
  // absent.
  fs::create_directories(root / "live");
  const fs::path bin = dir.path() / "bin", calls = dir.path() / "calls";
  fs::create_directories(bin);
  std::ofstream(dir.path() / "inspect.txt")
      << "/act-build\t[{\"Type\":\"bind\",\"Source\":\"" << (root / "agent-3").string()
      << "\"}]\n/act-live\t[{\"Type\":\"bind\",\"Source\":\"" << (root / "live").string()
      << "\"}]\n";
  // The script appends its arguments to the calls file before it chooses an answer, so commands
  // without a case, such as rm, are recorded too and succeed silently.
  std::ofstream(bin / "docker") << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n"
                                << "case \"$1\" in\n  ps) echo id1; echo id2 ;;\n"
                                << "  inspect) cat '" << (dir.path() / "inspect.txt").string()
                                << "' ;;\nesac\nexit 0\n";
  fs::permissions(bin / "docker", fs::perms::owner_all);
  // The fake comes first in the search path, while the system folders stay on it because the
  // script itself needs cat.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  ScopedEnv state("DORV_DAEMON_STATE_DIR", (dir.path() / "state").string());
  fs::create_directories(dir.path() / "state");
  remove_stale_act_containers({root});
  const std::string audit = slurp(dir.path() / "state" / "gc-audit.jsonl");
  EXPECT_NE(audit.find("\"gc.act-container\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("act-build"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("act-live"), std::string::npos) << audit;
  // The exact text fixes both the commands and their order: one listing, one inspect for both ids,
  // then the container before its volume, since docker refuses to remove a volume that a container
  // still uses.
  EXPECT_EQ(slurp(calls),
            "ps --all --quiet --filter name=^act-\n"
            "inspect --format {{.Name}}\t{{json .Mounts}} id1 id2\n"
            "rm --force act-build\n"
            "volume rm --force act-build-env\n");
}
