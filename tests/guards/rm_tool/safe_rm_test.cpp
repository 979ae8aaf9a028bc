/*
 * Runs the safe remover in-process against a temporary home and checks what it trashes, refuses,
 * logs and prints. Fixture supplies an environment whose callbacks collect output and answer the
 * approval question, and helpers that list the trash and parse the audit log. Later tests place
 * the checkout on a second file system, where the remover must copy instead of rename, or kill the
 * remover in a child process. After a kill, each file must still exist whole, either at its old
 * place or in the trash.
 */
#include "guards/rm_tool/safe_rm.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "guards/rm_grants.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv;
using rm_tool::SafeRmEnvironment;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step.
  std::ofstream(p, std::ios::binary) << text;
}

// A home with a checkout in it, a state folder, and the trash under the home.
struct Fixture {
  test::TempDir tmp{"dorv-saferm"};
  // Members are initialised in this order and each path builds on an earlier one, so they must not
  // be reordered. The canonical base lets the expected paths match the resolved ones in messages
  // and receipts.
  fs::path base = fs::canonical(tmp.path());
  fs::path home = base / "home";
  fs::path repo = home / "work" / "repo";
  fs::path outside = base / "outside";
  fs::path state = home / ".dorv" / "state";
  fs::path trash = home / ".dorv" / "trash";
  std::string out, err;
  settings_change::Decision decision = settings_change::Decision::unavailable;
  // Counts how often the approval callback ran, which shows whether a request got as far as the
  // window.
  int approvals = 0;

  Fixture() {
    fs::create_directories(repo / ".git");
    fs::create_directories(outside);
  }

  // The callbacks capture this fixture, so the environment must not outlive it. The checkout is
  // both the only configured root and the working directory, which lets tests use short relative
  // operands.
  SafeRmEnvironment env(std::optional<std::string> session = "sess-1") {
    SafeRmEnvironment e;
    e.roots.roots_text = repo.string();
    e.roots.cwd = repo;
    e.roots.home = home;
    e.roots.session_id = std::move(session);
    e.roots.state_dir = state;
    e.trash_root = trash;
    e.approve = [this](const settings_change::ApprovalView&) {
      ++approvals;
      return decision;
    };
    e.out = [this](std::string_view s) { out += s; };
    e.err = [this](std::string_view s) { err += s; };
    return e;
  }

  // Clears the output first, so checks see only the latest call. Tests that call run_safe_remover
  // directly skip this, and their output adds up.
  int run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return rm_tool::run_safe_remover(args, env());
  }

  // Every item in the trash, by its name, with the folder it lies in.
  std::vector<fs::path> trashed() const {
    std::vector<fs::path> items;
    if (!fs::exists(trash)) return items;
    // Each removed item lies in a folder of its own under the trash, next to the remover's
    // bookkeeping files. Names with the bookkeeping prefix are left out, so a user's item with
    // such a name would not be listed either.
    for (const auto& unique : fs::directory_iterator(trash))
      for (const auto& e : fs::directory_iterator(unique.path()))
        if (e.path().filename().string().rfind(".dorv-trash-", 0) != 0) items.push_back(e.path());
    return items;
  }

  // Gives an empty list when no log exists yet; a line that is not valid JSON throws and fails the
  // test.
  std::vector<nlohmann::json> audit() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(state / "logs" / "rm-audit.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

}  // namespace

