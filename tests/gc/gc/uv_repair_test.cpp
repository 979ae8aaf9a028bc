// The managed uv cache's wheel-entry scan, cap and daily sweep against real folders and a fake
// `uv` program.
#include "gc/gc/cli/uv_repair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "gc/gc/cli/uv_cache.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::cli {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An unpacked wheel in archive-v0: one .dist-info with a RECORD of `listed`, of which `present`
// exist.
fs::path unpacked(const fs::path& root, const std::string& name,
                  const std::vector<std::string>& listed, const std::vector<std::string>& present,
                  bool record = true) {
  const fs::path dir = root / "archive-v0" / name;
  fs::create_directories(dir / "pkg-1.0.dist-info");
  std::string text;
  // Names go into RECORD as given, so a caller that lists a path with a comma has to quote it
  // itself.
  for (const auto& l : listed) text += l + ",sha256=x,1\n";
  // Without `record` the .dist-info folder exists but is empty, which is a different fault from
  // having no such folder.
  if (record) write(dir / "pkg-1.0.dist-info" / "RECORD", text);
  for (const auto& p : present) write(dir / p, "x");
  return dir;
}

// A link in the wheel tree with its pointer file(s).
void entry(const fs::path& link, const fs::path& target, std::vector<std::string> pointers) {
  // The target text is stored in the link unchanged, so a relative target resolves from the link's
  // own folder.
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  // The extension is added to the link's full name: a link `good` gets `good.http`.
  for (const auto& ext : pointers) write(fs::path(link.string() + "." + ext), "p");
}

// Builds one complete wheel and three broken in different ways, plus links that must not be picked
// up at all. The candidates are then checked one at a time, and the whole repair is run dry and
// for real over the same tree.
TEST(UvRepair, FindsTheCorruptEntriesAndLeavesTheCacheAsItWas) {
  test::TempDir dir("uv-repair");
  const fs::path root = dir.path() / "uv";
  EXPECT_EQ(repair_uv_wheel_entries(root, false).corrupt, 0u);  // no archive-v0: zeros

  const fs::path good = unpacked(root, "good", {"pkg/__init__.py", "\"pkg/a,b.py\""},
                                 {"pkg/__init__.py", "pkg/a,b.py"});
  // RECORD names two absent files, but the climbing path is skipped, so only pkg/__init__.py can
  // be reported.
  const fs::path lost_file = unpacked(root, "lost", {"pkg/__init__.py", "../outside"}, {});
  const fs::path no_record = unpacked(root, "norecord", {}, {}, false);
  const fs::path no_info = root / "archive-v0" / "noinfo";
  fs::create_directories(no_info / "pkg");
  fs::create_directories(root / "archive-v0" / "deep" / "inner");

  const fs::path tree = root / "wheels-v5" / "pypi" / "pkg";
  entry(tree / "good", good, {"http"});
  // From wheels-v5/pypi/pkg three steps up lead to the cache root, and from there into archive-v0.
  entry(tree / "lost", "../../../archive-v0/lost", {"rev"});  // relative to the link's folder
  entry(tree / "norecord", no_record, {"http", "rev"});
  entry(tree / "noinfo", no_info, {"http"});
  entry(tree / "nopointer", lost_file, {});                                // not a candidate
  entry(tree / "deep", root / "archive-v0" / "deep" / "inner", {"http"});  // two levels down
  // A wheel tree that is itself a link is not walked.
  fs::create_directories(dir.path() / "elsewhere");
  entry(dir.path() / "elsewhere" / "x", lost_file, {"http"});
  fs::create_symlink(dir.path() / "elsewhere", root / "wheels-v9");

  auto candidates = collect_wheel_entry_candidates(root);
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(c.link.filename().string());
  // Folder listing order is not fixed, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good", "lost", "noinfo", "norecord"}));
  for (const auto& c : candidates) {
    if (c.link.filename() == "norecord") {
      ASSERT_EQ(c.pointer_files.size(), 2u);
      // With both pointer files present, the .http one comes first.
      EXPECT_EQ(c.pointer_files[0].extension(), ".http");
    }
    if (c.link.filename() == "lost") {
      // The relative link text must come out as the real absolute folder, so the expected side is
      // made canonical too.
      EXPECT_EQ(c.target_dir, fs::canonical(lost_file));
    }
  }

  std::vector<std::string> reasons;
  for (const auto& c : candidates)
    if (auto bad = check_wheel_entry(c)) reasons.push_back(bad->reason);
  std::sort(reasons.begin(), reasons.end());
  // Four candidates give three reasons, because the complete wheel yields none.
  EXPECT_EQ(reasons, (std::vector<std::string>{"missing .dist-info directory",
                                               "missing pkg-1.0.dist-info/RECORD",
                                               "missing pkg/__init__.py"}));

  auto dry = repair_uv_wheel_entries(root, true);
  EXPECT_EQ(dry.corrupt, 3u);
  // In a dry run `invalidated` counts the entries that would be invalidated; no lock file is
  // created for it.
  EXPECT_EQ(dry.invalidated, 3u);
  EXPECT_EQ(dry.skipped, 0u);
  EXPECT_FALSE(fs::exists(root / ".lock"));
  auto real = repair_uv_wheel_entries(root, false);
  EXPECT_EQ(real.corrupt, 3u);
  EXPECT_EQ(real.invalidated, 0u);
  // The real run finds the same three entries but counts each as skipped. Links and archive
  // folders stay, and the lock file is the trace it leaves in the root.
  EXPECT_EQ(real.skipped, 3u);
  EXPECT_TRUE(fs::exists(root / ".lock"));
  // Tests the link itself; `exists` would follow it and report on the archive folder instead.
  EXPECT_TRUE(fs::is_symlink(tree / "lost"));
  EXPECT_TRUE(fs::exists(no_info / "pkg"));
}

