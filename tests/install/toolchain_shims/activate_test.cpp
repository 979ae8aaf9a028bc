// Toolchain routing through wendl with fake wendl, uv and pip scripts on a PATH of the test's own:
// the version probe, the pinned install and upgrade, the time limit of a hanging installer, the
// shim document's checks and the PATH change.
#include "install/toolchain_shims/activate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace ts = dorv::toolchain_shims;

namespace {

struct Bin {
  fs::path root, bin, shim_dir;
  std::vector<std::string> lines;
  Bin() {
    static std::atomic<int> n{0};
    root = fs::temp_directory_path() /
           ("wendl-act-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    bin = root / "bin";
    shim_dir = root / "wendl-shims";
    fs::create_directories(bin);
    fs::create_directories(shim_dir);
  }
  ~Bin() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void script(const std::string& name, const std::string& body) const {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // A wendl of `version` whose `shims --json` prints `doc` between two log lines.
  std::string wendl_body(const std::string& version, const std::string& doc) const {
    return "if [ \"$1\" = --version ]; then echo \"wendl " + version +
           "\"; exit 0; fi\n"
           "echo \"autospawn=$WENDL_BROKER_AUTOSPAWN\"\necho '" +
           doc + "'\necho done\n";
  }
  std::string doc(int schema = 1) const {
    return "{\"schema_version\":" + std::to_string(schema) +
           ",\"wendl_version\":\"0.7.60\",\"path_entry\":\"" + shim_dir.string() + "\"}";
  }
  void wendl(const std::string& version) const { script("wendl", wendl_body(version, doc())); }
  ts::Context ctx(bool verbose = true) {
    ts::Context c;
    c.path = bin.string();
    c.verbose = verbose;
    c.install_limit = std::chrono::seconds(60);
    c.err = [this](const std::string& l) { lines.push_back(l); };
    return c;
  }
  std::string recorded(const std::string& name) const {
    std::ifstream in(root / (name + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // An installer that records its arguments and, when `installs`, puts a wendl on the PATH.
  void installer(const std::string& name, bool installs, int code = 0) const {
    std::string body = "echo \"$*\" >> " + (root / (name + ".log")).string() + "\n";
    if (installs) {
      std::ofstream(root / "wendl.body") << "#!/bin/sh\n" << wendl_body("0.7.55", doc());
      body += "/bin/cp " + (root / "wendl.body").string() + " " + (bin / "wendl").string() +
              "\n/bin/chmod 700 " + (bin / "wendl").string() + "\n";
    }
    body += "exit " + std::to_string(code) + "\n";
    script(name, body);
  }
};

dorv::config::RepoDorvConfig rust(bool install = true) {
  dorv::config::RepoDorvConfig c;
  c.install_wendl = install;
  return c;
}

}  // namespace

TEST(WendlVersion, TheFirstTokenWithThreeNumericPartsWins) {
  struct Case {
    const char* out;
    std::optional<ts::WendlVersion> want;
  };
  const Case cases[] = {
      {"wendl 0.7.60\n", ts::WendlVersion{0, 7, 60}},
      {"wendl v0.8.1 (abc1234)", ts::WendlVersion{0, 8, 1}},
      {"wendl version 1.2.3.4", ts::WendlVersion{1, 2, 3}},
      {"wendl-cli 1.2", std::nullopt},
      {"V0.7.60 then vv2.0.1", ts::WendlVersion{2, 0, 1}},
      {"wendl 99999999999999999999.1.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::parse_wendl_version(c.out), c.want) << c.out;
  EXPECT_LT((ts::WendlVersion{0, 7, 54}), ts::kMinimum);
  EXPECT_GT((ts::WendlVersion{0, 8, 0}), ts::kMinimum);
}

TEST(WendlActivation, ACurrentWendlPutsItsShimFolderFirstOnce) {
  Bin b;
  b.wendl("0.7.60");
  auto ctx = b.ctx();
  auto path = ts::activate_with(rust(), ctx);
  ASSERT_TRUE(path) << (b.lines.empty() ? "" : b.lines.back());
  EXPECT_EQ(*path, b.shim_dir.string() + ":" + b.bin.string());
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(b.lines[0],
            "dorv: .dorv/settings.json (or ~/.dorv/settings.json) detected; routing cargo / rustc "
            "/ rustfmt / clippy-driver / rustdoc through wendl v0.7.60 (shim dir: " +
                b.shim_dir.string() + ")");
  // Already first: unchanged, no second entry.
  ctx.path = b.shim_dir.string() + ":" + b.bin.string();
  EXPECT_EQ(ts::activate_with(rust(), ctx), ctx.path);
  // Turned off, or no configuration at all: nothing runs.
  auto off = rust();
  off.use_wendl = false;
  b.lines.clear();
  EXPECT_EQ(ts::activate_with(off, b.ctx()), std::nullopt);
  EXPECT_EQ(ts::activate_with(std::nullopt, b.ctx()), std::nullopt);
  EXPECT_TRUE(b.lines.empty());
}

TEST(WendlActivation, TheShimDocumentIsCheckedAndABadOneLeavesThePath) {
  struct Case {
    std::string out;
    int code;
    std::string why;
  };
  Bin b;
  const std::vector<Case> cases = {
      {b.doc(2), 0, "wendl shims --json returned unexpected schema version 2 (expected 1)"},
      {"no object here", 0, "wendl shims --json returned no JSON object in its output"},
      {"{\"path_entry\":\"/x\"}", 0, "wendl shims --json returned invalid JSON; parse error: "},
      {"{\"schema_version\":1}", 0, "wendl shims --json response missing path_entry"},
      {"{\"schema_version\":1,\"path_entry\":\"/nonexistent-wendl\"}", 0,
       "wendl shim dir /nonexistent-wendl does not exist"},
      {"error: Unrecognized subcommand shims", 2,
       "this wendl is too old (no 'shims' verb); upgrade to v0.7.55+"},
      {std::string(300, 'x'), 3,
       "wendl shims --json exited with code 3; output: " + std::string(200, 'x') + ";"},
  };
  for (const auto& c : cases) {
    b.script("wendl", "if [ \"$1\" = --version ]; then echo 'wendl 0.7.60'; exit 0; fi\necho '" +
                          c.out + "'\nexit " + std::to_string(c.code) + "\n");
    b.lines.clear();
    EXPECT_EQ(ts::activate_with(rust(), b.ctx()), std::nullopt) << c.why;
    ASSERT_EQ(b.lines.size(), 1u) << c.why;
    EXPECT_TRUE(b.lines[0].starts_with("dorv: " + c.why)) << b.lines[0];
    EXPECT_TRUE(b.lines[0].ends_with("; .dorv/settings.json directive ignored")) << b.lines[0];
    // Quiet without verbose diagnostics.
    b.lines.clear();
    EXPECT_EQ(ts::activate_with(rust(), b.ctx(false)), std::nullopt);
    EXPECT_TRUE(b.lines.empty());
  }
  // The shims run is told not to start wendl's broker.
  b.script("wendl",
           "if [ \"$1\" = --version ]; then echo 'wendl 0.7.60'; exit 0; fi\n"
           "echo \"{\\\"schema_version\\\":1,\\\"path_entry\\\":\\\"" +
               b.shim_dir.string() +
               "\\\",\\\"wendl_version\\\":\\\"$WENDL_BROKER_AUTOSPAWN\\\"}\"\n");
  b.lines.clear();
  EXPECT_TRUE(ts::activate_with(rust(), b.ctx()));
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_NE(b.lines[0].find("through wendl v0 (shim dir"), std::string::npos) << b.lines[0];
}

TEST(WendlActivation, AMissingWendlIsInstalledPinnedAndAFailedInstallWarns) {
  {
    Bin b;
    b.installer("uv", true);
    auto path = ts::activate_with(rust(), b.ctx(false));
    ASSERT_TRUE(path);
    EXPECT_EQ(b.recorded("uv"), "tool install wendl==0.7.55\n");
    EXPECT_TRUE(b.lines.empty());  // success is quiet
  }
  {
    Bin b;  // install disabled: one verbose line, nothing run
    b.installer("uv", true);
    EXPECT_EQ(ts::activate_with(rust(false), b.ctx()), std::nullopt);
    EXPECT_EQ(b.recorded("uv"), "");
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0],
              "dorv: wendl not found on PATH and install is disabled; .dorv/settings.json "
              "directive ignored");
  }
  {
    Bin b;  // uv fails, pip reports success but puts nothing on PATH: warned without verbose
    b.installer("uv", false, 1);
    b.installer("pip", false);
    EXPECT_EQ(ts::activate_with(rust(), b.ctx(false)), std::nullopt);
    EXPECT_EQ(b.recorded("pip"), "install --user --upgrade wendl==0.7.55\n");
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0],
              "dorv: failed to install wendl automatically: `pip install --user --upgrade "
              "wendl==0.7.55` reported success but `wendl` is still not on PATH (you may need to "
              "add your install dir to PATH manually); .dorv/settings.json directive ignored");
  }
  {
    Bin b;  // neither installer exists: said only in verbose mode
    EXPECT_EQ(ts::activate_with(rust(), b.ctx(false)), std::nullopt);
    EXPECT_TRUE(b.lines.empty());
    EXPECT_EQ(ts::activate_with(rust(), b.ctx(true)), std::nullopt);
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0],
              "dorv: failed to install wendl automatically: `pip` not on PATH; .dorv/settings.json "
              "directive ignored");
  }
}

TEST(WendlActivation, AnOldWendlIsUpgradedToThePinAndAHangingInstallerIsEnded) {
  Bin b;
  b.wendl("0.7.54");
  b.installer("uv", true);
  EXPECT_TRUE(ts::activate_with(rust(), b.ctx()));
  EXPECT_EQ(b.recorded("uv"), "tool install --force wendl==0.7.55\n");
  // Too old and no install allowed: the directive is ignored.
  b.wendl("0.7.54");
  b.lines.clear();
  EXPECT_EQ(ts::activate_with(rust(false), b.ctx()), std::nullopt);
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(b.lines[0],
            "dorv: this wendl is too old (v0.7.54; needs v0.7.55+ for 'shims'); "
            ".dorv/settings.json directive ignored");
  // A hanging installer is ended at its limit and the chain goes on.
  b.script("uv", "exec /bin/sleep 30\n");
  auto ctx = b.ctx();
  ctx.install_limit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = ts::run_installers(ctx, {{"uv", {"tool", "install", "wendl==0.7.55"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`uv tool install wendl==0.7.55` timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  // An installer that fails with long output is quoted to 200 characters.
  b.script("uv", "/usr/bin/printf '%0500d' 0\nexit 1\n");
  r = ts::run_installers(ctx, {{"uv", {"x"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`uv x` exited with code 1: " + std::string(200, '0'));
  EXPECT_EQ(ts::run_installers(ctx, {}).error().message(), "no installer attempted");
}

TEST(WendlActivation, AVersionPinOnlyWarns) {
  EXPECT_EQ(ts::pin_warning(std::nullopt), std::nullopt);
  EXPECT_EQ(ts::pin_warning(std::string("LATEST")), std::nullopt);
  auto w = ts::pin_warning(std::string("  0.7.40 "));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->starts_with("\x1b[33m[dorv] ignoring wendl version pin \"0.7.40\": ")) << *w;
  Bin b;
  b.wendl("0.7.60");
  auto cfg = rust();
  cfg.rust_version = "0.7.40";
  EXPECT_TRUE(ts::activate_with(cfg, b.ctx(false)));  // activation goes on
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(b.lines[0], *ts::pin_warning(std::string("0.7.40")));
}
