// The driver's release catalog, download, verification and activation against a loopback
// release host serving a small real tar.gz of known digest.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/computer_use/lazy_mcp/catalog.hpp"
#include "agents/computer_use/lazy_mcp/install.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace {

namespace lm = dorv::computer_use::lazy_mcp;
namespace fs = std::filesystem;
using dorv::self_install::catalog::hosts_for;

// Runs the driver's install path against a loopback server: the catalog names a release URL, that
// URL redirects to a download path, and the served bytes are a real tar.gz. The fixture builds the
// archive first, takes its digest for the catalog, and points the location's hosts at the server.
// The server's download count then shows whether an install was reused or fetched again. Some
// tests hand crafted archives straight to the unpacking step, and the DriverCatalog tests check
// URLs, versions and catalog documents without a server.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A gzip-compressed tar holding one top folder with the driver in it.
std::string make_archive(const fs::path& dir) {
  fs::create_directories(dir / "pkg" / "computer-use");
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before tar reads it.
  std::ofstream(dir / "pkg" / "computer-use" / "zeto-driver") << "#!/bin/sh\necho driver\n";
  const auto out = dir / "a.tar.gz";
  // With -C the entry names start at computer-use/, giving the archive a single top folder. The
  // installed driver is later expected directly under the install root, without that folder.
  const std::string cmd =
      fmt::format("tar -C '{}' -czf '{}' computer-use", (dir / "pkg").string(), out.string());
  // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_all(out);
}

// Serves the catalog, the release URL and the redirect target. The handler captures this, so the
// object must stay where it was built. The server is declared last, so the fields its handler
// reads are built before it and destroyed after it. The archive and digest are filled in later,
// and must be set before the first request.
struct ReleaseHost {
  std::string archive, sha;
  std::string version = "1.2.3";
  // Counts replies that carry the archive, not redirects or catalog requests. It is atomic because
  // the handler may run on another thread than the test that reads it.
  std::atomic<int> downloads{0};
  std::string catalog_override;
  vantor_test::LoopbackServer server{[this](const vantor_test::SeenRequest& r) {
    vantor_test::Reply rep;
    // Built again for each request, so the path follows the current version; with 1.2.3 it ends in
    // computer-use-v1.2.3/zd.tar.gz.
    const std::string rel =
        "/orbek-hq/computer-use/releases/download/computer-use-v" + version + "/zd.tar.gz";
    if (r.target == "/computer-use/install/manifest.json") {
      // An empty override means the generated catalog; other text is served as it is, which lets a
      // test supply a broken one.
      rep.body = catalog_override.empty() ? catalog() : catalog_override;
    } else if (r.target == rel) {
      rep.status = 302;
      // The target carries a query, which the URL rule refuses on a first URL but accepts on a
      // redirect, so the download has to tell the two apart.
      rep.headers = {{"Location", server.base() + "/cdn/zd.tar.gz?sig=abc"}};
    } else if (r.target == "/cdn/zd.tar.gz?sig=abc") {
      ++downloads;
      rep.body = archive;
    } else {
      rep.status = 404;
    }
    return rep;
  }};

  std::string origin() const { return server.base(); }
  // Made on demand because its URLs need the running server's address and its digest is only known
  // after setup. The size and digest come from the same archive the server sends, so an untouched
  // download passes both checks. The arch follows the host, while the os is fixed at linux.
  std::string catalog() const {
    nlohmann::json c = {
        {"schema_version", 1},
        {"kind", "Catalog"},
        {"tool", "computer-use"},
        {"online_url", origin() + "/computer-use/install/manifest.json"},
        {"channels", {{"latest-stable", version}}},
        {"releases",
         {{{"version", version},
           {"platforms",
            {{{"platform", {{"os", "linux"}, {"arch", lm::host_query().arch}}},
              {"asset",
               {{"filename", "zd.tar.gz"},
                {"media_type", "application/gzip"},
                {"size_bytes", archive.size()},
                {"sha256", sha},
                {"urls",
                 {origin() + "/orbek-hq/computer-use/releases/download/computer-use-v" + version +
                  "/zd.tar.gz"}}}}}}}}}}};
    return c.dump();
  }
};