// A temp home whose cache holds 100 bytes, with a shell script run in place of uv. The script
// writes its arguments to `args`, so that file's absence proves uv was not started, and
// `exit_with` sets the status it returns.
struct FakeUv {
  test::TempDir dir{"uv-cap"};
  test::ScopedEnv state{"DORV_DAEMON_STATE_DIR", (dir.path() / "state").string()};
  fs::path root = uv_cache_dir(dir.path());
  fs::path program = dir.path() / "fake-uv";
  fs::path args = dir.path() / "args";
  FakeUv() {
    // At 100 bytes, a cap of 100 is not exceeded and a cap of 99 is.
    write(root / "blob", std::string(100, 'x'));
    exit_with(0);
  }
  void exit_with(int code) {
    write(program,
          "#!/bin/sh\necho \"$@\" > '" + args.string() + "'\nexit " + std::to_string(code) + "\n");
    // A file made through an ofstream is not executable, so the script could not be started
    // without this.
    fs::permissions(program, fs::perms::owner_all);
  }
  UvCapOutcome cap(std::uint64_t bytes, bool uv_running = false, bool symlink = false) {
    return enforce_uv_cache_cap_at(root, root.parent_path(), bytes, uv_running, symlink,
                                   program.string());
  }
};

TEST(UvCacheCap, CleansOnlyOverTheCapAndWhenNothingForbidsIt) {
  FakeUv f;
  using K = UvCapOutcome::Kind;
  struct Case {
    std::uint64_t cap;
    bool uv_running, symlink;
    K kind;
    std::string text;
  };
  // The first two rows stop on the cap itself. The last two use a cap of 99, which the cache
  // exceeds, so only the flag set in each row holds the clean back.
  for (const auto& c : std::vector<Case>{{0, false, false, K::Skipped, "cap disabled"},
                                         {100, false, false, K::Skipped, "under cap"},
                                         {99, true, false, K::Skipped, "a uv process is running"},
                                         {99, false, true, K::Skipped, "UV_LINK_MODE=symlink"}}) {
    auto out = f.cap(c.cap, c.uv_running, c.symlink);
    EXPECT_EQ(out.kind, c.kind) << c.text;
    EXPECT_EQ(out.text, c.text);
  }
  EXPECT_FALSE(fs::exists(f.args));  // uv never ran

  auto cleaned = f.cap(99);
  EXPECT_EQ(cleaned.kind, K::Cleaned);
  EXPECT_EQ(cleaned.bytes, 100u);
  std::ifstream in(f.args);
  std::string argv;
  std::getline(in, argv);
  // The script's echo joins its arguments with single spaces, so one line holds the whole call.
  EXPECT_EQ(argv, "cache clean --cache-dir " + f.root.string());
  std::ifstream audit(f.dir.path() / "state" / "gc-audit.jsonl");
  std::string audit_line;
  std::getline(audit, audit_line);
  EXPECT_NE(audit_line.find("\"site\":\"gc.uv-cache-cap\""), std::string::npos) << audit_line;

  // The script deletes nothing, so the 100-byte blob is still over the cap and uv is run again,
  // this time failing.
  f.exit_with(2);
  auto failed = f.cap(99);
  EXPECT_EQ(failed.kind, K::Failed);
  EXPECT_EQ(failed.text, "`uv cache clean` exited with 2");

  // A root that is not the managed folder's real self is never cleaned.
  const fs::path other = f.dir.path() / "cache" / "notuv";
  // The folder is empty and thus under the cap of 1, yet the answer is about its name: the root is
  // judged before its size matters.
  fs::create_directories(other);
  EXPECT_EQ(
      enforce_uv_cache_cap_at(other, other.parent_path(), 1, false, false, f.program.string()).text,
      "root is not named uv");
}

