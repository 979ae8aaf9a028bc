/*
 * Covers the ordering of version strings with the conflict message that depends on it, and the
 * trusted extern hooks kept in a repo's settings file. The trust tests add, read back and remove
 * entries under a temporary home and compare the file's exact text, which pins both its format and
 * that a refused change leaves it alone. The last test follows a checkout's git files to its
 * origin URL.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "settings/settings_tui/hook_trust.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::settings_tui;
using dorv::test::TempHome;
using dorv::version::Ordering;

TEST(Versions, ComparisonTable) {
  using dorv::version::compare_versions;
  // Parts compare as numbers: 10 is above 3, although as text "1.2.10" would sort before "1.2.3".
  EXPECT_EQ(compare_versions("1.2.3", "1.2.10"), Ordering::less);
  EXPECT_EQ(compare_versions("1.2.3-rc.1", "1.2.3"), Ordering::less);
  EXPECT_EQ(compare_versions("1.2.3", "1.2.3-rc.1"), Ordering::greater);
  EXPECT_EQ(compare_versions("1.2.3+build.5", "1.2.3"), Ordering::equal);
  // Each entry must be less than its right neighbour. Numeric identifiers compare as numbers, so
  // beta.2 comes before beta.11, and the plain release comes last.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_EQ(compare_versions(order[i], order[i + 1]), Ordering::less) << order[i];
  // The last entry has the right shape, but its first part does not fit in 64 bits; it must be
  // rejected rather than wrap round to a small number.
  for (const char* bad :
       {"1.2", "1.2.3.4", "1.2.x", "1..3", "1.2.3-", "v1.2.3", "99999999999999999999.0.0"})
    EXPECT_EQ(compare_versions(bad, "1.0.0"), Ordering::not_comparable) << bad;
  dorv::version::DaemonVersionConflict c{"3.0.0", "2.8.78", 42};
  EXPECT_EQ(
      c.message(),
      "daemon pid 42 runs version 3.0.0, newer than this dorv 2.8.78; start a new session with "
      "the newer dorv (do not restart the daemon from this one, which would downgrade it)");
  // A version that cannot be compared gives no ground for the downgrade warning, so the message
  // turns to replacing the daemon.
  c.daemon_version = "junk";
  EXPECT_EQ(c.message(),
            "daemon pid 42 runs version junk, which dorv 2.8.78 cannot compare; run `dorv daemon "
            "stop` or `dorv daemon restart` to replace it");
}

TEST(HookTrust, AddReadRemove) {
  TempHome h;
  auto repo = h.path() / "repo";
  std::filesystem::create_directories(repo);
  EXPECT_TRUE(read_extern_hook_trust(repo).empty());
  ASSERT_TRUE(add_extern_hook_trust(repo, "lib", "git@x:lib.git"));
  EXPECT_EQ(TempHome::read(extern_trust_settings_path(repo)),
            "{\n  \"hook_trust\": {\n    \"extern\": [\n      {\n        \"name\": \"lib\",\n"
            "        \"origin\": \"git@x:lib.git\"\n      }\n    ]\n  }\n}\n");
  // Adding a known name replaces its origin, so lib stays a single entry. The list comes back
  // ordered by name: aaa is added last but read first.
  ASSERT_TRUE(add_extern_hook_trust(repo, "lib", "git@y:lib.git"));
  ASSERT_TRUE(add_extern_hook_trust(repo, "aaa", "o"));
  auto list = read_extern_hook_trust(repo);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ExternHookTrust{"aaa", "o"}));
  EXPECT_EQ(list[1], (ExternHookTrust{"lib", "git@y:lib.git"}));
  // The result wraps a bool: removing an unlisted name succeeds with false and is not an error.
  EXPECT_EQ(*remove_extern_hook_trust(repo, "nope"), false);
  EXPECT_EQ(*remove_extern_hook_trust(repo, "lib"), true);
  EXPECT_EQ(read_extern_hook_trust(repo).size(), 1u);
  // A name that is not UTF-8 is refused with the file left as it was.
  auto before = TempHome::read(extern_trust_settings_path(repo));
  auto bad = add_extern_hook_trust(repo, "\xff", "o");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not valid UTF-8"), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(TempHome::read(extern_trust_settings_path(repo)), before);
}

TEST(HookTrust, ShapesAndDuplicates) {
  // Once blanks are trimmed the two a entries are equal and collapse into one. The empty name, the
  // numeric name and the bare string are skipped without failing the parse.
  auto list = parse_extern_hook_trust(
      R"({"hook_trust":{"extern":[{"name":" a ","origin":"o"},{"name":"a","origin":"o "},)"
      R"({"name":"","origin":"x"},{"name":5,"origin":"x"},"junk"]}})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(parse_extern_hook_trust("[]").error().message(),
            "settings.local.json must contain a JSON object");
  EXPECT_TRUE(parse_extern_hook_trust("   ")->empty());
  TempHome h;
  auto repo = h.path() / "r";
  // With an array in place of the object, reading warns and gives an empty list, while adding
  // fails, so a save cannot drop what the user had there.
  h.write(extern_trust_settings_path(repo), R"({"hook_trust":[],"other":1})");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(read_extern_hook_trust(repo).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dorv: ignoring hook_trust: must be an object\n");
  EXPECT_EQ(add_extern_hook_trust(repo, "x", "y").error().message(),
            "hook_trust must be an object");
  EXPECT_EQ(TempHome::read(extern_trust_settings_path(repo)), R"({"hook_trust":[],"other":1})");
  h.write(extern_trust_settings_path(repo), "  ");
  EXPECT_FALSE(remove_extern_hook_trust(repo, "x"));  // an empty file is a parse error here
  // Here the bad byte is in the stored file, not in the new entry, and it blocks the add all the
  // same.
  h.write(extern_trust_settings_path(repo), "{\"a\":\"\xff\"}");
  EXPECT_FALSE(add_extern_hook_trust(repo, "x", "y"));
  EXPECT_EQ(TempHome::read(extern_trust_settings_path(repo)), "{\"a\":\"\xff\"}");
  EXPECT_FALSE(is_bare_checkout_name(".."));
  EXPECT_FALSE(is_bare_checkout_name("a/b"));
  EXPECT_TRUE(is_bare_checkout_name("lib"));
}

TEST(HookTrust, OriginUrlThroughWorktreeCommondir) {
  TempHome h;
  auto main_git = h.path() / "main" / ".git";
  std::filesystem::create_directories(main_git / "worktrees" / "wt");
  // Section and key names match in any letter case, a comment line is passed over and the quotes
  // are stripped from the value.
  h.write(main_git / "config",
          "[core]\n\tbare = false\n[Remote \"ORIGIN\"]\n\t# comment\n\tURL = "
          "\"git@host:me/lib.git\"\n");
  // Taken from main/.git/worktrees/wt, "../.." leads to main/.git, whose config holds the remote.
  h.write(main_git / "worktrees" / "wt" / "commondir", "../..\n");
  auto checkout = h.path() / "wt";
  h.write(checkout / ".git", "gitdir: " + (main_git / "worktrees" / "wt").string() + "\n");
  EXPECT_EQ(read_origin_url(checkout), "git@host:me/lib.git");
  // The dotted section form works too, and the later url of the remote named up must not replace
  // origin's.
  h.write(main_git / "config", "[remote.origin]\nurl=plain\n[remote \"up\"]\nurl = other\n");
  EXPECT_EQ(read_origin_url(h.path() / "main"), "plain");
  EXPECT_FALSE(read_origin_url(h.path() / "nowhere"));
  auto repo = h.path() / "proj";
  std::filesystem::create_directories(h.path() / "proj-extern" / "lib");
  std::filesystem::create_directories(repo / ".extern-repos" / "lib");
  // Both places hold a lib; the sibling folder proj-extern wins over .extern-repos inside the
  // repo.
  EXPECT_EQ(find_extern_checkout(repo, "lib"), h.path() / "proj-extern" / "lib");
}
