#include "core/which/which.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::which {
namespace {

namespace fs = std::filesystem;

void make_exe(const fs::path& p, bool exec = true) {
  test::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), exec ? 0755 : 0644);
}

TEST(Which, BareNameSearchesFoldersInOrderAndSkipsNonPrograms) {
  test::TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
  make_exe(a / "tool", false);        // not executable: skipped
  fs::create_directories(b / "git");  // a folder of that name: skipped
  make_exe(c / "tool");
  make_exe(c / "git");
  const std::string list = a.string() + ":" + b.string() + ":" + c.string();
  EXPECT_EQ(find_on_path_in("tool", list), c / "tool");
  EXPECT_EQ(find_on_path_in("git", list), c / "git");
  EXPECT_EQ(find_on_path_in("missing", list), std::nullopt);
  EXPECT_EQ(find_on_path_in("", list), std::nullopt);
  EXPECT_EQ(find_on_path_in("tool", ""), std::nullopt);
  // A name with a folder part is refused here, never looked up in the list.
  EXPECT_EQ(find_on_path_in("c/tool", t.path().string()), std::nullopt);
}

TEST(Which, FindOnPathResolvesFolderNamesAgainstTheCurrentFolder) {
  test::TempDir t;
  make_exe(t.path() / "bin" / "tool");
  const auto old = fs::current_path();
  fs::current_path(t.path());
  test::ScopedEnv path("PATH", "/nonexistent");
  auto r = find_on_path("./bin/tool");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, t.path() / "bin" / "tool");
}

TEST(Which, FindOnPathTellsNoSearchPathFromNotFound) {
  {
    test::ScopedEnv path("PATH", std::nullopt);
    auto r = find_on_path("definitely-not-a-program");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FindError::Kind::no_search_path);
  }
  test::ScopedEnv path("PATH", "/nonexistent-a:/nonexistent-b");
  auto r = find_on_path("definitely-not-a-program");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FindError::Kind::not_found);
}

TEST(Which, TildeFolderIsTheHomeFolder) {
  test::TempDir t;
  make_exe(t.path() / "bin" / "hometool");
  test::ScopedEnv home("HOME", t.path().string());
  test::ScopedEnv up("USERPROFILE", std::nullopt);
  EXPECT_EQ(find_on_path_in("hometool", "/nonexistent:~/bin"), t.path() / "bin" / "hometool");
}

TEST(Which, PythonCandidatesAreSearchedFolderMajor) {
  const auto names = program_name_candidates("python");
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "python3");
  EXPECT_EQ(names[1], "python3.13");
  EXPECT_EQ(names[6], "python3.8");
  EXPECT_EQ(names.back(), "python");
  EXPECT_EQ(program_name_candidates("node"), std::vector<std::string>{"node"});
  EXPECT_EQ(program_name_candidates("Python"), std::vector<std::string>{"Python"});

  test::TempDir t;
  make_exe(t.path() / "first" / "python3.12");
  make_exe(t.path() / "second" / "python3");
  const std::string list = (t.path() / "first").string() + "::" + (t.path() / "second").string();
  EXPECT_EQ(resolve_program_path("python", list), t.path() / "first" / "python3.12");
  EXPECT_EQ(resolve_program_path("python3.12", list), t.path() / "first" / "python3.12");
  EXPECT_EQ(resolve_program_path("node", list), std::nullopt);
}

TEST(Which, ExecutableExtensionRules) {
  const auto ext = parse_pathext(".COM;.EXE;BAT;;.CMD");
  EXPECT_EQ(ext, (std::vector<std::string>{".COM", ".EXE", ".CMD"}));
  EXPECT_EQ(extension_candidates("gh", ext),
            (std::vector<std::string>{"gh", "gh.COM", "gh.EXE", "gh.CMD"}));
  EXPECT_EQ(extension_candidates("gh.exe", ext), std::vector<std::string>{"gh.exe"});
  EXPECT_EQ(extension_candidates("tool.old", ext),
            (std::vector<std::string>{"tool.old", "tool.old.COM", "tool.old.EXE", "tool.old.CMD"}));
  EXPECT_EQ(extension_candidates("tool", {}), std::vector<std::string>{"tool"});
  EXPECT_EQ(split_path_list("a::b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_path_list("").empty());
}

}  // namespace
}  // namespace dorv::which
