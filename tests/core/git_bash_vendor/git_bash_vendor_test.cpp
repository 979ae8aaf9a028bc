// The portable Git Bash bundle: the manifest's checks, the size and digest proof, the unpack into
// a digest-named folder with its completion marker, a marker that does not vouch for a damaged
// bundle, and the download from a loopback server.
#include "core/git_bash_vendor/git_bash_vendor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ascii.hpp"
#include "common/sha256.hpp"
#include "core/http_server/server.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::git_bash_vendor {
namespace {

namespace fs = std::filesystem;
using Kind = GitBashError::Kind;

// A zip made by Python's writer from `entries` (a Python list of (name, data) pairs).
std::string make_zip(const fs::path& dir, const std::string& entries) {
  // The entry list is pasted into the script as Python source, while the output path travels as
  // sys.argv[1] and needs no escaping for Python.
  const auto script = dir / "zip.py";
  const auto out = dir / "bundle.zip";
  test::write_file(script,
                   "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                   "for n, d in " +
                       entries + ":\n    z.writestr(n, d)\nz.close()\n");
  // A host where python3 cannot run is reported here first, before the sizes and digests taken
  // from the zip are used.
  EXPECT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "'").c_str()), 0);
  return test::slurp(out);
}

// Fills the table with well-formed values, so a caller that passes a bad digest or size gets a
// manifest wrong in that one key. The size is signed so that a test can write -1 into the text.
std::string manifest_text(const std::string& sha, std::int64_t size,
                          const std::string& extra = "") {
  return "[git_bash_bin]\nurl = \"http://127.0.0.1/x.zip\"\nsize_bytes = " + std::to_string(size) +
         "\nsha256 = \"" + sha + "\"\nupstream_repo = \"o/r\"\nupstream_commit_sha = \"" +
         std::string(40, 'a') + "\"\nrelative_bash_path = \"git-bash-bin/bash.exe\"\n" + extra;
}

// A matching set: a zip, a manifest whose size and digest are computed from that same zip, and a
// home that does not exist yet. Tests change one part of the set to provoke one failure.
struct Bundle {
  test::TempDir tmp{"git-bash"};
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path home = tmp.path() / "home";
  std::string zip;
  GitBashManifest m;
  int fetches = 0;
  explicit Bundle(const std::string& entries =
                      "[('git-bash-bin/bash.exe', 'MZ'), "
                      "('git-bash-bin/usr/bin/ls.exe', 'MZ')]") {
    zip = make_zip(tmp.path(), entries);
    // The manifest passes through the real parser instead of being filled in by hand, so the tests
    // work with whatever parse_manifest makes of the text.
    auto parsed = parse_manifest(manifest_text(common::sha256::hex(zip), zip.size()));
    EXPECT_TRUE(parsed) << parsed.error().message();
    m = *parsed;
  }
  Fetch serve(std::string body) {
    return [this, body](const std::string&) -> common::Result<std::string, GitBashError> {
      ++fetches;
      return body;
    };
  }
};

TEST(GitBashManifest, EveryKeyIsChecked) {
  // Upper-case hexadecimal digits are accepted in a digest.
  const std::string sha(64, 'A');
  ASSERT_TRUE(parse_manifest(manifest_text(sha, 9384477)));
  EXPECT_EQ(parse_manifest(manifest_text(sha, 9384477))->size_bytes, 9384477u);
  struct Case {
    std::string text, detail;
  };
  // Several cases also fix the order of the checks. The third has no url, yet the size is
  // reported, so the size is judged first. The fourth has the malformed digest "s", yet the absent
  // path is reported, so the keys are read as strings before the digest's form is looked at. An
  // absent key and one of the wrong type give the same message.
  const Case cases[] = {
      {"x = 1\n", "missing [git_bash_bin]"},
      {manifest_text(sha, -1), "git_bash_bin.size_bytes must be a non-negative integer"},
      {"[git_bash_bin]\nsize_bytes = \"9\"\n",
       "git_bash_bin.size_bytes must be a non-negative integer"},
      {"[git_bash_bin]\nsize_bytes = 1\nurl = \"u\"\nsha256 = \"s\"\nupstream_repo = \"o\"\n"
       "upstream_commit_sha = \"c\"\n",
       "git_bash_bin.relative_bash_path must be a string"},
      {"[git_bash_bin]\nsize_bytes = 1\nurl = 5\n", "git_bash_bin.url must be a string"},
      {manifest_text("abc", 1), "git_bash_bin.sha256 must be 64 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, Kind::manifest);
    EXPECT_EQ(r.error().message(), "embedded git-bash-bin.toml malformed: " + c.detail);
  }
  // Broken TOML rather than a bad key: only the fixed prefix is compared.
  auto bad = parse_manifest("[git_bash_bin");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("embedded git-bash-bin.toml malformed: "));
  // This build carries no digest of the real bundle: it refuses instead of trusting a download.
  EXPECT_FALSE(load_manifest());
}

