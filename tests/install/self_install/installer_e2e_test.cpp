// The installer end to end: the built binary installs itself, and releases from a loopback
// release host serving the built binary as the Linux asset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "common/version.hpp"
#include "install/self_install/release_server.hpp"
#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::self_install {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string digest_of(const std::string& bytes) {
  return common::sha256::to_hex(common::sha256::digest(bytes));
}

// The whole file in one read (the debug executable is large: a character stream would take
// seconds).
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The built binary without its debug sections: the same program, a sixth of the bytes to hash
// at each step of every install.
const fs::path& exe_path() {
  static test::TempDir dir("dorv-installer-exe");
  static const fs::path p = [] {
    const fs::path out = dir.path() / "dorv";
    const std::string cmd = "strip -o '" + out.string() + "' '" + std::string(DORV_EXE) + "'";
    if (std::system(cmd.c_str()) != 0) fs::copy_file(DORV_EXE, out);
    return out;
  }();
  return p;
}

const std::string& built_exe() {
  static const std::string bytes = read_all(exe_path());
  return bytes;
}

std::string file_digest(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "missing";
  auto d = common::sha256::digest_fd(fd);
  ::close(fd);
  return d ? common::sha256::to_hex(*d) : "unreadable";
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_bytes_ = built_exe();
    static const std::string digest = digest_of(built_exe());
    exe_digest_ = digest;
    ASSERT_FALSE(exe_bytes_.empty());
    runner_.set_env("DORV_INSTALLER_ORIGIN", server_.origin());
    // The installer runs a copy of dorv that differs by one trailing byte, so that installing
    // the release cannot take the shortcut of copying the running executable.
    padded_ = runner_.home() / "downloads" / "dorv";
    test::write_file(padded_, exe_bytes_ + std::string(1, '\0'));
    ::chmod(padded_.c_str(), 0755);
    serve_catalog(exe_digest_, exe_bytes_.size());
  }

  const std::string version{common::kVersion};
  std::string asset_name() const { return "dorv-" + version + "-x86_64-unknown-linux-gnu"; }
  std::string asset_path() const {
    return "/orbek-hq/dorv/releases/download/v" + version + "/" + asset_name();
  }

  void serve_catalog(const std::string& sha, std::size_t size, bool primary = true) {
    const std::string o = server_.origin();
    auto row = [&](const std::string& os, const std::string& arch, const std::string& tail,
                   const std::string& flavor) {
      json platform = {{"os", os}, {"arch", arch}};
      if (flavor == "gnu") platform["libc"] = "glibc";
      const std::string file = "dorv-" + version + "-" + tail;
      const bool real = file == asset_name();
      json r = {{"platform", platform},
                {"asset",
                 {{"filename", file},
                  {"media_type", "application/octet-stream"},
                  {"size_bytes", real ? size : 10},
                  {"sha256", real ? sha : std::string(64, '0')},
                  {"urls", {o + "/orbek-hq/dorv/releases/download/v" + version + "/" + file}},
                  {"provides", {"dorv"}}}}};
      if (!flavor.empty()) r["variant"] = {{"flavor", flavor}};
      return r;
    };
    json doc = {{"$schema", "https://orbek.github.io/manifest.json/v1/manifest.schema.json"},
                {"kind", "Catalog"},
                {"schema_version", 1},
                {"tool", "dorv"},
                {"online_url", o + "/dorv/install/manifest.json"},
                {"channels", {{"latest-stable", version}}},
                {"releases",
                 {{{"version", version},
                   {"published_at", "2025-01-31T12:00:00Z"},
                   {"platforms",
                    {row("windows", "x86_64", "x86_64-pc-windows-msvc.exe", ""),
                     row("windows", "aarch64", "aarch64-pc-windows-msvc.exe", ""),
                     row("darwin", "x86_64", "x86_64-apple-darwin", ""),
                     row("darwin", "aarch64", "aarch64-apple-darwin", ""),
                     row("linux", "x86_64", "x86_64-unknown-linux-gnu", "gnu"),
                     row("linux", "aarch64", "aarch64-unknown-linux-musl", "static-musl")}}}}}};
    if (primary) {
      server_.set("/dorv/install/manifest.json", {200, {}, doc.dump()});
    } else {
      server_.set("/dorv/install/manifest.json", {404, {}, "gone"});
      server_.set("/orbek-hq/dorv/releases/latest/download/installer-candidate-manifest.json",
                  {200, {}, doc.dump()});
    }
    // The asset moves to the CDN by a relative redirect, as release downloads do.
    server_.set(asset_path(), {302, {{"Location", "/cdn/asset"}}, ""});
    server_.set("/cdn/asset", {200, {}, exe_bytes_});
  }

  fs::path dest() const { return runner_.home() / ".local/bin/dorv"; }

  test::HookOutcome install(std::vector<std::string> args, const fs::path& exe,
                            std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> a = {"--installer", "--yes", "--installer-json"};
    a.insert(a.end(), args.begin(), args.end());
    return runner_.run(a, "", extra, std::nullopt, exe);
  }

  json outcome(const test::HookOutcome& r) {
    auto doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out << r.err;
    return doc;
  }

  void expect_installed_runs() {
    test::HookOutcome v = runner_.run({"--version"}, "", {}, std::nullopt, dest());
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out.substr(0, 5), "dorv ");
  }

  test::ReleaseServer server_;
  test::HookRunner runner_;
  std::string exe_bytes_;
  std::string exe_digest_;
  fs::path padded_;
};

