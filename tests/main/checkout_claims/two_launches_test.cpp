// Two launches of a fake agent in one checkout, through the built binary and a real daemon: both
// are present, the first holds the claim, the second is refused it; and the claim command around
// them (listing, a release that asks first).
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "test_support/live_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dorv::test::run_shell;
using Ran = dorv::test::ShellRun;
Ran sh(const std::string& cmd) {
  return run_shell(cmd);
}

class TwoLaunches : public ::testing::Test {
 protected:
  dorv::test::LiveDaemon daemon;
  fs::path state = daemon.state(), repo = daemon.scratch() / "repo", bin = daemon.scratch() / "bin";
  std::string env;

  void SetUp() override {
    for (const auto& d : {repo, bin}) fs::create_directories(d);
    ASSERT_EQ(sh("git init -q '" + repo.string() + "'").code, 0);
    // The agent claims its checkout from inside the session, then holds it a while.
    std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                     "if [ \"$1\" = \"--version\" ]; then echo '2.1.90 (Claude "
                                     "Code)'; exit 0; fi\n"
                                     "echo \"SID=$DORV_CHECKOUT_SESSION_ID\"\n"
                                     "\"$DORV\" claim acquire; echo \"acq=$?\"\n"
                                     // Held until the test lets go (a minute at most), not
                                     // for a fixed time: a launch under load takes seconds.
                                     "i=0; while [ -n \"$RELEASE\" ] && [ ! -e \"$RELEASE\" ] "
                                     "&& [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    env = "cd '" + repo.string() + "' && " + daemon.env() + "DORV=" DORV_EXE " PATH='" +
          bin.string() + ":/usr/bin:/bin' ";
    ASSERT_TRUE(daemon.start());
  }
  // The first launch's agent holds its claim until this file exists.
  fs::path release = daemon.scratch() / "release";
  struct LetGo {
    fs::path file;
    ~LetGo() { std::ofstream(file) << "go\n"; }
  };
  bool claimed_by_someone() {
    return sh(env + DORV_EXE " claim who").out.find("[CLAIMED]") != std::string::npos;
  }
};

TEST_F(TwoLaunches, TheSecondSessionIsRefusedTheClaimTheFirstHolds) {
  EXPECT_EQ(sh(env + DORV_EXE " claim who").out, "");
  EXPECT_EQ(sh(env + DORV_EXE " claim release .").out, "No live claim\n");
  Ran first;
  std::jthread t([&] {
    first = sh(env + "RELEASE='" + release.string() + "' timeout 90 " DORV_EXE " -p hi");
  });
  LetGo let_go{release};
  const auto until = std::chrono::steady_clock::now() + 90s;  // a first launch under load
  while (!claimed_by_someone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(claimed_by_someone());
  auto second = sh(env + "timeout 60 " DORV_EXE " -p hi");
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_NE(second.out.find("[dorv] note: session dorv-"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("is also active in this checkout (dorv) [CLAIMED]"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("claim: checkout is already claimed; held by session dorv-"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("acq=1"), std::string::npos);
  std::ofstream(release) << "go\n";
  t.join();
  EXPECT_NE(first.out.find("acq=0"), std::string::npos) << first.out;
  // The launch's end took its claim and its intent file with it.
  EXPECT_FALSE(claimed_by_someone());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(state / "checkout-claims", ec));
}

TEST_F(TwoLaunches, ReleasingAnotherSessionsClaimAsksFirst) {
  std::jthread t(
      [&] { (void)sh(env + "RELEASE='" + release.string() + "' timeout 90 " DORV_EXE " -p hi"); });
  LetGo let_go{release};
  const auto until = std::chrono::steady_clock::now() + 90s;  // a first launch under load
  while (!claimed_by_someone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(claimed_by_someone());
  // A process outside the holder's session naming its id cannot release the claim, nor drop the
  // intent that restores it after a daemon restart.
  const auto holder = sh(env + DORV_EXE " claim who").out;
  const std::string holder_id = holder.substr(0, holder.find(' '));
  std::error_code ec;
  const auto intents = [&] {
    std::size_t n = 0;
    for (fs::directory_iterator it(state / "checkout-claims", ec), end; !ec && it != end; ++it) ++n;
    return n;
  };
  ASSERT_EQ(intents(), 1u);
  auto forged =
      sh(env + "DORV_CHECKOUT_SESSION_ID=" + holder_id + " " DORV_EXE " claim release-own");
  EXPECT_EQ(forged.code, 1);
  EXPECT_EQ(forged.out, "[dorv] claim: the request does not come from session " + holder_id +
                            " or a process it started\n");
  EXPECT_TRUE(claimed_by_someone());
  EXPECT_EQ(intents(), 1u);
  std::ofstream(daemon.scratch() / "blank") << "\n";
  auto no = sh(env + DORV_EXE " claim release . < '" + (daemon.scratch() / "blank").string() + "'");
  EXPECT_EQ(no.code, 1);
  EXPECT_NE(no.out.find("Release claim held by dorv-"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("[y/N]: "), std::string::npos);
  EXPECT_NE(no.out.find("[dorv] claim: claim release cancelled"), std::string::npos) << no.out;
  EXPECT_TRUE(claimed_by_someone());
  auto yes = sh(env + DORV_EXE " claim release . --yes");
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_EQ(yes.out, "Claim released\n");
  EXPECT_FALSE(claimed_by_someone());
  // Outside a session and outside a checkout.
  auto acquire = sh(env + DORV_EXE " claim acquire");
  EXPECT_EQ(acquire.code, 1);
  EXPECT_NE(acquire.out.find("no live dorv session; start dorv in this checkout first"),
            std::string::npos);
  EXPECT_NE(sh(env + DORV_EXE " claim release-own").out.find("no live dorv checkout session"),
            std::string::npos);
  EXPECT_NE(sh(env + DORV_EXE " claim release '" + daemon.scratch().string() + "'")
                .out.find("[dorv] claim: no Git checkout found at that path"),
            std::string::npos);
}

}  // namespace
