// Hostile files where dorv keeps its settings, through the built binary in a temporary HOME: each
// must end in a clear error or a correct write, never a hang, an abort or a write elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/atomic_file.hpp"
#include "test_support/dorv_cli_run.hpp"
#include "test_support/temp_home.hpp"

using dorv::test::TempHome;
namespace fs = std::filesystem;

namespace {

dorv::test::DorvRun dorv_in(const TempHome& h, const fs::path& cwd, const std::string& args,
                            const std::string& shell_prefix = "", const std::string& env = "") {
  return dorv::test::run_dorv(h, args, {.env = env, .cwd = cwd, .shell_prefix = shell_prefix});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(HostileFiles, FoldersDorvCreatesAre0700WhateverTheUmask) {
  for (const char* args : {"config show", "--set-openrouter-zdr"}) {
    TempHome h;
    auto r = dorv_in(h, h.path(), args, "umask 000 &&");
    ASSERT_EQ(r.code, 0) << args << ": " << r.out;
    EXPECT_EQ(mode_of(h.dorv()), 0700u) << args;
    EXPECT_EQ(mode_of(h.settings()), 0600u) << args;
    // A folder an older release made with the umask's mode is closed by the next writer.
    fs::permissions(h.dorv(), fs::perms(0777));
    r = dorv_in(h, h.path(), args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.out;
    EXPECT_EQ(mode_of(h.dorv()), 0700u) << args;
  }
}

// A repository that commits `.dorv` as a link to another program's folder: `config edit --local`
// (a dry run too, which completes the file) must refuse and leave that program's file alone.
TEST(HostileFiles, ARepositoryLinkOutOfTheRepositoryIsRefusedAndNamed) {
  TempHome h;
  const fs::path repo = h.path() / "repo";
  const fs::path other = h.path() / "other-program";
  fs::create_directories(repo / ".git");
  fs::create_directories(other);
  h.write(other / "settings.json", "{\"theirs\": 1}\n");
  fs::permissions(other / "settings.json", fs::perms(0644));
  fs::create_symlink(other, repo / ".dorv");
  for (const char* args : {"config edit --local --dry-run", "config edit --local"}) {
    auto r = dorv_in(h, repo, args, "", "EDITOR=true");
    EXPECT_EQ(r.code, 1) << args << ": " << r.out;
    EXPECT_TRUE(has(r.out, "refusing to write " + (repo / ".dorv" / "settings.json").string()))
        << r.out;
    EXPECT_TRUE(has(r.out, (repo / ".dorv").string() + " is a symbolic link leading outside"))
        << r.out;
    EXPECT_EQ(TempHome::read(other / "settings.json"), "{\"theirs\": 1}\n");
    EXPECT_EQ(mode_of(other / "settings.json"), 0644u);
  }
  // The settings file itself linked out of the repository is refused the same way.
  fs::remove(repo / ".dorv");
  fs::create_directories(repo / ".dorv");
  fs::create_symlink(other / "settings.json", repo / ".dorv" / "settings.json");
  auto r = dorv_in(h, repo, "config edit --local --dry-run");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "is a symbolic link leading outside")) << r.out;
  EXPECT_EQ(TempHome::read(other / "settings.json"), "{\"theirs\": 1}\n");
  // A link that stays inside the repository is fine.
  fs::remove(repo / ".dorv" / "settings.json");
  h.write(repo / "shared" / "dorv.json", "{}\n");
  fs::create_symlink("../shared/dorv.json", repo / ".dorv" / "settings.json");
  r = dorv_in(h, repo, "config edit --local --dry-run");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(repo / ".dorv" / "settings.json"));
  EXPECT_TRUE(has(TempHome::read(repo / "shared" / "dorv.json"), "hook_health"));
}

// Documents that never end or never open: a link to /dev/zero, a sparse 8 GiB file, a FIFO. Each
// is a clear error naming the file, at once.
TEST(HostileFiles, EndlessHugeAndBlockingSettingsAreClearErrors) {
  struct Case {
    const char* what;
    std::string expect;
  };
  for (const Case& c : {Case{"zero", ": a character device, not a regular file"},
                        Case{"huge", ": larger than 8388608 bytes"},
                        Case{"fifo", ": a FIFO, not a regular file"}}) {
    TempHome h;
    fs::create_directories(h.dorv());
    const std::string what = c.what;
    if (what == "zero") {
      fs::create_symlink("/dev/zero", h.settings());
    } else if (what == "huge") {
      h.write_settings("{}");
      ASSERT_EQ(::truncate(h.settings().c_str(), off_t{8} << 30), 0);
    } else {
      ASSERT_EQ(::mkfifo(h.settings().c_str(), 0600), 0);
    }
    for (const char* args : {"config show", "--set-openrouter-zdr"}) {
      auto r = dorv_in(h, h.path(), args);
      EXPECT_EQ(r.code, 1) << what << " " << args << ": " << r.out;
      EXPECT_TRUE(has(r.out, h.settings().string() + c.expect))
          << what << " " << args << ": " << r.out;
    }
  }
}

// Settings kept in a dotfiles repository: writers change the linked file and keep the link.
TEST(HostileFiles, ALinkedSettingsFileStaysALink) {
  TempHome h;
  fs::create_directories(h.dorv());
  h.write(h.path() / "dotfiles" / "dorv.json", "{}\n");
  fs::create_symlink("../dotfiles/dorv.json", h.settings());
  auto r = dorv_in(h, h.path(), "--set-openrouter-zdr");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(h.settings()));
  EXPECT_TRUE(has(TempHome::read(h.path() / "dotfiles" / "dorv.json"), "\"zdr\": true"))
      << TempHome::read(h.path() / "dotfiles" / "dorv.json");
  r = dorv_in(h, h.path(), "config show");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(h.settings()));
}

// A writer killed between its temporary and the rename leaves the temporary behind; the next
// writer of settings.json removes it.
TEST(HostileFiles, TheNextWriterRemovesAKilledWritersTemporary) {
  TempHome h;
  fs::create_directories(h.dorv());
  h.write_settings("{}\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const fs::path tmp = h.dorv() / common::atomic_file::temp_name(h.settings(), ::getpid(), 42);
    h.write(tmp, std::string(100'000, ' '));
    ::pause();
    ::_exit(0);
  }
  const fs::path stale = h.dorv() / common::atomic_file::temp_name(h.settings(), child, 42);
  for (int i = 0; i < 1000 && !fs::exists(stale); ++i) ::usleep(2000);
  ASSERT_TRUE(fs::exists(stale));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto r = dorv_in(h, h.path(), "--set-openrouter-zdr");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& e : fs::directory_iterator(h.dorv()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}