// Gives each test its own temporary folder, server and driver location, so installs and download
// counts don't carry over between tests.
class DriverInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    host.archive = make_archive(tmp.path() / "src");
    // Must follow the archive, since the digest is taken from its bytes.
    host.sha = ::common::sha256::hex(host.archive);
    // The home folder isn't created here, so a first install also has to make the folders it
    // needs.
    loc.home = tmp.path() / "home";
    // The optional is read without a check, so these tests need a host platform that has a pinned
    // asset.
    loc.pinned = *lm::pinned_asset_for(lm::host_query().key);
    // Puts the loopback origin in place of the public hosts, so that its URLs pass the approval
    // rule.
    loc.hosts = hosts_for(host.origin());
  }
  dorv::test::TempDir tmp;
  ReleaseHost host;
  lm::DriverLocation loc;
};

TEST_F(DriverInstall, FirstUseDownloadsVerifiesAndActivates) {
  EXPECT_EQ(lm::resolve_driver(loc).kind, lm::ResolvedDriver::Kind::not_installed);
  std::vector<std::string> progress;
  lm::ProgressCallback cb = [&](const std::string& l) { progress.push_back(l); };
  auto got = lm::ensure_driver_installed(loc, &cb);
  ASSERT_TRUE(got) << got.error().message();
  // The install folder depends on both version and archive digest, so the expected path is derived
  // from the same two values the catalog announced.
  const auto root = lm::driver_install_dir(loc.home, "1.2.3", host.sha);
  EXPECT_EQ(got->path, root / "zeto-driver");
  EXPECT_EQ(read_all(got->path), "#!/bin/sh\necho driver\n");
  // The pin holds the archive's digest, then the executable's.
  EXPECT_EQ(read_all(root / ".dorv-pin"),
            host.sha + "\n" + ::common::sha256::hex(read_all(got->path)) + "\n");
  auto rec = lm::read_active_record(loc.home);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, "1.2.3");
  EXPECT_EQ(rec->binary, "zeto-driver");
  EXPECT_EQ(read_all(lm::active_record_path(loc.home)).back(), '\n');
  // No staging folder is left beside the release.
  int entries = 0;
  // The release folder's parent is listed because a leftover staging folder would sit there as a
  // second entry.
  for (auto& e : fs::directory_iterator(root.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // Found again without a download.
  auto r = lm::resolve_driver(loc);
  EXPECT_EQ(r.kind, lm::ResolvedDriver::Kind::found);
  EXPECT_EQ(r.path, got->path);
  ASSERT_TRUE(lm::ensure_driver_installed(loc, nullptr));
  ASSERT_TRUE(lm::install_driver(loc));
  // Two more install calls went through different entry points; either one fetching again would
  // have raised the count above 1.
  EXPECT_EQ(host.downloads, 1);
}

TEST_F(DriverInstall, ModifiedExecutableIsNotTrustedAndIsReplaced) {
  auto got = lm::ensure_driver_installed(loc, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  // Appending changes the executable's digest but leaves the pin file alone, so the two no longer
  // agree.
  std::ofstream(got->path, std::ios::app) << "tampered\n";
  // A changed file reads as not installed rather than as a separate error, which lets the ordinary
  // install path replace it.
  EXPECT_EQ(lm::resolve_driver(loc).kind, lm::ResolvedDriver::Kind::not_installed);
  auto again = lm::ensure_driver_installed(loc, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_all(again->path), "#!/bin/sh\necho driver\n");
  // One download for the first install and one for the repair: the archive is fetched again.
  EXPECT_EQ(host.downloads, 2);
}

TEST_F(DriverInstall, ArchiveChecksComeBeforeAnyWrite) {
  const auto root = tmp.path() / "r" / "v-1";
  // One extra byte would also spoil the digest, so getting the size message shows that the length
  // is compared first.
  auto longer = lm::install_driver_archive(root, host.archive + "x", host.archive.size(), host.sha,
                                           lm::ArchiveKind::tar_gz, "zeto-driver");
  EXPECT_EQ(longer.error().message(),
            fmt::format("zeto-driver archive is {} bytes, expected size is {}",
                        host.archive.size() + 1, host.archive.size()));
  std::string flipped = host.archive;
  // Flipping one bit keeps the length the same, so the size check passes and only the digest can
  // fail.
  flipped[flipped.size() / 2] ^= 1;
  auto bad = lm::install_driver_archive(root, flipped, flipped.size(), host.sha,
                                        lm::ArchiveKind::tar_gz, "zeto-driver");
  EXPECT_EQ(bad.error().message(), "zeto-driver archive digest mismatch; refusing to unpack it");
  // Even the parent folder is absent, so both refusals came before anything was created on disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "r"));
  // Size and digest are right here. The missing executable only shows after unpacking, so this
  // failure does reach the disk and has to clean up.
  auto missing = lm::install_driver_archive(root, host.archive, host.archive.size(), host.sha,
                                            lm::ArchiveKind::tar_gz, "bin/other");
  EXPECT_EQ(missing.error().message(), "zeto-driver archive has no bin/other executable");
  // The failed staging folder is gone too.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "r"));
}

TEST_F(DriverInstall, HostileArchiveEntryIsRefused) {
  // A tar whose member climbs out of the staging folder.
  const auto dir = tmp.path() / "evil";
  // The folder a stays empty; it exists so that ../x, taken from inside it, names the file written
  // next.
  fs::create_directories(dir / "a");
  std::ofstream(dir / "x") << "x";
  const auto out = tmp.path() / "evil.tar.gz";
  // --absolute-names stops tar from stripping the leading ../ from the member name, which would
  // make the entry harmless.
  ASSERT_EQ(std::system(fmt::format("tar -C '{}/a' -czf '{}' --absolute-names ../x", dir.string(),
                                    out.string())
                            .c_str()),
            0);
  const auto bytes = read_all(out);
  // The size and digest are computed from these very bytes, so both checks pass and the refusal
  // has to come from unpacking.
  auto r = lm::install_driver_archive(tmp.path() / "r" / "v-1", bytes, bytes.size(),
                                      ::common::sha256::hex(bytes), lm::ArchiveKind::tar_gz,
                                      "zeto-driver");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("unpack zeto-driver archive: "));
  // Staging happens in a folder under r, so an entry named ../x would have landed here.
  EXPECT_FALSE(fs::exists(tmp.path() / "r" / "x"));
}

TEST_F(DriverInstall, OverrideAndActiveRecordRules) {
  // A copy, so that loc keeps no override.
  auto o = loc;
  // A directory exists and usually has execute bits, yet it must not count as a driver.
  o.override_path = tmp.path();
  EXPECT_EQ(lm::resolve_driver(o).kind, lm::ResolvedDriver::Kind::override_not_executable);
  // An unusable override is an error that names the variable; install_driver doesn't quietly
  // download a release in its place.
  EXPECT_EQ(lm::install_driver(o).error().message(),
            fmt::format("DORV_ZETO_DRIVER={} is not an executable file; fix or unset it",
                        tmp.path().string()));
  std::ofstream(tmp.path() / "anything") << "x";
  o.override_path = tmp.path() / "anything";
  EXPECT_EQ(lm::resolve_driver(o).kind, lm::ResolvedDriver::Kind::found);
  EXPECT_EQ(host.downloads, 0);

  const auto p = lm::active_record_path(loc.home);
  fs::create_directories(p.parent_path());
  const std::string good(64, 'a');
  // Each row pairs a record with whether it counts. The refused ones have a doubled dot or a slash
  // in the version, an upper-case digest, a binary path that climbs out of its folder, or text
  // that isn't JSON.
  for (const auto& [doc, counts] : std::vector<std::pair<std::string, bool>>{
           {R"({"version":"1.2.3","target":"linux-x64","sha256":")" + good +
                R"(","binary":"zeto-driver"})",
            true},
           {R"({"version":"1..3","target":"linux-x64","sha256":")" + good +
                R"(","binary":"zeto-driver"})",
            false},
           {R"({"version":"1.2.3","target":"linux-x64","sha256":")" + std::string(64, 'A') +
                R"(","binary":"zeto-driver"})",
            false},
           {R"({"version":"a/b","target":"x","sha256":")" + good + R"(","binary":"z"})", false},
           {R"({"version":"1","target":"x","sha256":")" + good + R"(","binary":"../z"})", false},
           {"not json", false}}) {
    // Opening the stream truncates the file, so each row fully replaces the one before it, and the
    // temporary closes before the record is read.
    std::ofstream(p) << doc;
    EXPECT_EQ(lm::read_active_record(loc.home).has_value(), counts) << doc;
  }
}