TEST(SafeRm, FilesTreesAndLinksGoToTheTrashWithReceipts) {
  Fixture f;
  write(f.repo / "a.txt", "alpha");
  write(f.repo / "build" / "x" / "y.o", "obj");
  write(f.outside / "keep.txt", "precious");
  fs::create_symlink(f.outside, f.repo / "link-out");
  fs::create_symlink(f.outside / "keep.txt", f.repo / "file-link");

  // The `-r` comes after the first operand, so options and operands may be mixed.
  EXPECT_EQ(f.run({"a.txt", "-r", "build", "link-out", "file-link"}), 0) << f.err;
  // A plain exists follows links and would also report a leftover dangling link as gone;
  // symlink_status does not.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.repo / "a.txt")));
  EXPECT_FALSE(fs::exists(f.repo / "build"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.repo / "link-out")));
  // The links went, never what they point to.
  EXPECT_EQ(read(f.outside / "keep.txt"), "precious");

  auto items = f.trashed();
  ASSERT_EQ(items.size(), 4u);
  std::set<std::string> names;
  for (const auto& item : items) {
    names.insert(item.filename().string());
    auto receipt = rm_tool::read_trash_receipt(item.parent_path());
    ASSERT_TRUE(receipt) << item;
    EXPECT_EQ(receipt->dest, item.string());
    EXPECT_EQ(fs::path(receipt->source).filename(), item.filename());
    EXPECT_EQ(receipt->session_id, "sess-1");
    // The checkout and the trash share the temporary folder's file system, so a rename was enough
    // and nothing was copied.
    EXPECT_FALSE(receipt->copied);
    EXPECT_TRUE(fs::exists(item.parent_path() / rm_tool::kOwnerMarkerFileName));
    if (item.filename() == "a.txt") {
      EXPECT_EQ(read(item), "alpha");
    }
    if (item.filename() == "build") {
      EXPECT_EQ(read(item / "x" / "y.o"), "obj");
    }
    if (item.filename() == "link-out") {
      EXPECT_TRUE(fs::is_symlink(item));
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "build", "link-out", "file-link"}));
  EXPECT_NE(f.out.find("trashed " + (f.repo / "a.txt").string() + " -> "), std::string::npos);

  auto audit = f.audit();
  // One run writes one audit line, with all four operands in it.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["tool"], "safe-rm");
  EXPECT_EQ(audit[0]["trashed"].size(), 4u);
  EXPECT_EQ(audit[0]["exit_code"], 0);
}

