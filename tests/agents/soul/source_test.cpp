#include "agents/soul/source.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_home.hpp"

namespace dorv::soul {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string input;
  std::optional<SoulSourceKind> kind;  // none: refused
  std::string expect;                  // the normal source, or the start of the message
};

TEST(SoulSource, RemoteFormsAndRefusals) {
  test::TempHome home;
  const std::vector<Case> cases = {
      {"  https://host/org/soul.git  ", SoulSourceKind::git, "https://host/org/soul.git"},
      {"HTTPS://Host/Org/SOUL.MD", SoulSourceKind::http_file, "HTTPS://Host/Org/SOUL.MD"},
      {"https://host/a/notes.txt?raw=1", SoulSourceKind::http_file,
       "https://host/a/notes.txt?raw=1"},
      {"https://host/a/soul.md.git", SoulSourceKind::git, "https://host/a/soul.md.git"},
      {"https://host/a/b", SoulSourceKind::git, "https://host/a/b"},
      {"git@host:org/repo.git", SoulSourceKind::git, "git@host:org/repo.git"},
      {"https://alice@host/a/soul.md", SoulSourceKind::http_file, "https://alice@host/a/soul.md"},
      {"git@host:", std::nullopt, "invalid remote soul source `git@host:`"},
      {"git@host:-x", std::nullopt, "invalid remote soul source `git@host:-x`"},
      {"abc::def", std::nullopt, "unsupported git remote-helper syntax `abc::def`"},
      {"ext::sh -c x", std::nullopt, "unsupported soul source scheme `ext::sh -c x`"},
      {"fd::3", std::nullopt, "unsupported soul source scheme"},
      {"file:///x", std::nullopt, "unsupported soul source scheme"},
      {"https://-evil/x", std::nullopt, "invalid soul URL `https://-evil/x`: host must not start"},
      {"ssh://-u@host/x", std::nullopt, "invalid soul URL `ssh://-u@host/x`: username must not"},
      {"https://host/a b", std::nullopt,
       "invalid remote soul URL `https://host/a b`: must not contain whitespace"},
      {"-x", std::nullopt, "invalid soul source `-x`: must not start with `-`"},
      {"a\x01"
       "b",
       std::nullopt, "invalid soul source"},
      {"   ", std::nullopt, "soul source cannot be empty"},
      {"https://github.com/o/r/blob/main/SOUL.md", std::nullopt,
       "`https://github.com/o/r/blob/main/SOUL.md` is a GitHub HTML blob page"},
      // Local forms that do not exist.
      {"host:org/repo", std::nullopt, "local soul path `"},
      {"ftp://host/x", std::nullopt, "local soul path `"},
  };
  for (const auto& c : cases) {
    auto got = parse_soul_source(c.input, home.path());
    if (c.kind) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->kind, *c.kind) << c.input;
      EXPECT_EQ(got->source, c.expect) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_TRUE(got.error().message().starts_with(c.expect))
          << c.input << " -> " << got.error().message();
    }
  }
}

TEST(SoulSource, PasswordInUrlIsRefusedAndNeverShown) {
  test::TempHome home;
  for (std::string url : {"https://bob:hunter2@host/o/soul.git", "ssh://bob:hunter2@host/o/r",
                          "https://bob:hunter2@host/SOUL.md"}) {
    auto got = parse_soul_source(url, home.path());
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("password"), std::string::npos);
  }
  EXPECT_EQ(redact_source("https://bob:pw@h/x"), "https://bob:***@h/x");
  EXPECT_EQ(redact_source("https://bob@h/x"), "https://bob@h/x");
}

TEST(SoulSource, LocalPathsResolveAgainstTheBase) {
  test::TempHome home;
  fs::create_directories(home.path() / "souls" / "x");
  home.write(home.path() / "souls" / "one.md", "# one");
  auto dir = parse_soul_source("souls/x", home.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, SoulSourceKind::local_dir);
  EXPECT_EQ(dir->source, (fs::canonical(home.path()) / "souls" / "x").string());
  auto file = parse_soul_source("./souls/../souls/one.md", home.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, SoulSourceKind::local_file);
  EXPECT_EQ(file->source, (fs::canonical(home.path()) / "souls" / "one.md").string());
  auto tilde = parse_soul_source("~", "/");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(tilde->kind, SoulSourceKind::local_dir);
  EXPECT_EQ(tilde->source, fs::canonical(home.path()).string());
  auto missing = parse_soul_source("nope", home.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "local soul path `" + (fs::canonical(home.path()) / "nope").string() + "` does not exist");
}

TEST(SoulSource, KindNamesRoundTrip) {
  for (auto k : {SoulSourceKind::git, SoulSourceKind::http_file, SoulSourceKind::local_dir,
                 SoulSourceKind::local_file})
    EXPECT_EQ(*source_kind_from_name(source_kind_name(k)), k);
  auto bad = source_kind_from_name("svn");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("`local_file`"), std::string::npos);
}

}  // namespace
}  // namespace dorv::soul
