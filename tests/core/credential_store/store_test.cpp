// The credential store over the owner-only file road (no vault reachable) and over a real
// Secret Service (a private D-Bus session with gnome-keyring, when the machine has them).
#include "core/credential_store/store.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/credential_store/vault.hpp"
#include "test_support/temp_home.hpp"

namespace fs = std::filesystem;
namespace cs = dorv::credential_store;
using dorv::test::ScopedEnv;
using dorv::test::TempHome;
using K = cs::Error::Kind;

namespace {

// No session bus: the vault is absent and every secret goes to the file road.
struct NoVault {
  // Both variables have to go, because a session bus can also be found through its socket in the
  // runtime directory.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

// Sets the mode with chmod after writing, since the mode of a newly created file depends on the
// umask. It replaces the content of an existing file and creates missing parent folders.
void put(const fs::path& p, const std::string& text, unsigned mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Uses lstat, so a link reports its own mode and not that of its target. If the call fails the
// zeroed struct gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// Both parts are cleaned separately and then joined with "--". In the last case the accented
// letter and the slash become one underscore each, giving d__x, and "../a" becomes ___a.
TEST(CredentialStoreNames, FileNameReplacesEveryNonAlphanumericCharacter) {
  EXPECT_EQ(cs::fallback_file_name("dorv.deepseek", "api-key-v1"),
            "dorv_deepseek--api_key_v1.secret");
  EXPECT_EQ(cs::fallback_file_name("dorv.kimi", "oauth-device-v1"),
            "dorv_kimi--oauth_device_v1.secret");
  // One "_" per character, a two-byte one too; a "/" never makes a path.
  EXPECT_EQ(cs::fallback_file_name("d\xC3\xA9/x", "../a"), "d__x--___a.secret");
}

TEST(CredentialStoreNames, FallbackLivesUnderTheHomeAndIsAbsentWithoutOne) {
  TempHome home;
  auto store = cs::open("dorv.deepseek", "api-key-v1", "DEEPSEEK_API_KEY");
  ASSERT_TRUE(store.fallback_path());
  EXPECT_EQ(*store.fallback_path(),
            home.path() / ".dorv/credentials/dorv_deepseek--api_key_v1.secret");
  EXPECT_EQ(store.env_variable(), std::optional<std::string>("DEEPSEEK_API_KEY"));
  // This is the starting value, before any read or write has taken place.
  EXPECT_EQ(store.last_source(), cs::Source::NativeVault);
  EXPECT_EQ(cs::source_display(cs::Source::File),
            "owner-only credential file (~/.dorv/credentials)");
  EXPECT_EQ(cs::source_json(cs::Source::NativeVault), "native_vault");
}

TEST(CredentialStoreFile, WriteCreatesAnOwnerOnlyFileAndReadTrimsIt) {
  NoVault nv;
  TempHome home;
  auto store = cs::open("dorv.deepseek", "api-key-v1");
  // The trailing newline is there on purpose: the read below must return the key without it.
  ASSERT_TRUE(cs::write(store, "sk-secret-value-0123456789\n"));
  EXPECT_EQ(store.last_source(), cs::Source::File);
  const fs::path file = *store.fallback_path();
  EXPECT_EQ(mode_of(file), 0600u);
  // The folder that the write created is closed to other users as well, not just the file.
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // A second store object makes sure the value comes from disk and not from the state of the
  // first.
  auto fresh = cs::open("dorv.deepseek", "api-key-v1");
  auto got = cs::read(fresh);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("sk-secret-value-0123456789"));
  EXPECT_EQ(fresh.last_source(), cs::Source::File);

  ASSERT_TRUE(cs::remove(fresh));
  EXPECT_FALSE(fs::exists(file));
  // Deleting what exists nowhere succeeds.
  EXPECT_TRUE(cs::remove(fresh));
}

TEST(CredentialStoreFile, BlankFileFallsThroughToTheEnvironment) {
  NoVault nv;
  TempHome home;
  // The padding shows that a value from the environment is trimmed too.
  ScopedEnv var("DORV_TEST_CRED_VAR", "  abc \n");
  auto store = cs::open("dorv.kimi", "api-key-v1", "DORV_TEST_CRED_VAR");
  // A file with nothing but whitespace counts as holding no secret, so the read moves on instead
  // of returning an empty key.
  put(*store.fallback_path(), " \n\t\n");
  auto got = cs::read(store);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("abc"));
  EXPECT_EQ(store.last_source(), cs::Source::Env);
}

TEST(CredentialStoreFile, NothingAnywhereIsNoneOrUnavailableWithoutAHome) {
  NoVault nv;
  {
    TempHome home;
    auto store = cs::open("dorv.kimi", "api-key-v1", "DORV_TEST_CRED_VAR");
    // Plants a stale source, so the check below proves that a read which finds nothing resets it.
    store.record(cs::Source::Env);
    auto got = cs::read(store);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(store.last_source(), cs::Source::NativeVault);
  }
  // No home: no fallback file, and with the vault gone too the store cannot answer.
  cs::Store homeless("dorv.kimi", "api-key-v1", std::nullopt, "DORV_TEST_CRED_VAR");
  {
    ScopedEnv unset("DORV_TEST_CRED_VAR", std::nullopt);
    auto got = cs::read(homeless);
    // Here the answer is an error and not none: neither the vault nor a file could be asked, so
    // claiming that no secret exists would be wrong.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), K::Unavailable);
    EXPECT_EQ(cs::write(homeless, "x").error().kind(), K::Unavailable);
  }
  // The environment still answers when both stores are out of reach.
  ScopedEnv set("DORV_TEST_CRED_VAR", "from-env");
  auto got = cs::read(homeless);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("from-env"));
}

