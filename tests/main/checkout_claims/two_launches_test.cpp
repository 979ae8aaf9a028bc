// Two launches of a fake agent in one checkout, through the built binary and a real daemon: both
// are present, the first holds the claim, the second is refused it; and the claim command around
// them (listing, a release that asks first).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string out;
};
Ran sh(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class TwoLaunches : public ::testing::Test {
 protected:
  dorv::test::TempDir tmp{"dorv-two-launches"};
  fs::path home = tmp.path() / "home", state = tmp.path() / "state", repo = tmp.path() / "repo",
           bin = tmp.path() / "bin";
  std::string env;

  void SetUp() override {
    for (const auto& d : {home, repo, bin}) fs::create_directories(d);
    ASSERT_EQ(sh("git init -q '" + repo.string() + "'").code, 0);
    // The agent claims its checkout from inside the session, lists it, then holds it a while.
    std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                     "if [ \"$1\" = \"--version\" ]; then echo '2.1.90 (Claude "
                                     "Code)'; exit 0; fi\n"
                                     "echo \"SID=$DORV_CHECKOUT_SESSION_ID\"\n"
                                     "\"$DORV\" claim acquire; echo \"acq=$?\"\n"
                                     "sleep \"${HOLD:-0}\"\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    env = "cd '" + repo.string() + "' && env HOME='" + home.string() +
          "' DORV_DAEMON_STATE_DIR='" + state.string() +
          "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 DORV=" DORV_EXE " PATH='" + bin.string() +
          ":/usr/bin:/bin' ";
    ASSERT_EQ(sh(env + DORV_EXE " daemon restart").code, 0);
  }
  void TearDown() override { (void)sh(env + DORV_EXE " daemon stop"); }
  bool claimed_by_someone() {
    return sh(env + DORV_EXE " claim who").out.find("[CLAIMED]") != std::string::npos;
  }
};

TEST_F(TwoLaunches, TheSecondSessionIsRefusedTheClaimTheFirstHolds) {
  EXPECT_EQ(sh(env + DORV_EXE " claim who").out, "");
  EXPECT_EQ(sh(env + DORV_EXE " claim release .").out, "No live claim\n");
  Ran first;
  std::jthread t([&] { first = sh(env + "HOLD=6 timeout 60 " DORV_EXE " -p hi"); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!claimed_by_someone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(claimed_by_someone());
  auto second = sh(env + "timeout 60 " DORV_EXE " -p hi");
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_NE(second.out.find("[dorv] note: session dorv-"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("is also active in this checkout (dorv) [CLAIMED]"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("claim: checkout is already claimed; held by session dorv-"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("acq=1"), std::string::npos);
  t.join();
  EXPECT_NE(first.out.find("acq=0"), std::string::npos) << first.out;
  // The launch's end took its claim and its intent file with it.
  EXPECT_FALSE(claimed_by_someone());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(state / "checkout-claims", ec));
}

TEST_F(TwoLaunches, ReleasingAnotherSessionsClaimAsksFirst) {
  std::jthread t([&] { (void)sh(env + "HOLD=8 timeout 60 " DORV_EXE " -p hi"); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!claimed_by_someone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(claimed_by_someone());
  std::ofstream(tmp.path() / "blank") << "\n";
  auto no = sh(env + DORV_EXE " claim release . < '" + (tmp.path() / "blank").string() + "'");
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
  EXPECT_NE(sh(env + DORV_EXE " claim release '" + tmp.path().string() + "'")
                .out.find("[dorv] claim: no Git checkout found at that path"),
            std::string::npos);
}

}  // namespace