TEST(GitBashBundle, ProvisionsOnceIntoTheDigestFolder) {
  Bundle b;
  auto bash = ensure_git_bash_with(b.home, b.m, b.serve(b.zip));
  ASSERT_TRUE(bash) << bash.error().message();
  // The folder name carries just the first 12 digits of the digest; the marker inside holds all
  // 64, which is what tells two bundles with the same prefix apart.
  const auto folder = b.home / ".dorv/vendor/win32" / ("git-bash-bin-" + b.m.sha256.substr(0, 12));
  EXPECT_EQ(bundle_dir(b.home, b.m.sha256), folder);
  EXPECT_EQ(*bash, folder / "git-bash-bin/bash.exe");
  EXPECT_EQ(test::slurp(complete_marker_path(b.home, b.m.sha256)), b.m.sha256);
  EXPECT_EQ(test::slurp(folder / "git-bash-bin/usr/bin/ls.exe"), "MZ");
  // Complete: no second download.
  EXPECT_TRUE(ensure_git_bash_with(b.home, b.m, b.serve(b.zip)));
  EXPECT_EQ(b.fetches, 1);
  // A marker does not vouch for a bundle whose bash is gone, nor for another digest's content.
  fs::remove(*bash);
  EXPECT_TRUE(ensure_git_bash_with(b.home, b.m, b.serve(b.zip)));
  EXPECT_EQ(b.fetches, 2);
  EXPECT_TRUE(fs::exists(*bash));
  // Bash is back in place by now, so only the marker's content, well formed but of another digest,
  // can cause the third fetch.
  test::write_file(complete_marker_path(b.home, b.m.sha256), std::string(64, '0'));
  EXPECT_TRUE(ensure_git_bash_with(b.home, b.m, b.serve(b.zip)));
  EXPECT_EQ(b.fetches, 3);
  // A manifest digest in upper case matches the computed lower-case one.
  Bundle u;
  u.m.sha256 = common::ascii::upper(u.m.sha256);
  EXPECT_TRUE(ensure_git_bash_with(u.home, u.m, u.serve(u.zip)));
}

TEST(GitBashBundle, AWrongDownloadOrTreeLeavesNoMarker) {
  Bundle b;
  // One byte short makes both the size and the digest wrong; the size message shows that the
  // length is compared first.
  auto short_body = ensure_git_bash_with(b.home, b.m, b.serve(b.zip.substr(1)));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().message(), "git-bash-bin.zip size mismatch: expected " +
                                              std::to_string(b.zip.size()) + " bytes, observed " +
                                              std::to_string(b.zip.size() - 1));
  EXPECT_FALSE(fs::exists(bundle_dir(b.home, b.m.sha256)));
  std::string other = b.zip;
  // Flipping one bit of the last byte keeps the length, so the body gets past the size check and
  // fails on the digest.
  other.back() ^= 1;
  auto digest = ensure_git_bash_with(b.home, b.m, b.serve(other));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "git-bash-bin.zip sha256 mismatch: expected " + b.m.sha256 +
                                          ", observed " + common::sha256::hex(other));
  EXPECT_FALSE(fs::exists(complete_marker_path(b.home, b.m.sha256)));

  // This zip matches its own manifest in size and digest, so the failure comes only after
  // unpacking, when bash.exe is looked for.
  Bundle empty("[('git-bash-bin/sh.exe', 'MZ')]");
  auto missing = ensure_git_bash_with(empty.home, empty.m, empty.serve(empty.zip));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "extracted git-bash-bin.zip is missing git-bash-bin/bash.exe (looked under " +
                bundle_dir(empty.home, empty.m.sha256).string() + ")");
  EXPECT_FALSE(fs::exists(complete_marker_path(empty.home, empty.m.sha256)));

  // The bundle does contain bash.exe and its digest matches, so the entry that climbs out of the
  // folder is the only reason for the refusal.
  Bundle hostile("[('../escape.exe', 'MZ'), ('git-bash-bin/bash.exe', 'MZ')]");
  auto refused = ensure_git_bash_with(hostile.home, hostile.m, hostile.serve(hostile.zip));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::zip);
  EXPECT_TRUE(refused.error().message().starts_with("zip: ")) << refused.error().message();
  EXPECT_FALSE(fs::exists(hostile.home / ".dorv/vendor/escape.exe"));
  EXPECT_FALSE(fs::exists(complete_marker_path(hostile.home, hostile.m.sha256)));
}

TEST(GitBashBundle, TheDownloadComesFromTheAddress) {
  Bundle b;
  // Port 0 lets the system choose a free port. The handler holds b by reference, which works
  // because the server is declared later and so destroyed first.
  auto server = http_server::Server::bind_loopback(0, {}, [&](http_server::Request req) {
    if (req.target() == "/git-bash-bin.zip")
      std::move(req).respond(http_server::Reply{200, {}, b.zip});
    else
      std::move(req).respond(http_server::Reply{404, {}, "no"});
  });
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->start("git-bash-test"));
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  // Only the address is replaced; size and digest still describe b.zip, so the served bytes must
  // arrive unchanged.
  b.m.url = base + "/git-bash-bin.zip";
  auto bash = ensure_git_bash_with(b.home, b.m, fetch_git_bash_bundle);
  ASSERT_TRUE(bash) << bash.error().message();
  // The 404 has a body, "no", but it must come back as a fetch error and not as bundle bytes.
  auto missing = fetch_git_bash_bundle(base + "/gone.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::fetch);
  EXPECT_TRUE(missing.error().message().starts_with("fetch " + base + "/gone.zip: "))
      << missing.error().message();
}

}  // namespace
}  // namespace dorv::git_bash_vendor
