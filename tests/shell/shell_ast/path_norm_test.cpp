#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path_norm.hpp"

namespace pn = dorv::path_norm;
namespace fs = std::filesystem;

TEST(PathNorm, TextForms) {
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\c:\\x").string(), "c:\\x");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\C:").string(), "C:");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\x").string(), "\\\\srv\\share\\x");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\unc\\srv\\x").string(), "\\\\?\\unc\\srv\\x");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\C:x").string(), "\\\\?\\C:x");
  EXPECT_EQ(pn::display_path_slashes("\\\\?\\unc\\srv\\x"), "unc/srv/x");
  EXPECT_EQ(pn::display_path_slashes("\\\\?\\UNC\\srv\\share\\x"), "//srv/share/x");
  EXPECT_EQ(pn::display_path_slashes("\\\\?\\C:\\Users\\a"), "C:/Users/a");

  const std::pair<const char*, const char*> lex[] = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:/a/b", "C:\\a\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"C:\\..\\x", "C:\\..\\x"},
      {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\..\\x"},
      {"", ""},
      {"/a/./b/../c/", "/a/c"},
      {"./a", "a"},
  };
  for (const auto& [in, out] : lex) EXPECT_EQ(pn::lexical_normalize(in).string(), out) << in;
}

TEST(PathNorm, MatchKeys) {
  EXPECT_EQ(pn::path_match_key("C:\\Repo"), pn::path_match_key("c:/repo/"));
  EXPECT_NE(pn::path_match_key("C:\\Repo"), pn::path_match_key("C:\\Repo2"));
  EXPECT_EQ(pn::path_match_key("\\\\?\\C:\\Users\\Me\\Repo\\.\\sub\\.."), "c:/users/me/repo");
  EXPECT_NE(pn::path_match_key("C:\\\xC3\x84"), pn::path_match_key("C:\\\xC3\xA4"));
  // Host paths keep their case: two folders differing in case are two places here.
  EXPECT_NE(pn::path_match_key("/home/U/repo"), pn::path_match_key("/home/u/repo"));
  EXPECT_EQ(pn::path_match_key("/home/u/repo/"), "/home/u/repo");
}

TEST(PathNorm, CanonicalizeLenientAndSamePath) {
  const fs::path tmp = fs::temp_directory_path() / ("path_norm_" + std::to_string(::getpid()));
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  const fs::path canon = *pn::canonicalize(tmp / "real");
  EXPECT_EQ(pn::canonicalize_lenient(tmp / "link" / "new" / "file"), canon / "new" / "file");
  EXPECT_EQ(pn::canonicalize_lenient(tmp / "real" / "new" / "deeper" / ".." / "file"),
            pn::lexical_normalize(tmp / "real" / "new" / "file"));
  EXPECT_TRUE(pn::same_path(tmp / "real", tmp / "link"));
  EXPECT_TRUE(pn::same_path("/nonexistent/a/../b", "/nonexistent/b"));
  EXPECT_FALSE(pn::same_path("/nonexistent/a", "/nonexistent/b"));
  EXPECT_FALSE(pn::canonicalize(tmp / "missing").has_value());
  EXPECT_EQ(pn::canonicalize_lenient("rel/none"), fs::path("rel/none"));
  fs::remove_all(tmp);
}

TEST(PathNorm, StreamsAndStems) {
  const std::pair<const char*, const char*> strip[] = {
      {"C:\\r\\settings.json.", "C:\\r\\settings.json"},
      {"a\\b.txt::$DATA", "a\\b.txt"},
      {"C:x. .", "C:x"},
      {"..", ".."},
      {"C:\\r\\", "C:\\r\\"},
      {"x:y", "x:y"},
      {"file:stream", "file"},
  };
  for (const auto& [in, out] : strip) {
    EXPECT_EQ(pn::strip_stream_and_trailing_dots(in).string(), out) << in;
  }
  EXPECT_EQ(pn::program_stem("C:\\Windows\\System32\\cmd.exe"), "cmd");
  EXPECT_EQ(pn::program_stem("\"git\""), "\"git\"");
  EXPECT_EQ(pn::program_stem(""), std::nullopt);
  EXPECT_EQ(pn::program_stem("foo/"), "foo");
  EXPECT_EQ(pn::program_stem("foo.tar.gz"), "foo.tar");
  EXPECT_EQ(pn::program_stem(".bashrc"), ".bashrc");
  EXPECT_EQ(pn::program_stem("a/.."), std::nullopt);
  EXPECT_EQ(pn::program_stem("C:"), std::nullopt);
}