TEST_F(DriverInstall, BadCatalogFallsBackToThePinnedRelease) {
  // Valid JSON of the right kind but with every other field missing, so the request succeeds and
  // the parsing fails.
  host.catalog_override = R"({"kind":"Catalog"})";
  auto rel = lm::resolve_driver_release(loc.pinned, loc.hosts);
  // The server's own version is 1.2.3, so 0.57.3 can only have come from the pin. The caller gets
  // a usable release instead of an error.
  EXPECT_EQ(rel.version, "0.57.3");
  EXPECT_EQ(rel.url, host.origin() +
                         "/orbek-hq/computer-use/releases/download/computer-use-v0.57.3/" +
                         std::string(loc.pinned.file_name));
}

TEST(DriverCatalog, UrlRule) {
  const auto h = hosts_for(std::nullopt);
  const std::string rel =
      "https://github.com/orbek-hq/computer-use/releases/download/computer-use-v0.57.3/";
  // The field first marks a URL taken from the catalog, as opposed to one reached by a redirect;
  // ok is the expected verdict.
  struct Case {
    std::string url;
    bool first;
    bool ok;
  };
  // A first URL must match the https release path of the requested version exactly: a query, a
  // fragment, an explicit port (even 443), credentials or version 0.57.4 each fail it. The asset
  // hosts are accepted only after a redirect, and there a query is allowed.
  for (const auto& c : std::vector<Case>{
           {rel + "a.tar.gz", true, true},
           {rel + "a.tar.gz?x=1", true, false},
           {"https://github.com/orbek-hq/computer-use/releases/download/computer-use-v0.57.4/a",
            true, false},
           {"https://objects.githubusercontent.com/a?sig=1", true, false},
           {"https://objects.githubusercontent.com/a?sig=1", false, true},
           {"https://release-assets.githubusercontent.com/x", false, true},
           {"https://evil.example/a", false, false},
           {"http://github.com/orbek-hq/computer-use/releases/download/computer-use-v0.57.3/a",
            true, false},
           {"https://github.com:443/orbek-hq/computer-use/releases/download/computer-use-v0.57.3/a",
            true, false},
           {"https://u:p@github.com/orbek-hq/computer-use/releases/download/computer-use-v0.57.3/a",
            true, false},
           {rel + "a#frag", true, false},
       }) {
    auto r = lm::check_driver_url(h, c.url, "0.57.3", c.first);
    // The function returns the error text, so an empty optional means the URL was approved.
    EXPECT_EQ(!r.has_value(), c.ok) << c.url;
    // The URL parser itself refuses credentials in the authority.
    if (r && c.url.find('@') == std::string::npos) {
      EXPECT_EQ(*r, "unapproved zeto-driver download URL") << c.url;
    }
  }
  EXPECT_EQ(*lm::check_driver_url(h, "not a url", "0.57.3", true),
            "invalid zeto-driver download URL");
}