TEST(UvCacheSweep, RunsOnceADayAndWritesItsStamp) {
  test::TempDir home("uv-sweep");
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (home.path() / "state").string());
  // HOME points into the temp folder too, so nothing looked up through it reaches the real home.
  test::ScopedEnv no_cap_home("HOME", home.path().string());
  const fs::path stamp = home.path() / ".dorv" / "state" / "uv-cache-sweep.last";
  const fs::path envs = uv_cache_dir(home.path()) / "environments-v2";
  const std::int64_t now = 1'800'000'000;
  // Goes through the system clock because the file clock need not count from the Unix epoch.
  const auto at = [](std::int64_t unix) {
    return fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::seconds(unix)));
  };
  fs::create_directories(envs / "stale");
  // One second past the limit for the folder that must go; the fresh one sits exactly on the limit
  // and stays.
  fs::last_write_time(envs / "stale", at(now - kUvEnvStaleSecs - 1));
  fs::create_directories(envs / "fresh");
  fs::last_write_time(envs / "fresh", at(now - kUvEnvStaleSecs));

  std::vector<std::string> notes;
  const auto note = [&](std::string_view l) { notes.emplace_back(l); };
  // A recent stamp, and one in the future, are not due.
  for (const std::string& text : {std::to_string(now - 86399) + "\n", std::to_string(now + 5)}) {
    write(stamp, text);
    EXPECT_EQ(run_uv_cache_sweep(home.path(), stamp, now, note).kind, UvSweepOutcome::Kind::NotDue);
  }
  EXPECT_TRUE(fs::exists(envs / "stale"));
  write(stamp, "-5");  // unparsable: due
  auto ran = run_uv_cache_sweep(home.path(), stamp, now, note);
  ASSERT_EQ(ran.kind, UvSweepOutcome::Kind::Ran) << ran.error;
  EXPECT_EQ(ran.purged.removed, 1u);
  EXPECT_FALSE(fs::exists(envs / "stale"));
  EXPECT_TRUE(fs::exists(envs / "fresh"));
  // The run replaces the unreadable stamp with its own time, without a newline.
  EXPECT_EQ(test::slurp(stamp), std::to_string(now));
  ASSERT_FALSE(notes.empty());
  // Only the last note is compared, so the sweep may report other things before its summary.
  EXPECT_EQ(notes.back(), "uv-cache sweep: removed 1 stale env, 0 locked-skipped");
  // Measured from the stamp just written: not due after 86399 seconds, due after 86400. The first
  // call must leave the stamp alone, or the second would not be due.
  EXPECT_EQ(run_uv_cache_sweep(home.path(), stamp, now + 86399, note).kind,
            UvSweepOutcome::Kind::NotDue);
  EXPECT_EQ(run_uv_cache_sweep(home.path(), stamp, now + 86400, note).kind,
            UvSweepOutcome::Kind::Ran);
}

}  // namespace
}  // namespace dorv::gc::cli
