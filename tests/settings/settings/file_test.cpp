/*
 * Tests how the settings file is found, read, written and locked. Loading prefers settings.json,
 * converts settings.toml when there is no JSON file, and gives an empty object when neither
 * exists. Loading and writing take no lock themselves: a writer must hold the separate lock file
 * across its load, change and write. Some lock tests fork, because the lock has to work between
 * processes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "settings/settings/document.hpp"
#include "settings/settings/file.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::settings;
using dorv::test::TempHome;

TEST(SettingsFile, MissingFilesGiveEmptyDocumentAndLockedReadCreatesOnlyLock) {
  TempHome h;
  auto doc = load_user_settings(h.path());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, Document::object());
  // An unlocked load must leave no trace, not even the folder. Taking the lock creates the folder
  // and an empty lock file, but never the settings file.
  EXPECT_FALSE(std::filesystem::exists(h.dorv()));
  auto lock = lock_settings_file(settings_lock_path(h.path()));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::exists(settings_lock_path(h.path())));
  EXPECT_EQ(std::filesystem::file_size(settings_lock_path(h.path())), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
}

TEST(SettingsFile, BlankJsonWinsOverTomlAndBothPresentIgnoresToml) {
  TempHome h;
  h.write(h.dorv() / "settings.toml", "[hook_health]\nauto_fix_hooks = false\n");
  // A file holding only white space still counts as present and reads as an empty object, so
  // auto_fix_hooks from the TOML file must not appear.
  h.write_settings("  \n\n ");
  EXPECT_EQ(*load_user_settings(h.path()), Document::object());
  h.write_settings(R"({"a": 1})");
  EXPECT_EQ(load_user_settings(h.path())->dump(), R"({"a":1})");
}

TEST(SettingsFile, MalformedDocumentsNameTheFile) {
  // The needle may appear anywhere in the message, while the prefix with the file's path is
  // checked exactly. The first two texts are valid JSON with the wrong root. The byte-order mark
  // needs a check of its own, since nlohmann's parser would skip it.
  struct Case {
    const char* text;
    const char* needle;
  } cases[] = {
      {"[]", "root must be a JSON object"},
      {"42", "root must be a JSON object"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {R"({"a":1} trailing)", "line 1"},
      {R"({"a":)", "line 1"},
  };
  for (const auto& c : cases) {
    TempHome h;
    h.write_settings(c.text);
    auto doc = load_user_settings(h.path());
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind, SettingsError::Kind::Malformed);
    auto msg = doc.error().message();
    EXPECT_TRUE(msg.starts_with("malformed settings in " + h.settings().string() + ": ")) << msg;
    EXPECT_NE(msg.find(c.needle), std::string::npos) << msg;
  }
  // Nesting past the reader's budget is refused with its place, never handed to the writer.
  TempHome h;
  // The prefix {"a": takes 5 columns, so column 517 is the 512th bracket. Counting the outer
  // object, that is level 513, the first one past a budget of 512.
  std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
  h.write_settings(deep);
  auto doc = load_user_settings(h.path());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "malformed settings in " + h.settings().string() +
                                       ": recursion limit exceeded at line 1 column 517");
  EXPECT_EQ(TempHome::read(h.settings()), deep);
}

TEST(SettingsFile, InvalidUtf8IsAnIoErrorAndTomlIsNotConsulted) {
  TempHome h;
  h.write(h.dorv() / "settings.toml", "[hook_health]\nauto_fix_hooks = false\n");
  // The byte 0xFF cannot occur in UTF-8. This is reported as Io and not Malformed, and the TOML
  // file is no fallback because settings.json exists.
  h.write_settings("{\"a\": \"\xff\"}");
  auto doc = load_user_settings(h.path());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, SettingsError::Kind::Io);
  EXPECT_EQ(doc.error().message(), h.settings().string() + ": stream did not contain valid UTF-8");
}

TEST(SettingsFile, DeepNestingIsRefusedNotCrashing) {
  TempHome h;
  // A reader that recursed for each level could run out of stack here, so the depth limit has to
  // stop it long before the end.
  h.write_settings("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto doc = load_user_settings(h.path());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, SettingsError::Kind::Malformed);
}

TEST(SettingsFile, ReadSettingsFileAtTreatsMissingAsIo) {
  TempHome h;
  // With an explicit path a missing file is an error the caller can recognise, whereas
  // load_user_settings turns the same situation into an empty document.
  auto doc = read_settings_file_at(h.path() / "nope.json");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().is_not_found());
}

TEST(SettingsFile, LegacyTomlConversion) {
  TempHome h;
  h.write(h.dorv() / "settings.toml", R"(
unknown = 1
[hook_health]
auto_fix_hooks = false
[backend]
default = "AGY"
[launch_setup.codex]
scope = "session_only"
[launch_setup.claude]
scope = "forever"
[optimize.rust]
[shell]
disable_powershell = true
[shell.codex]
disable_powershell = false
)");
  auto doc = load_user_settings(h.path());
  ASSERT_TRUE(doc) << doc.error().message();
  // Conversion keeps only what it knows. The key unknown is dropped, "AGY" becomes lower case and
  // session_only gains its hyphen. The scope "forever" is not recognised, so claude gets no entry
  // at all. The empty optimize.rust table is filled with its three defaults.
  EXPECT_EQ(
      doc->dump(),
      R"({"hook_health":{"auto_fix_hooks":false},"backend":{"default":"agy"},)"
      R"("launch_setup":{"codex":{"scope":"session-only"}},)"
      R"("optimize":{"rust":{"use_wendl_shims":true,"install_wendl":true,"wendl_version":"latest"}},)"
      R"("shell":{"disable_powershell":true,"codex":{"disable_powershell":false}}})");
  // The old name DeepSeek is converted to "dsh". An unrecognised backend is left out together with
  // its section, so the next result is an empty object and not an error.
  auto deepseek = convert_legacy_toml("x.toml", "[backend]\ndefault = \"DeepSeek\"\n");
  EXPECT_EQ((*deepseek)["backend"]["default"], "dsh");
  auto other = convert_legacy_toml("x.toml", "[backend]\ndefault = \"gemini\"\n");
  EXPECT_EQ(other->dump(), "{}");
  auto bad = convert_legacy_toml("x.toml", "[broken");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("malformed settings in x.toml: "));
  // Non-ASCII letters where toml++ 3.3 asks "is this white space?" reached undefined behaviour
  // (a sanitize build stops on it): now they are an ordinary parse error, or text as usual.
  for (const char* text :
       {"\xC3\xA9 = 1\n", "\xD1\x99ile", "a = 1 \xE3\x80\x81\n", "\xEF\xAE\xB0"}) {
    auto r = convert_legacy_toml("x.toml", text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("malformed settings in x.toml: ")) << text;
  }
  EXPECT_TRUE(convert_legacy_toml("x.toml", "# caf\xC3\xA9\n[backend] # \xE3\x80\x81\n"));
}

TEST(SettingsFile, WriteIsPrettyOrderedAndEndsInOneLineFeed) {
  TempHome h;
  // The keys are out of alphabetical order on purpose, to show that the writer keeps the
  // document's order. Empty containers stay on one line and é is written as it is, not as an
  // escape.
  Document doc = Document::parse(R"({"zeta":{"b":1,"a":[]},"alpha":{},"u":"é\"x"})");
  ASSERT_TRUE(write_settings_file(h.settings(), doc));
  EXPECT_EQ(h.read_settings(),
            "{\n  \"zeta\": {\n    \"b\": 1,\n    \"a\": []\n  },\n  \"alpha\": {},\n"
            "  \"u\": \"é\\\"x\"\n}\n");
  // No temporary sibling is left behind.
  int entries = 0;
  // The count of one also shows that writing takes no lock, since settings.lock would be a second
  // entry.
  for (auto& e : std::filesystem::directory_iterator(h.dorv())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SettingsFile, RemoveKeyMovesLastMemberIntoTheGap) {
  Document d = Document::parse(R"({"model":1,"effort":2,"context_window":3,"x":4})");
  // The last member, x, takes the place of effort; later members do not shift up. Removing
  // context_window, by then the last, moves nothing.
  EXPECT_TRUE(remove_key(d, "effort"));
  EXPECT_EQ(d.dump(), R"({"model":1,"x":4,"context_window":3})");
  EXPECT_TRUE(remove_key(d, "context_window"));
  EXPECT_EQ(d.dump(), R"({"model":1,"x":4})");
  EXPECT_FALSE(remove_key(d, "nope"));
}

TEST(SettingsLock, WaitsForAnotherProcessThenProceeds) {
  TempHome h;
  auto lock_path = settings_lock_path(h.path());
  // The pipe tells the parent when the child holds the lock. Without it the parent could lock
  // first, and the measured wait would prove nothing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto held = lock_settings_file(lock_path);
    char c = held ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    // The child never releases the lock itself; it goes when the process ends. Leaving through
    // _exit also skips destructors, so the child does not clean up the TempHome the parent still
    // uses.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto start = std::chrono::steady_clock::now();
  auto lock = lock_settings_file(lock_path);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(lock) << lock.error().message();
  // The bound is far below the child's 150 ms because part of that sleep may pass before the
  // parent starts its clock.
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(SettingsLock, BoundedWaitFailsWithClearError) {
  TempHome h;
  auto lock_path = settings_lock_path(h.path());
  auto held = lock_settings_file(lock_path);
  ASSERT_TRUE(held);
  // A second handle in the same process blocks like another process would.
  auto second = lock_settings_file(lock_path, std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  auto msg = second.error().message();
  EXPECT_TRUE(msg.starts_with("lock " + lock_path.string() + ": ")) << msg;
  // Once the holder lets go, a new attempt must succeed, which shows that the timed-out one left
  // nothing locked.
  held->release();
  EXPECT_TRUE(lock_settings_file(lock_path, std::chrono::milliseconds(100)));
}

TEST(SettingsLock, OtherErrorsFailAtOnce) {
  TempHome h;
  // The lock path's parent is a file: creating the folder fails immediately.
  h.write(h.path() / "blocker", "x");
  auto lock = lock_settings_file(h.path() / "blocker" / "settings.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, SettingsError::Kind::Io);
}

TEST(SettingsLock, TwentyConcurrentWritersLoseNoUpdate) {
  TempHome h;
  constexpr int kProcs = 20, kRounds = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        // Twenty writers that each sync to disk can keep one waiter out past the wait limit on a
        // loaded machine; that waiter gives up without writing, and tries again here.
        auto lock = lock_settings_file(settings_lock_path(h.path()));
        for (int tries = 0; !lock && lock.error().io_code == std::errc::timed_out && tries < 5;
             ++tries)
          lock = lock_settings_file(settings_lock_path(h.path()));
        // The exit codes 2, 3 and 4 tell a failed lock, read and write apart. Any of them fails
        // the parent's check.
        if (!lock) ::_exit(2);
        // The load must come after the lock. If two processes both read 7 and both wrote 8, one
        // count would be lost. The lock is released when it goes out of scope at the end of each
        // round.
        auto doc = load_user_settings(h.path());
        if (!doc) ::_exit(3);
        std::uint64_t n = doc->value("counter", std::uint64_t{0});
        (*doc)["counter"] = n + 1;
        if (!write_settings_file(h.settings(), *doc)) ::_exit(4);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (auto pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto doc = load_user_settings(h.path());
  ASSERT_TRUE(doc);
  // 20 processes with 10 rounds each must give exactly 200; a lower number means an update was
  // overwritten.
  EXPECT_EQ((*doc)["counter"], kProcs * kRounds);
}