TEST(CredentialStoreFile, InsecureFilesAreRefusedAndLeftAlone) {
  NoVault nv;
  TempHome home;
  auto store = cs::open("dorv.deepseek", "api-key-v1", "DORV_TEST_CRED_VAR");
  // Set so that a silent fall-through would show: a refused file must end in an error, not in the
  // environment's key.
  ScopedEnv env("DORV_TEST_CRED_VAR", "env-key");
  const fs::path file = *store.fallback_path();
  const fs::path elsewhere = home.path() / "elsewhere";
  // The link's target has the proper mode, so the refusal of that case comes from the link itself.
  put(elsewhere, "linked-key");

  struct Case {
    const char* name;
    // Creates the offending entry at the fallback path, which must be free when it runs.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"group readable", [&] { put(file, "k", 0640); }},
      {"other readable", [&] { put(file, "k", 0604); }},
      {"symbolic link", [&] { fs::create_symlink(elsewhere, file); }},
      {"directory", [&] { fs::create_directories(file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the link and the fifo, whose system calls do not create missing parent folders.
    fs::create_directories(file.parent_path());
    c.make();
    // The fifo has no writer, so an ordinary blocking open for reading would hang here.
    auto got = cs::read(store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), K::InsecureFile);
    EXPECT_EQ(got.error().message(),
              "the credential file must be a regular file owned by you with owner-only access");
    // Never repaired or deleted by a read.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    // Clears the path for the next case. For the link this removes just the link, and the last
    // check of the test confirms that its target survived.
    fs::remove_all(file);
  }
  // Giving a file to another user takes root, so this part runs for root alone. The mode is 0600,
  // which leaves the foreign owner as the sole reason for refusal.
  if (::geteuid() == 0) {
    put(file, "k");
    ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
    auto got = cs::read(store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), K::InsecureFile);
    fs::remove(file);
  }
  // Text that is not UTF-8 is no secret: an error, not a wrong key.
  put(file, "\xff\xfe");
  auto got = cs::read(store);
  ASSERT_FALSE(got);
  // Bad content has a different kind from bad permissions, and again the environment's key is not
  // used in its place.
  EXPECT_EQ(got.error().kind(), K::Unavailable);
  EXPECT_EQ(dorv::test::slurp(elsewhere), "linked-key");
}

TEST(CredentialStoreFile, WriteNeverGoesThroughALinkAndDeleteReportsAStuckFile) {
  NoVault nv;
  TempHome home;
  auto store = cs::open("dorv.openrouter", "api-key-v1");
  const fs::path file = *store.fallback_path();
  const fs::path elsewhere = home.path() / "elsewhere";
  put(elsewhere, "keep me");
  fs::create_directories(file.parent_path());
  fs::create_symlink(elsewhere, file);
  // With no vault to take the secret the file is the one destination left, so refusing the link
  // makes the whole write fail.
  auto wrote = cs::write(store, "new-secret");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind(), K::Unavailable);
  EXPECT_EQ(dorv::test::slurp(elsewhere), "keep me");
  // Removes the link itself, so a folder can take its place.
  fs::remove(file);

  // A fallback that cannot be removed (a folder with content) is a cleanup failure.
  fs::create_directories(file / "inner");
  auto removed = cs::remove(store);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), K::CleanupFailed);
}

// Runs in the child that has a Secret Service of its own (see OverARealSecretService).
class CredentialVaultLive : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so an ordinary run never touches the
  // user's own vault.
  void SetUp() override {
    if (!::getenv("DORV_TEST_LIVE_VAULT")) GTEST_SKIP() << "runs inside the private D-Bus session";
  }
  // Each test gets a new home, but the three share one keyring within the child process, so each
  // removes the secret it stored.
  TempHome home;
};