TEST(DriverCatalog, PlainVersionsAndPlatformKeys) {
  EXPECT_TRUE(lm::is_plain_version("0.57.10"));
  // In order: too few parts, a suffix, a leading zero, an empty part, too many parts, and no text
  // at all.
  for (auto v : {"0.57", "0.57.3-beta", "01.2.3", "1..3", "1.2.3.4", ""})
    EXPECT_FALSE(lm::is_plain_version(v)) << v;
  // These keys use win32 and darwin with x64 and arm64, whereas catalog entries say windows and
  // x86_64. A query therefore carries both spellings.
  EXPECT_EQ(lm::platform_key(lm::HostOs::windows, false), "win32-x64");
  EXPECT_EQ(lm::platform_key(lm::HostOs::macos, true), "darwin-arm64");
  EXPECT_EQ(lm::platform_key(lm::HostOs::other, false), std::nullopt);
  EXPECT_TRUE(lm::pinned_driver_asset().has_value());
}

TEST(DriverCatalog, ParseChecksInOrder) {
  const auto h = hosts_for(std::nullopt);
  const std::string url =
      "https://github.com/orbek-hq/computer-use/releases/download/computer-use-v1.0.0/a.zip";
  // Builds a catalog that is valid apart from what the caller passes in, so each failure below
  // comes from one known change.
  auto doc = [&](nlohmann::json asset, std::string os = "windows", std::string arch = "x86_64") {
    return nlohmann::json{
        {"schema_version", 1},
        {"kind", "Catalog"},
        {"tool", "computer-use"},
        {"online_url", lm::catalog_url(h)},
        {"channels", {{"latest-stable", "1.0.0"}}},
        {"releases",
         {{{"version", "1.0.0"},
           {"platforms", {{{"platform", {{"os", os}, {"arch", arch}}}, {"asset", asset}}}}}}}};
  };
  const nlohmann::json asset = {{"filename", "a.zip"},
                                {"media_type", "application/zip"},
                                {"size_bytes", 10},
                                {"sha256", std::string(64, 'b')},
                                {"urls", {url}}};
  const lm::CatalogQuery win{"windows", "x86_64", "win32-x64"};
  auto ok = lm::parse_catalog_release(h, doc(asset).dump(), win);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->driver_path, "zeto-driver.exe");
  EXPECT_EQ(ok->kind, lm::ArchiveKind::zip);
  // Replaces one asset field in a copy and returns the resulting message. It reads the error
  // directly, so it is only for changes that make parsing fail.
  auto with = [&](const char* key, nlohmann::json v) {
    auto a = asset;
    a[key] = v;
    return lm::parse_catalog_release(h, doc(a).dump(), win).error().message();
  };
  EXPECT_EQ(with("size_bytes", 0), "computer-use asset missing positive size_bytes");
  EXPECT_EQ(with("size_bytes", -1), "computer-use asset missing positive size_bytes");
  EXPECT_EQ(with("size_bytes", 12.5), "computer-use asset missing positive size_bytes");
  EXPECT_EQ(with("sha256", std::string(64, 'B')), "computer-use asset missing valid sha256");
  EXPECT_EQ(with("filename", "a/b.zip"), "computer-use asset missing valid filename");
  EXPECT_EQ(with("media_type", "text/plain"), "unsupported computer-use media_type: text/plain");
  EXPECT_EQ(with("urls", {url + "?q=1"}), "unapproved zeto-driver download URL");
  // b.zip is a valid name in itself; it fails because the URL still ends in a.zip.
  EXPECT_EQ(with("filename", "b.zip"), "computer-use asset URL does not match filename");
  auto d = doc(asset);
  // One trailing slash is enough, as the address is compared exactly.
  d["online_url"] = lm::catalog_url(h) + "/";
  EXPECT_EQ(lm::parse_catalog_release(h, d.dump(), win).error().message(),
            "computer-use manifest online_url mismatch");
  // Starts from a fresh document, or the altered online_url would still be there and be reported
  // instead.
  d = doc(asset);
  d["channels"]["latest-stable"] = "01.0.0";
  EXPECT_EQ(lm::parse_catalog_release(h, d.dump(), win).error().message(),
            "computer-use manifest has invalid latest-stable version: 01.0.0");
  // Only a darwin universal build: served to darwin queries, not to Windows.
  const auto uni = doc(asset, "darwin", "universal").dump();
  EXPECT_TRUE(lm::parse_catalog_release(h, uni, {"darwin", "aarch64", "darwin-arm64"}));
  EXPECT_EQ(lm::parse_catalog_release(h, uni, win).error().message(),
            "computer-use release 1.0.0 has no build for windows/x86_64");
  // 2 MiB is 2,097,152 bytes, so this is one byte over. Blanks alone aren't valid JSON either, and
  // the size message shows that the length is checked before parsing.
  EXPECT_EQ(lm::parse_catalog_release(h, std::string(2'097'153, ' '), win).error().message(),
            "computer-use manifest exceeds 2 MiB size bound");
}

}  // namespace