TEST_F(Installer, InstallsTheRunningBuildThenARelease) {
  auto r = install({"--install-current", "--no-modify-path"}, exe_path());
  auto doc = outcome(r);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(doc["status"], "activation_required");
  EXPECT_EQ(doc["reason"], "path_modification_disabled");
  EXPECT_EQ(doc["binary_committed"], true);
  EXPECT_EQ(doc["destination"], dest().string());
  EXPECT_NE(r.err.find("Activate a terminal"), std::string::npos) << r.err;
  EXPECT_EQ(file_digest(dest()), exe_digest_);
  EXPECT_TRUE(fs::exists(dest().parent_path() / ".dorv-install.lock"));

  // An update from the catalog, downloaded through the redirect and proven by its digest.
  test::write_file(dest(), exe_bytes_ + "old");  // a different prior build at the destination
  ::chmod(dest().c_str(), 0755);
  auto u = install({"--install-version", version, "--no-modify-path"}, padded_);
  auto udoc = outcome(u);
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(udoc["binary_committed"], true) << u.err;
  EXPECT_EQ(file_digest(dest()), exe_digest_);
  const auto reqs = server_.requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "/cdn/asset"), reqs.end());
  EXPECT_FALSE(fs::exists(dest().parent_path() / "dorv.dorv-backup"));
  for (const auto& e : fs::directory_iterator(dest().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".dorv-install-")) << e.path();
}

TEST_F(Installer, ADigestMismatchIsRefusedAndTheInstalledExecutableKept) {
  ASSERT_EQ(install({"--install-current", "--no-modify-path"}, exe_path()).code, 0);
  serve_catalog(std::string(64, 'b'), exe_bytes_.size());
  auto r = install({"--install-version", version, "--no-modify-path"}, padded_);
  auto doc = outcome(r);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(doc["reason"], "installation_failed");
  EXPECT_EQ(doc["binary_committed"], false);
  EXPECT_NE(r.err.find("release size or digest mismatch"), std::string::npos) << r.err;
  EXPECT_EQ(file_digest(dest()), exe_digest_);
  expect_installed_runs();
}

