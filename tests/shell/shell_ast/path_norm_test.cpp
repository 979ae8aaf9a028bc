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

// The longest existing prefix is resolved and the rest kept as written, in every shape of
// missing step, the same with a memo as without, and a memo keeps nothing past its scope.
TEST(PathNorm, CanonicalizeLenientPrefixesAndMemo) {
  const fs::path tmp = fs::temp_directory_path() / ("path_norm_memo_" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "real" / "sub");
  fs::create_symlink(tmp / "real", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  fs::create_symlink("link/sub", tmp / "rel");
  std::ofstream(tmp / "real" / "file") << "x";
  const fs::path real = *pn::canonicalize(tmp / "real");
  const fs::path base = *pn::canonicalize(tmp);
  const std::pair<fs::path, fs::path> cases[] = {
      {tmp / "link", real},
      {tmp / "link" / "sub", real / "sub"},
      {tmp / "link" / "new" / "deeper", real / "new" / "deeper"},
      {tmp / "rel" / "x", real / "sub" / "x"},
      // A file in the middle: the file is the longest existing prefix.
      {tmp / "link" / "file" / "x", real / "file" / "x"},
      // A link to nothing is no existing step.
      {tmp / "dangling" / "x", base / "dangling" / "x"},
      {tmp / "link" / "sub" / ".." / "new", real / "new"},
      {"/nonexistent-dorv-root/a/b", "/nonexistent-dorv-root/a/b"},
      {"/", "/"},
      // Text that is not UTF-8 reads lossily, as everywhere in the path rules.
      {tmp / "link" / "bad\xff", real / "bad\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(pn::canonicalize_lenient(in), want) << in;
    pn::LenientMemo memo;
    EXPECT_EQ(pn::canonicalize_lenient(in), want) << "memo, first " << in;
    EXPECT_EQ(pn::canonicalize_lenient(in), want) << "memo, again " << in;
  }
  {
    pn::LenientMemo memo;
    EXPECT_EQ(pn::canonicalize_lenient(tmp / "later" / "x"), base / "later" / "x");
  }
  // Made after that memo ended: seen, since nothing is kept outside one.
  fs::create_symlink(tmp / "real", tmp / "later");
  EXPECT_EQ(pn::canonicalize_lenient(tmp / "later" / "x"), real / "x");
  fs::remove_all(tmp);
}
