// The uv cache's incomplete-wheel check on small unpacked wheels made in a temp folder.
#include <gtest/gtest.h>

#include <fstream>

#include "gc/gc/cli/uv_archive.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace cli = dorv::gc::cli;

namespace {

// An unpacked wheel in a temp folder that starts empty and is filled by each test block. `tmp`
// must stay declared before `root`, which is built from it.
struct Wheel {
  dorv::test::TempDir tmp{"dorv-uv-archive"};
  fs::path root = tmp.path() / "entry";
  Wheel() { fs::create_directories(root); }
  void file(const std::string& rel, const std::string& text = "") {
    // Parents are made first because an ofstream creates no folders and would fail without a
    // sound.
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  std::optional<std::string> reason() {
    auto r = cli::uv_archive_incomplete_reason({root});
    if (!r) return std::nullopt;
    return r->reason;
  }
};

}  // namespace

TEST(UvArchive, RecordLinePaths) {
  struct Case {
    std::string line;
    std::optional<std::string> path;
  };
  // The expected paths are what is left after cutting two comma fields from the right, so
  // "a,b,c,sha256=x,3" gives "a,b,c". In a quoted path the outer quotes go and a doubled quote
  // becomes one. A line with fewer than two commas has no path.
  const std::vector<Case> cases = {
      {"pkg/__init__.py,sha256=abc,12", "pkg/__init__.py"},
      {"a,b,c,sha256=x,3", "a,b,c"},
      {"\"we\"\"ird,name.py\",sha256=x,3", "we\"ird,name.py"},
      {"pkg-1.0.dist-info/RECORD,,", "pkg-1.0.dist-info/RECORD"},
      {"only,one", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::record_line_path(c.line), c.path) << c.line;
}

TEST(UvArchive, IncompleteWheelsNameWhatIsMissing) {
  {
    Wheel w;
    w.file("pkg/__init__.py");
    EXPECT_EQ(w.reason(), "missing .dist-info directory");
  }
  {
    Wheel w;
    fs::create_directories(w.root / "pkg-1.0.dist-info");
    EXPECT_EQ(w.reason(), "missing pkg-1.0.dist-info/RECORD");
  }
  {
    Wheel w;  // two dist-info folders: cannot be judged
    fs::create_directories(w.root / "a-1.dist-info");
    fs::create_directories(w.root / "b-1.dist-info");
    EXPECT_EQ(w.reason(), std::nullopt);
  }
  {
    Wheel w;
    w.file("pkg/__init__.py");
    w.file("pkg-1.0.dist-info/RECORD",
           "pkg/__init__.py,sha256=a,1\r\n"
           "../outside.py,sha256=b,2\n"
           "/abs/path.py,sha256=c,3\n"
           "pkg/gone.py,sha256=d,4\n"
           "pkg/also_gone.py,sha256=e,5\n");
    // Climbing and absolute paths are skipped; the first missing file stops the check.
    EXPECT_EQ(w.reason(), "missing pkg/gone.py");
  }
  {
    Wheel w;
    w.file("pkg/__init__.py");
    // RECORD lists itself without hash or size; empty fields do not make an entry incomplete.
    w.file("pkg-1.0.dist-info/RECORD", "pkg/__init__.py,sha256=a,1\npkg-1.0.dist-info/RECORD,,\n");
    EXPECT_EQ(w.reason(), std::nullopt);
  }
  // An entry folder that does not exist gives no reason, unlike one that lacks its .dist-info.
  EXPECT_EQ(cli::uv_archive_incomplete_reason({"/nonexistent/entry"}), std::nullopt);
}

TEST(UvArchive, ExtensionIsAppendedToTheFileName) {
  // The suffix is added, not swapped: replacing the extension would give a/b.tmp.
  EXPECT_EQ(cli::path_with_extension_appended("a/b.json", "tmp"), fs::path("a/b.json.tmp"));
  EXPECT_EQ(cli::path_with_extension_appended("a/entry", "http"), fs::path("a/entry.http"));
}