TEST_F(Installer, FallbackCatalogAndUnavailableVersions) {
  serve_catalog(exe_digest_, exe_bytes_.size(), /*primary=*/false);
  auto r = install({"--install-version", "9.9.9", "--no-modify-path"}, padded_);
  auto doc = outcome(r);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(doc["reason"], "version_unavailable");
  EXPECT_NE(r.err.find("using fallback catalog"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("release 9.9.9 is unavailable"), std::string::npos) << r.err;
  server_.set("/orbek-hq/dorv/releases/latest/download/installer-candidate-manifest.json",
              {500, {}, ""});
  auto c = install({"--install-version", version, "--no-modify-path"}, padded_);
  EXPECT_EQ(outcome(c)["reason"], "catalog_unavailable");
  EXPECT_NE(c.err.find("catalog fetch failed: "), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("; "), std::string::npos) << c.err;
}

TEST_F(Installer, AKillAtAnyStepLeavesARunnableExecutable) {
  for (const char* step : {"staged", "backup", "renamed"}) {
    test::write_file(dest(), exe_bytes_ + "old");
    ::chmod(dest().c_str(), 0755);
    auto killed = install({"--install-current", "--no-modify-path"}, padded_,
                          {{"DORV_INSTALLER_TEST_KILL_AT", step}});
    EXPECT_EQ(killed.code, 128 + SIGKILL) << step << killed.err;
    expect_installed_runs();
    // The next run recovers whatever the killed one left and installs.
    auto next = install({"--install-current", "--no-modify-path"}, exe_path());
    EXPECT_EQ(next.code, 0) << step << next.err;
    EXPECT_EQ(file_digest(dest()), exe_digest_) << step;
    EXPECT_FALSE(fs::exists(dest().parent_path() / "dorv.dorv-backup")) << step;
    expect_installed_runs();
  }
}

TEST_F(Installer, BackupRecoveryRestoresAMissingDestination) {
  // A crash between removing and renaming on another platform's commit: only the backup is left.
  test::write_file(dest().parent_path() / "dorv.dorv-backup", exe_bytes_);
  ::chmod((dest().parent_path() / "dorv.dorv-backup").c_str(), 0755);
  auto plan =
      runner_.run({"--installer", "--install-current", "--no-modify-path", "--installer-plan-json"},
                  "", {}, std::nullopt, exe_path());
  ASSERT_EQ(plan.code, 0) << plan.err;
  auto pdoc = json::parse(plan.out);
  EXPECT_EQ(pdoc["schema"], "dorv-installer-plan/v1");
  EXPECT_EQ(pdoc["existing_version"], version);
  EXPECT_EQ(pdoc["replaces_text"], "dorv " + version + " (same version)");
  EXPECT_EQ(pdoc["path"]["change"], "not_modified");
  auto r = install({"--install-current", "--no-modify-path"}, exe_path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dest().parent_path() / "dorv.dorv-backup"));
  expect_installed_runs();
}

TEST_F(Installer, ConsentAndTerminalRules) {
  auto menu = runner_.run({"--installer", "--installer-json"}, "", {}, std::nullopt, exe_path());
  EXPECT_EQ(menu.code, 2);
  auto no_yes = runner_.run({"--installer", "--install-current"}, "", {}, std::nullopt, exe_path());
  EXPECT_EQ(no_yes.code, 2);
  EXPECT_NE(no_yes.err.find("a terminal or --yes is required before installation"),
            std::string::npos)
      << no_yes.err;
  auto menu2 = runner_.run({"--installer"}, "", {}, std::nullopt, exe_path());
  EXPECT_EQ(menu2.code, 2);
  EXPECT_NE(menu2.err.find("a terminal is required"), std::string::npos) << menu2.err;
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Installer, ActivationEditsTheProfileOnlyWithConsentAndProvesAFreshLookup) {
  runner_.set_env("SHELL", "/bin/sh");
  auto r = install({"--install-current"}, exe_path());
  auto doc = outcome(r);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(doc["status"], "complete") << r.err;
  EXPECT_EQ(doc["activation_verified"], true);
  const std::string profile = test::slurp(runner_.home() / ".profile");
  EXPECT_NE(profile.find("export PATH=\"$HOME/.local/bin:$PATH\""), std::string::npos) << profile;
  // Again: the line is not added twice.
  ASSERT_EQ(install({"--install-current"}, exe_path()).code, 0);
  const std::string again = test::slurp(runner_.home() / ".profile");
  EXPECT_EQ(again, profile);
}

}  // namespace
}  // namespace dorv::self_install