TEST_F(CredentialVaultLive, VaultTakesPrecedenceAndRemovesTheStaleFile) {
  auto store = cs::open("dorv.deepseek", "api-key-v1", "DORV_TEST_CRED_VAR");
  ScopedEnv env("DORV_TEST_CRED_VAR", "env-key");
  put(*store.fallback_path(), "file-key\n");
  // A successful vault write also deletes the older fallback file; otherwise the outdated key
  // could come back once the vault is unreachable.
  ASSERT_TRUE(cs::write(store, "  vault key  "));
  EXPECT_EQ(store.last_source(), cs::Source::NativeVault);
  EXPECT_FALSE(fs::exists(*store.fallback_path()));

  auto again = cs::open("dorv.deepseek", "api-key-v1", "DORV_TEST_CRED_VAR");
  put(*again.fallback_path(), "file-key\n");  // written behind the store's back
  auto got = cs::read(again);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("  vault key  "));  // untrimmed, from the vault
  EXPECT_EQ(again.last_source(), cs::Source::NativeVault);
  // Taken away by hand so that the removal below deals with the vault entry alone.
  fs::remove(*again.fallback_path());

  ASSERT_TRUE(cs::remove(again));
  auto gone = cs::read(again);
  ASSERT_TRUE(gone);
  // With the vault entry and the file both gone, the read gets down to the environment.
  EXPECT_EQ(*gone, std::optional<std::string>("env-key"));
  EXPECT_EQ(again.last_source(), cs::Source::Env);
  // Asks the vault directly, so the entry is known to be deleted and not merely passed over by the
  // store.
  EXPECT_EQ(cs::vault_read("dorv.deepseek", "api-key-v1").status, cs::VaultStatus::NotFound);
}

TEST_F(CredentialVaultLive, StuckStaleFileIsACleanupFailureWithTheVaultWritten) {
  auto store = cs::open("dorv.kimi", "oauth-device-v1");
  // A folder with content at the fallback path cannot be unlinked, which forces the cleanup step
  // to fail.
  fs::create_directories(*store.fallback_path() / "inner");
  auto wrote = cs::write(store, "{\"token\":1}");
  ASSERT_FALSE(wrote);
  // The error does not mean the secret was lost: the vault already holds it, as the read below
  // shows. A caller must not take this kind as nothing written.
  EXPECT_EQ(wrote.error().kind(), K::CleanupFailed);
  fs::remove_all(*store.fallback_path());
  auto got = cs::read(store);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("{\"token\":1}"));
  EXPECT_EQ(store.last_source(), cs::Source::NativeVault);
  ASSERT_TRUE(cs::remove(store));
}

TEST_F(CredentialVaultLive, SecretOverTheBlobCapStaysReachableInTheFile) {
  auto store = cs::open("dorv.meta", "oauth-device-v1");
  // One byte over the cap is enough to send the secret to the file, even though the vault is
  // reachable.
  const std::string big(cs::kVaultBlobCap + 1, 'x');
  ASSERT_TRUE(cs::write(store, big));
  EXPECT_EQ(store.last_source(), cs::Source::File);
  auto got = cs::read(store);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>(big));
  EXPECT_EQ(store.last_source(), cs::Source::File);
  ASSERT_TRUE(cs::remove(store));
}

TEST(CredentialVault, OverARealSecretService) {
  // Stops the child from starting yet another session.
  if (::getenv("DORV_TEST_LIVE_VAULT")) GTEST_SKIP() << "the child runs the live tests";
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
    if (::access(tool, X_OK) != 0)
      GTEST_SKIP() << tool << " is not installed (Debian packages dbus, gnome-keyring)";
  // Serves as both runtime directory and home of the child session, and holds its log.
  dorv::test::TempDir runtime("dorv-vault-run");
  ::chmod(runtime.path().c_str(), 0700);
  // Resolved to the real path, as the command changes directory and starts the binary from another
  // process.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path log = runtime.path() / "child.log";
  // A private bus, an unlocked keyring on it, then the live tests of this binary.
  const std::string cmd =
      "cd / && env DORV_TEST_LIVE_VAULT=1 XDG_RUNTIME_DIR='" + runtime.path().string() +
      "' HOME='" + runtime.path().string() +
      "' dbus-run-session -- sh -c 'printf test | gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null 2>&1; exec \"$0\" --gtest_filter=CredentialVaultLive.*' '" +
      self.string() + "' >'" + log.string() + "' 2>&1";
  // Blocks until the child session has ended, so the log is complete when it is read.
  const int status = std::system(cmd.c_str());
  const std::string out = dorv::test::slurp(log);
  EXPECT_EQ(status, 0) << out;
  // Exit status 0 is not enough, since the test runner also returns it for skipped tests or a
  // filter that matches nothing.
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  // The number must equal the count of CredentialVaultLive tests; adding or removing one means
  // changing it here.
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}