TEST(SafeRm, ReadOnlyTreeIsTrashedWhole) {
  Fixture f;
  write(f.repo / "ro" / "sub" / "f.txt", "data");
  fs::permissions(f.repo / "ro" / "sub" / "f.txt", fs::perms::owner_read);
  fs::permissions(f.repo / "ro" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  // Moving a folder to a new parent changes its `..` entry, so an ordinary user needs write
  // permission on the folder itself. The remover has to deal with that and still keep the tree
  // whole.
  fs::permissions(f.repo / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(f.run({"-rf", "ro"}), 0) << f.err;
  auto items = f.trashed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(read(items[0] / "sub" / "f.txt"), "data");
  EXPECT_FALSE(fs::exists(f.repo / "ro"));
}

TEST(SafeRm, RefusalsAndErrorsKeepEverything) {
  Fixture f;
  write(f.repo / "dir" / "f", "x");
  write(f.repo / "src" / ".git" / "HEAD", "ref");
  write(f.outside / "o.txt", "o");
  // The operand `via-link/o.txt` looks as if it were inside the checkout, but resolves to a file
  // outside it.
  fs::create_symlink(f.outside, f.repo / "via-link");
  write(f.trash / "old" / "t.txt", "t");
  write(f.home / "Documents" / "d.txt", "d");
  // Exit code 1 stands for an operand that was refused or failed, 2 for a wrong command line. A
  // row with empty text checks the code alone, as for `-f` with a missing file, which succeeds.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{"dir"}, 1, "safe-rm: cannot remove 'dir': Is a directory"},
      {{"-d", "dir"}, 1, "safe-rm: cannot remove 'dir': Directory not empty"},
      {{"missing"}, 1, "safe-rm: cannot remove 'missing': No such file or directory"},
      {{"-f", "missing"}, 0, ""},
      {{"-r", "."}, 1, "refusing to remove '.' or '..' directory: skipping '.'"},
      {{"-r", f.repo.string()}, 1, "is one of this session's allowed roots"},
      {{"-r", f.repo.parent_path().string()}, 1, "directly in your home directory"},
      {{(f.outside / "o.txt").string()}, 1, "is outside this session's allowed locations"},
      {{"via-link/o.txt"}, 1, "is outside this session's allowed locations"},
      {{"-r", "src/.git"}, 1, "is git metadata"},
      {{"src/.git/HEAD"}, 1, "is git metadata"},
      {{"-r", (f.trash / "old").string()}, 1, "is dorv's own state, trash or settings"},
      {{"-r", (f.home / "Documents").string()}, 1, "directly in your home directory"},
      {{"-r", f.home.string()}, 1, "is your home directory or one of its ancestors"},
      {{"-r", "/"}, 1, "is a filesystem root"},
      {{"-r", "/usr"}, 1, "is a top-level folder"},
      {{"-x", "dir"}, 2, "safe-rm: invalid option -- 'x'"},
      {{"--no-preserve-root", "-rf", "dir"}, 2, "--no-preserve-root is refused"},
      {{}, 2, "safe-rm: missing operand"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.run(c.args), c.code) << c.text;
    if (!c.text.empty()) {
      EXPECT_NE(f.err.find(c.text), std::string::npos) << f.err;
    }
  }
  EXPECT_TRUE(fs::exists(f.repo / "dir" / "f"));
  EXPECT_TRUE(fs::exists(f.repo / "src" / ".git" / "HEAD"));
  EXPECT_TRUE(fs::exists(f.outside / "o.txt"));
  EXPECT_TRUE(fs::exists(f.home / "Documents" / "d.txt"));
  // The one item is `old/t.txt`, written above before any run.
  EXPECT_EQ(f.trashed().size(), 1u);  // only the folder that was already there
  auto audit = f.audit();
  ASSERT_FALSE(audit.empty());
  bool saw_refusal = false;
  // The log names a refused operand by its path, so refusals can be traced as well as removals.
  for (const auto& line : audit)
    for (const auto& r : line["refused"])
      saw_refusal |= r["path"] == (f.outside / "o.txt").string();
  EXPECT_TRUE(saw_refusal);
}

TEST(SafeRm, DashDashAndCombinedFlags) {
  Fixture f;
  write(f.repo / "-odd", "1");
  write(f.repo / "t" / "a", "2");
  // Without `--` the name `-odd` would be read as a group of options.
  EXPECT_EQ(f.run({"-fr", "--", "-odd", "t"}), 0) << f.err;
  EXPECT_EQ(f.trashed().size(), 2u);
  EXPECT_EQ(f.run({"--help"}), 0);
  EXPECT_NE(f.out.find("usage: safe-rm"), std::string::npos);
}

TEST(SafeRm, ParentsFlagTrashesEmptiedFoldersInsideTheRoot) {
  Fixture f;
  fs::create_directories(f.repo / "a" / "b" / "c");
  // With `-p` the emptied parents follow: after `c` go `b` and `a`, and the climb ends at the
  // checkout, which is an allowed root and stays.
  EXPECT_EQ(f.run({"-d", "-p", "a/b/c"}), 0) << f.err;
  EXPECT_FALSE(fs::exists(f.repo / "a"));
  EXPECT_TRUE(fs::exists(f.repo));
}

TEST(SafeRm, TempFolderIsARootUnlessItHoldsTheHome) {
  Fixture f;
  fs::path scratch = f.base / "scratch";
  write(scratch / "tmp.bin", "t");
  auto e = f.env();
  e.roots.temp_dir = scratch;
  EXPECT_EQ(rm_tool::run_safe_remover({(scratch / "tmp.bin").string()}, e), 0) << f.err;
  write(f.base / "x.bin", "x");
  // The same kind of file is now refused, since accepting this folder as a root would open the
  // whole home to deletion.
  e.roots.temp_dir = f.base;  // holds the home: never a root
  EXPECT_EQ(rm_tool::run_safe_remover({(f.base / "x.bin").string()}, e), 1);
  EXPECT_TRUE(fs::exists(f.base / "x.bin"));
}

TEST(SafeRm, ExtraRootsFromSettingsAreCheckedAgain) {
  Fixture f;
  fs::path extra = f.base / "extra";
  write(extra / "e.txt", "e");
  // One usable entry and one that names the home. The bad entry is reported and ignored, and does
  // not spoil the good one, so the run still succeeds.
  write(f.home / ".dorv" / "settings.json",
        nlohmann::json{{"safe_rm",
                        {{"extra_roots",
                          {{{"path", extra.string()}, {"reason", "scratch builds"}},
                           {{"path", f.home.string()}, {"reason", "everything"}}}}}}}
            .dump());
  EXPECT_EQ(f.run({(extra / "e.txt").string()}), 0) << f.err;
  EXPECT_NE(f.err.find("is your home directory or one of its ancestors"), std::string::npos);
}

TEST(SafeRm, GrantRootIsRecordedOnlyAfterDesktopApproval) {
  Fixture f;
  fs::path sibling = f.repo.parent_path() / "sibling";
  fs::create_directories(sibling / ".git");
  write(sibling / "junk.txt", "j");
  // Uses the session id that env() sets by default; another id would point to another file.
  auto grant_file = rm_grants::grant_file_path(f.state, "sess-1");
  std::vector<std::string> grant = {"--grant-root", sibling.string(), "--reason", "old build"};

  f.decision = settings_change::Decision::unavailable;
  // The three answers have three exit codes: 1 when no window is available, 3 when the user
  // declines, 0 when the grant is approved.
  EXPECT_EQ(f.run(grant), 1);
  EXPECT_NE(f.err.find("need a native desktop window"), std::string::npos) << f.err;
  EXPECT_FALSE(fs::exists(grant_file));

  f.decision = settings_change::Decision::declined;
  EXPECT_EQ(f.run(grant), 3);
  EXPECT_EQ(f.out, "cancelled; no grant recorded\n");
  EXPECT_FALSE(fs::exists(grant_file));
  // Declining changes nothing: the sibling is still outside the allowed locations.
  EXPECT_EQ(f.run({(sibling / "junk.txt").string()}), 1);

  f.decision = settings_change::Decision::approved;
  EXPECT_EQ(f.run(grant), 0) << f.err;
  EXPECT_TRUE(fs::exists(grant_file));
  EXPECT_NE(f.out.find("\"reason\":\"old build\""), std::string::npos);
  EXPECT_EQ(f.approvals, 3);
  // Now the sibling is an allowed root for this session.
  EXPECT_EQ(f.run({(sibling / "junk.txt").string()}), 0) << f.err;

  // A refused grant never reaches the window.
  EXPECT_EQ(f.run({"--grant-root", f.outside.string(), "--reason", "x"}), 1);
  EXPECT_NE(f.err.find("grant requires a sibling Git checkout"), std::string::npos);
  EXPECT_EQ(f.approvals, 3);
  auto audit = f.audit();
  std::vector<std::string> outcomes;
  // Plain removals are logged in the same file but have no `grant` key, so they are passed over.
  for (const auto& line : audit)
    if (line.contains("grant")) outcomes.push_back(line["grant"]);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"no desktop", "declined", "recorded", "invalid"}));
}

