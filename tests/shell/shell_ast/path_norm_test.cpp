/*
 * Pins down the path rules: textual clean-up, keys for comparing paths, resolution of the longest
 * existing prefix, and helpers that cut streams and program names. Table tests feed literal
 * spellings, while the resolving tests build a small tree under a temporary folder named with the
 * process id and remove it at the end. The `before` namespace holds a component-based reference:
 * text is split into components, reduced, rebuilt, and then turned into display text or a key. One
 * test runs it beside the `pn` functions over listed and generated paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"

namespace pn = dorv::path_norm;
namespace fs = std::filesystem;

TEST(PathNorm, TextForms) {
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\c:\\x").string(), "c:\\x");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\C:").string(), "C:");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\x").string(), "\\\\srv\\share\\x");
  // The UNC marker is matched with its case, so the lower-case form is not turned into a share and
  // the text stays whole.
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\unc\\srv\\x").string(), "\\\\?\\unc\\srv\\x");
  EXPECT_EQ(pn::strip_verbatim_prefix("\\\\?\\C:x").string(), "\\\\?\\C:x");
  EXPECT_EQ(pn::display_path_slashes("\\\\?\\unc\\srv\\x"), "unc/srv/x");
  EXPECT_EQ(pn::display_path_slashes("\\\\?\\UNC\\srv\\share\\x"), "//srv/share/x");
  EXPECT_EQ(pn::display_path_slashes("\\\\?\\C:\\Users\\a"), "C:/Users/a");

  // `..` removes only an ordinary name before it. In `a\..\..\b` the first one removes `a` and the
  // second, with nothing left to remove, stays; after a root or a share it stays as well.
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
  // Neither side exists, so equality rests on the lexical form, where `a/..` cancels.
  EXPECT_TRUE(pn::same_path("/nonexistent/a/../b", "/nonexistent/b"));
  EXPECT_FALSE(pn::same_path("/nonexistent/a", "/nonexistent/b"));
  EXPECT_FALSE(pn::canonicalize(tmp / "missing").has_value());
  EXPECT_EQ(pn::canonicalize_lenient("rel/none"), fs::path("rel/none"));
  fs::remove_all(tmp);
}

TEST(PathNorm, StreamsAndStems) {
  // A colon after a single leading letter marks a drive, so `x:y` keeps its tail while
  // `file:stream` loses it. Trailing dots and spaces go together, but `..` is a step and stays.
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
  // The stem is the last component without its last extension. A leading dot starts the name
  // rather than an extension, and a path ending in `..` or made of a drive alone has no stem.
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
  // `create_symlink` throws if the name is taken, so leftovers of an earlier process with the same
  // id must go first.
  fs::remove_all(tmp);
  fs::create_directories(tmp / "real" / "sub");
  fs::create_symlink(tmp / "real", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  // A relative target is read from the link's own folder, and this one passes through `link`, so
  // `rel/x` needs two links followed to reach `real/sub/x`.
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
    // The memo is not passed to the calls; it takes effect by being in scope. The repeated call
    // shows that an answer given with the memo already in use matches the plain result above.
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

// The path rules as they were when every step built path objects and owned strings: the text road
// must give the same answers, byte for byte.
namespace before {

using Path = std::filesystem::path;

std::string lossy(const Path& p) {
  return common::utf8::lossy(p.native());
}

bool has_drive(std::string_view s) {
  return s.size() >= 2 && common::ascii::is_alpha(s[0]) && s[1] == ':';
}

// One backslash anywhere or a drive at the front selects the Windows grammar for the whole text.
// `//srv/share/x` has neither and is read as a POSIX path.
bool windows_form(std::string_view s) {
  return has_drive(s) || s.find('\\') != std::string_view::npos;
}

// A `Root` carries no text, because `rebuild` writes that separator itself; a `Prefix` keeps its
// text as spelled.
enum class CompKind { Prefix, Root, CurDir, ParentDir, Normal };
struct Comp {
  CompKind kind;
  std::string text;
};

// Splits a path into components: the Windows grammar for Windows-spelled text, POSIX otherwise.
std::vector<Comp> components(std::string_view s) {
  std::vector<Comp> out;
  const bool win = windows_form(s);
  bool verbatim = false;
  std::size_t i = 0;
  // Both lambdas capture `verbatim` by reference, so setting it below changes them: from then on a
  // forward slash is an ordinary character.
  auto is_sep = [&](char c) { return c == '\\' || (c == '/' && (!win || !verbatim)); };
  if (win) {
    auto take_until_sep = [&](std::size_t from) {
      std::size_t j = from;
      while (j < s.size() && s[j] != '\\' && (verbatim || s[j] != '/')) ++j;
      return j;
    };
    if (s.substr(0, 4) == "\\\\?\\") {
      verbatim = true;
      std::size_t j;
      // For `\\?\UNC\srv\s\x` the server ends before `\s` and the share before `\x`, so the prefix
      // is `\\?\UNC\srv\s` and a later `..` cannot remove either.
      if (s.substr(4, 4) == "UNC\\") {
        j = take_until_sep(8);                        // server
        if (j < s.size()) j = take_until_sep(j + 1);  // share
      } else if (s.size() >= 6 && has_drive(s.substr(4)) && (s.size() == 6 || s[6] == '\\')) {
        // The drive form needs the end of the text or a backslash after the colon; `\\?\C:x`
        // therefore falls to the branch below, which takes everything up to the next backslash as
        // prefix.
        j = 6;
      } else {
        j = take_until_sep(4);
      }
      out.push_back({CompKind::Prefix, std::string(s.substr(0, j))});
      i = j;
    } else if (s.size() >= 4 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/') &&
               s[2] == '.' && (s[3] == '\\' || s[3] == '/')) {
      const std::size_t j = take_until_sep(4);
      out.push_back({CompKind::Prefix, std::string(s.substr(0, j))});
      i = j;
    } else if (s.size() >= 3 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/') &&
               s[2] != '\\' && s[2] != '/') {
      std::size_t j = take_until_sep(2);
      if (j < s.size()) j = take_until_sep(j + 1);
      out.push_back({CompKind::Prefix, std::string(s.substr(0, j))});
      i = j;
    } else if (has_drive(s)) {
      out.push_back({CompKind::Prefix, std::string(s.substr(0, 2))});
      i = 2;
    }
  }
  // At most one root is recorded; further separators in a row yield empty pieces, which the loop
  // skips.
  if (i < s.size() && is_sep(s[i])) {
    out.push_back({CompKind::Root, {}});
    ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    const std::string_view piece = s.substr(i, j - i);
    if (piece.empty()) {
    } else if (piece == ".") {
      // Only a `.` at the very start becomes a component: `./a` gives one, `/./a` and `a/./b` do
      // not.
      if (first && out.empty()) out.push_back({CompKind::CurDir, "."});
    } else if (piece == "..") {
      out.push_back({CompKind::ParentDir, ".."});
    } else {
      out.push_back({CompKind::Normal, std::string(piece)});
    }
    first = false;
    i = j + 1;
  }
  return out;
}

// Names are parted by `need_sep`, which a prefix leaves unset. `C:a\b` thus comes back unchanged
// and not as `C:\a\b`, which would turn a drive-relative path into an absolute one.
std::string rebuild(const std::vector<Comp>& comps, char sep) {
  std::string out;
  bool need_sep = false;
  for (const auto& c : comps) {
    switch (c.kind) {
      case CompKind::Prefix:
        out += c.text;
        break;
      case CompKind::Root:
        out.push_back(sep);
        need_sep = false;
        continue;
      default:
        if (need_sep) out.push_back(sep);
        out += c.text;
        need_sep = true;
        continue;
    }
  }
  return out;
}


// `kept` works as a stack. `/a/b/../../..` pushes the root, `a` and `b`, pops both names, and
// keeps the last `..` because the root is not a name, giving `/..`.
Path lexical_normalize(const Path& p) {
  const std::string s = lossy(p);
  std::vector<Comp> kept;
  for (auto& c : components(s)) {
    if (c.kind == CompKind::CurDir) continue;
    if (c.kind == CompKind::ParentDir && !kept.empty() && kept.back().kind == CompKind::Normal) {
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(c));
  }
  // The separator follows the input's form, since the components no longer tell which grammar
  // split them.
  return Path(rebuild(kept, windows_form(s) ? '\\' : '/'));
}

std::string display_path_slashes(const Path& p) {
  std::string s = lossy(p);
  // The longer UNC prefix must be tested first, as it also begins with the shorter one.
  if (s.size() >= 8 && s.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    s = "\\\\" + s.substr(8);
  } else if (s.size() >= 4 && s.compare(0, 4, "\\\\?\\") == 0) {
    s = s.substr(4);
  }
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string path_match_key(const Path& p) {
  const std::string s = lossy(p);
  std::string key = display_path_slashes(lexical_normalize(p));
  // The form is judged on the original text: `\a\.\b` has become `/a/b` in the key and would no
  // longer count as Windows.
  if (windows_form(s)) key = common::ascii::lower(key);
  while (key.size() > 1 && key.back() == '/' && !(key.size() == 3 && key[1] == ':')) key.pop_back();
  return key;
}

}  // namespace before

TEST(PathNorm, TextRoadGivesTheAnswersOfThePathObjectRoad) {
  std::vector<std::string> paths = {
      "", ".", "..", "/", "//", "///", "/.", "/..", "a", "a/", "a//b", "./a", "a/.", "a/./b",
      "a/../b", "../a", "../../a/..", "/a/b/../../..", "/a/b/", "/a//b//", "a/b/c/../../d",
      "/tmp/x/\xff\xfe/y", "/tmp/\xc3\xa4/../b", "C:", "C:\\", "C:\\a\\..\\b", "c:/a/./b/",
      "C:a\\b", "\\\\srv\\share\\a\\..", "//srv/share/x", "\\\\?\\C:\\x\\..\\y",
      "\\\\?\\UNC\\srv\\s\\x", "\\\\?\\weird/x", "\\\\.\\pipe\\x", "a\\b/c", "\\a\\.\\b",
      "/home/U/repo/", "~/x/../y", "-/x", "a/...", "/.../..", "/a/b/c/d/e/f/g/h/../../../../x",
  };
  // Every mix of a few steps, so joins of dots, separators and names are all met.
  const char* steps[] = {"a", ".", "..", "", "\\", "C:", "b."};
  // Seven steps in three places give 343 triples and, at two spellings each, 686 paths. An empty
  // step yields doubled separators, and the backslash in the second spelling forces the Windows
  // grammar on a path that starts with `/`.
  for (const char* x : steps)
    for (const char* y : steps)
      for (const char* z : steps) {
        paths.push_back(std::string(x) + "/" + y + "/" + z);
        paths.push_back("/" + std::string(x) + "/" + y + "\\" + z + "/");
      }
  for (const auto& s : paths) {
    const fs::path p(s);
    // Native strings are compared because path equality works by components and would let `a//b`
    // pass for `a/b`.
    EXPECT_EQ(pn::lexical_normalize(p).native(), before::lexical_normalize(p).native()) << s;
    EXPECT_EQ(pn::path_match_key(p), before::path_match_key(p)) << s;
    EXPECT_EQ(pn::display_path_slashes(p), before::display_path_slashes(p)) << s;
  }
}

// The text road takes plain absolute paths only, and answers them as the general rule does.
TEST(PathNorm, LenientPlainTakesOnlyPlainPaths) {
  const fs::path tmp = fs::temp_directory_path() / ("path_norm_plain_" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "d");
  const std::string t = tmp.native();
  // Names such as `.x`, `..x` and `...` merely start with dots and are plain; `.` and `..` as
  // whole steps are refused, along with empty steps, backslashes, invalid UTF-8 and relative text.
  const std::pair<std::string, bool> cases[] = {
      {t + "/d/x", true},        {t + "/d/.x", true},       {t + "/d/..x", true},
      {t + "/d/...", true},      {t + "/d/\xc3\xa4", true}, {t + "/d//x", false},
      {t + "/d/./x", false},     {t + "/d/../x", false},    {t + "/d/.", false},
      {t + "/d/..", false},      {t + "/d/", false},        {t + "/d\\x", false},
      {t + "/d/\xff", false},    {"d/x", false},            {"/", false},
      {"", false},
  };
  for (const auto& [in, plain] : cases) {
    const auto got = pn::canonicalize_lenient_plain(in);
    EXPECT_EQ(got.has_value(), plain) << in;
    EXPECT_EQ(pn::plain_absolute(in), plain) << in;
    // The step rule alone takes any bytes.
    EXPECT_EQ(pn::plain_absolute_steps(in), plain || in == t + "/d/\xff") << in;
    if (got) {
      EXPECT_EQ(fs::path(*got), pn::canonicalize_lenient(fs::path(in))) << in;
    }
  }
  fs::remove_all(tmp);
}
