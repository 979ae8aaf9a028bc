// The fixed session shim folder brought up to date in place for a session of an older build:
// the start-up conditions, the staleness test with its newer-alias stop, and the refresh itself
// (foreign aliases pruned, links only).
#include "shims/shim_main/legacy_rm_shims.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>

#include "core/wendl_activate/alias_link.hpp"

namespace fs = std::filesystem;
namespace lr = dorv::shim_main::legacy_rm_shims;

namespace {

const std::vector<std::string> kSession = {"gh", "git", "rm", "safe-rm", "safe-mktemp"};

struct Home {
  fs::path root, home, exe, fixed;
  Home() {
    static std::atomic<int> n{0};
    root = fs::temp_directory_path() /
           ("legacy-rm-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    home = root / "home";
    fixed = home / ".dorv" / "state" / "rm-shim";
    fs::create_directories(fixed);
    exe = root / "bin" / "dorv";
    write(exe, "the current build");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  // An alias of another build, written `age` before the executable.
  void stale(const std::string& name, std::chrono::seconds age = std::chrono::hours(1)) const {
    write(fixed / name, "an older build");
    fs::last_write_time(fixed / name, fs::last_write_time(exe) - age);
  }
  void current(const std::string& name) const { fs::create_hard_link(exe, fixed / name); }
  lr::EnvLookup env(std::map<std::string, std::string> vars) const {
    return [vars](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  std::map<std::string, std::string> session() const {
    return {
        {"DORV_SHIM_ABI", "1"}, {"DORV_EXE", exe.string()}, {"DORV_RM_SHIM_DIR", fixed.string()}};
  }
};

}  // namespace

TEST(LegacyRmShims, StalenessStopsAtAnAliasNewerThanTheExecutable) {
  Home h;
  const auto limit = fs::last_write_time(h.exe);
  for (const auto& n : kSession)
    if (n != "git") h.current(n);
  EXPECT_TRUE(lr::rm_shim_aliases_need_refresh(h.fixed, h.exe, limit));  // git missing
  h.current("git");
  EXPECT_FALSE(lr::rm_shim_aliases_need_refresh(h.fixed, h.exe, limit));
  fs::remove(h.fixed / "gh");
  h.stale("gh");
  EXPECT_TRUE(lr::rm_shim_aliases_need_refresh(h.fixed, h.exe, limit));
  // A differing gh written after the executable belongs to a newer build: no refresh, even with
  // git missing.
  fs::remove(h.fixed / "gh");
  fs::remove(h.fixed / "git");
  Home::write(h.fixed / "gh", "a newer build");
  fs::last_write_time(h.fixed / "gh", limit + std::chrono::hours(1));
  EXPECT_FALSE(lr::rm_shim_aliases_need_refresh(h.fixed, h.exe, limit));
}

TEST(LegacyRmShims, TheStartUpStepRunsOnlyInsideASessionNamingThisExecutableAndFolder) {
  Home h;
  h.stale("gh");
  auto other = h.root / "other" / "dorv";
  Home::write(other, "the current build");
  struct Case {
    const char* what;
    std::map<std::string, std::string> change;
  };
  const std::vector<Case> refused = {
      {"ABI with a trailing space", {{"DORV_SHIM_ABI", "1 "}}},
      {"ABI 2", {{"DORV_SHIM_ABI", "2"}}},
      {"another copy of the program", {{"DORV_EXE", other.string()}}},
      {"another shim folder", {{"DORV_RM_SHIM_DIR", (h.root / "bin").string()}}},
      {"a missing folder", {{"DORV_RM_SHIM_DIR", (h.root / "gone").string()}}},
  };
  for (const auto& c : refused) {
    auto vars = h.session();
    for (const auto& [k, v] : c.change) vars[k] = v;
    auto r = lr::maybe_refresh_legacy_rm_shims(h.home, h.exe, h.env(vars));
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(*r) << c.what;
  }
  for (const char* missing : {"DORV_SHIM_ABI", "DORV_EXE", "DORV_RM_SHIM_DIR"}) {
    auto vars = h.session();
    vars.erase(missing);
    EXPECT_FALSE(*lr::maybe_refresh_legacy_rm_shims(h.home, h.exe, h.env(vars))) << missing;
  }
  // An alias of the program (its stem is not "dorv") never refreshes.
  auto alias = h.root / "bin" / "gh";
  fs::create_hard_link(h.exe, alias);
  EXPECT_FALSE(*lr::maybe_refresh_legacy_rm_shims(h.home, alias, h.env(h.session())));
  EXPECT_EQ(fs::file_size(h.fixed / "gh"), std::string("an older build").size());
  // Without the fixed folder nothing is created.
  Home bare;
  fs::remove_all(bare.fixed);
  EXPECT_FALSE(*lr::maybe_refresh_legacy_rm_shims(bare.home, bare.exe, bare.env(bare.session())));
  EXPECT_FALSE(fs::exists(bare.fixed));
}

TEST(LegacyRmShims, ARefreshLinksEveryAliasAndPrunesForeignOnes) {
  Home h;
  h.stale("gh");
  h.current("rm");
  Home::write(h.fixed / "python", "interpreter alias");
  Home::write(h.fixed / "rm-file", "retired");
  fs::create_directories(h.fixed / "rm-dir");
  fs::create_directories(h.home / ".dorv" / "state" / "shims" / "rm-dir" / "kept");
  auto r = lr::maybe_refresh_legacy_rm_shims(h.home, h.exe, h.env(h.session()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  for (const auto& n : kSession) {
    EXPECT_TRUE(dorv::wendl_activate::alias_is_current(fs::canonical(h.exe), h.fixed / n)) << n;
    EXPECT_EQ(fs::hard_link_count(h.fixed / n), kSession.size() + 1) << n;  // links, no copies
  }
  EXPECT_FALSE(fs::exists(h.fixed / "python"));
  EXPECT_FALSE(fs::exists(h.fixed / "rm-file"));
  EXPECT_FALSE(fs::exists(h.fixed / "rm-dir"));
  EXPECT_TRUE(fs::exists(h.home / ".dorv" / "state" / ".rm-shim.lock"));
  // Nothing left to do the second time.
  EXPECT_FALSE(*lr::maybe_refresh_legacy_rm_shims(h.home, h.exe, h.env(h.session())));
  // A non-empty retired folder stays and is no error.
  Home::write(h.fixed / "rm-dir" / "x", "");
  lr::remove_retired_rm_aliases(h.fixed);
  EXPECT_TRUE(fs::exists(h.fixed / "rm-dir" / "x"));
}

TEST(LegacyRmShims, AnEmptyExecutableIsRefused) {
  Home h;
  Home::write(h.exe, "");
  h.stale("gh", std::chrono::hours(2));
  auto r = lr::refresh_legacy_rm_shims(h.home, h.exe, fs::last_write_time(h.exe));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "packaged shim is empty");
}