TEST(SafeRm, MarkerNeverReplacesAnItemOfTheSameName) {
  Fixture f;
  // The user's file has the very name the remover gives its own marker, and both would land in the
  // same trash folder.
  write(f.repo / rm_tool::kOwnerMarkerFileName, "user data");
  EXPECT_EQ(f.run({rm_tool::kOwnerMarkerFileName}), 0) << f.err;
  bool found = false;
  // Walks the trash directly because trashed() hides names with the bookkeeping prefix.
  for (const auto& unique : fs::directory_iterator(f.trash)) {
    auto p = unique.path() / rm_tool::kOwnerMarkerFileName;
    if (fs::exists(p)) {
      EXPECT_EQ(read(p), "user data");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

namespace {
// A tmpfs of its own for the checkout, so the trash lies on another file system.
struct TmpfsRepo {
  fs::path mount;
  bool ok = false;
  explicit TmpfsRepo(const fs::path& at) : mount(at) {
    fs::create_directories(at);
    // Mounting needs root; otherwise `ok` stays false and the tests that use this skip themselves.
    ok = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~TmpfsRepo() {
    // A detaching unmount works even if something still uses the mount.
    if (ok) ::umount2(mount.c_str(), MNT_DETACH);
  }
};
}  // namespace

TEST(SafeRm, AcrossFileSystemsTheTreeIsCopiedWholeThenRemoved) {
  Fixture f;
  // Declared after the fixture and so destroyed before it: the mount must be gone when the
  // fixture's temporary folder is deleted.
  TmpfsRepo fsys(f.base / "mnt");
  if (!fsys.ok) GTEST_SKIP() << "needs root to mount a tmpfs for the second file system";
  fs::path repo = fsys.mount / "repo";
  fs::create_directories(repo / ".git");
  write(repo / "tree" / "a.txt", "A");
  write(repo / "tree" / "deep" / "b.bin", std::string(300000, 'b'));
  fs::create_symlink("a.txt", repo / "tree" / "rel-link");
  // The copy must be written first and made read-only afterwards, and the mode is compared further
  // down.
  fs::permissions(repo / "tree" / "deep" / "b.bin", fs::perms::owner_read);
  auto e = f.env();
  e.roots.roots_text = repo.string();
  e.roots.cwd = repo;
  EXPECT_EQ(rm_tool::run_safe_remover({"-r", "tree"}, e), 0) << f.err;
  EXPECT_FALSE(fs::exists(repo / "tree"));
  auto items = f.trashed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(read(items[0] / "a.txt"), "A");
  EXPECT_EQ(read(items[0] / "deep" / "b.bin"), std::string(300000, 'b'));
  // The link text is kept as it was, relative and not resolved.
  EXPECT_EQ(fs::read_symlink(items[0] / "rel-link"), "a.txt");
  EXPECT_EQ(fs::status(items[0] / "deep" / "b.bin").permissions() & fs::perms::all,
            fs::perms::owner_read);
  auto receipt = rm_tool::read_trash_receipt(items[0].parent_path());
  ASSERT_TRUE(receipt);
  // The receipt records that the item arrived by copy, which a rename across file systems could
  // not have done.
  EXPECT_TRUE(receipt->copied);
}

namespace {
// Runs the remover in a child and kills it with SIGKILL after `delay`.
void kill_midway(Fixture& f, const SafeRmEnvironment& e, const std::vector<std::string>& args,
                 std::chrono::milliseconds delay) {
  // The child works on a copy of the fixture's memory but on the same files. It ends through
  // _exit, so its copy of the fixture does not delete the temporary folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto quiet = e;
    quiet.out = [](std::string_view) {};
    quiet.err = [](std::string_view) {};
    ::_exit(rm_tool::run_safe_remover(args, quiet));
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  // Waiting for the child makes sure it has ended before the files are examined.
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)f;
}

// Every original file is either in place with its content, or whole in the trash.
void expect_nothing_lost(const Fixture& f, const fs::path& root, int count,
                         const std::string& label = "moved") {
  // Maps file names to their place in the trash. Each name holds its index and is unique, so the
  // folder layout does not matter.
  std::map<std::string, fs::path> in_trash;
  if (fs::exists(f.trash))
    for (const auto& e : fs::recursive_directory_iterator(f.trash))
      if (e.is_regular_file()) in_trash[e.path().filename().string()] = e.path();
  int moved = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    // Must be built exactly as the tests write it, since a truncated file is found by comparing
    // the whole text.
    std::string content = "content of " + std::to_string(i) + std::string(2000, 'z');
    fs::path here = root / name;
    // A file still in place counts as kept even if the trash also has a copy, as can happen
    // between copying a tree and removing its source.
    if (fs::exists(here)) {
      EXPECT_EQ(read(here), content) << name;
      continue;
    }
    auto it = in_trash.find(name);
    ASSERT_NE(it, in_trash.end()) << name << " is neither in place nor in the trash";
    EXPECT_EQ(read(it->second), content) << name;
    // How many files moved depends on timing, so the number is only recorded and not checked.
    ++moved;
  }
  ::testing::Test::RecordProperty(label, moved);
}
}  // namespace

TEST(SafeRm, KillNineMidwayLosesNothing) {
  Fixture f;
  constexpr int kFiles = 3000;
  std::vector<std::string> args;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    write(f.repo / "many" / name, "content of " + std::to_string(i) + std::string(2000, 'z'));
    // Each file is an operand of its own, so the kill can fall between two moves and leave some
    // files moved and some not.
    args.push_back("many/" + name);
  }
  kill_midway(f, f.env(), args, std::chrono::milliseconds(150));
  expect_nothing_lost(f, f.repo / "many", kFiles);
}

TEST(SafeRm, KillNineMidCopyAcrossFileSystemsLosesNothing) {
  // Early, middle and late: during the copy, and during the removal of the copied source.
  for (int delay_ms : {60, 400, 900}) {
    // Each delay gets a new fixture and mount, so one killed run leaves nothing behind for the
    // next.
    Fixture f;
    TmpfsRepo fsys(f.base / "mnt");
    if (!fsys.ok) GTEST_SKIP() << "needs root to mount a tmpfs for the second file system";
    fs::path repo = fsys.mount / "repo";
    fs::create_directories(repo / ".git");
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i)
      write(repo / "big" / ("f" + std::to_string(i) + ".txt"),
            "content of " + std::to_string(i) + std::string(2000, 'z'));
    auto e = f.env();
    e.roots.roots_text = repo.string();
    e.roots.cwd = repo;
    // The tree is a single operand here, so the kill interrupts one large copy or its cleanup.
    kill_midway(f, e, {"-r", "big"}, std::chrono::milliseconds(delay_ms));
    expect_nothing_lost(f, repo / "big", kFiles, "moved_after_" + std::to_string(delay_ms) + "ms");
  }
}

TEST(SafeRm, RootsThatWouldOpenTheHomeOrTheDiskAreIgnored) {
  Fixture f;
  write(f.home / ".cache" / "c.bin", "c");
  auto e = f.env();
  // Both entries are too wide to be roots: one is the whole disk, the other the home itself. With
  // both ignored no root is left, which the refusal reports as `(none)`.
  e.roots.roots_text = "/:" + f.home.string();
  EXPECT_EQ(rm_tool::run_safe_remover({(f.home / ".cache" / "c.bin").string()}, e), 1);
  EXPECT_NE(f.err.find("DORV_RM_ROOTS entry / ignored"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("is outside this session's allowed locations (none)"), std::string::npos);
  EXPECT_TRUE(fs::exists(f.home / ".cache" / "c.bin"));
}
