/*
 * Installs one pinned version of the harness with npm, together with a pinned Node, under the
 * user's home directory, and works out the paths that belong to it. ensure_installed drives the
 * work: it returns early when the launcher exists, otherwise it installs into a staging directory,
 * runs the result once to check its version and renames it into place. run_dsh_update wraps this
 * as a command with messages and an exit code. State lives on disk, not in memory.
 */
#include "settings/deepseek_harness.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "entry/main/run_capture.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::deepseek_harness {
namespace fs = std::filesystem;

fs::path install_dir(const fs::path& home) {
  return home / ".dorv" / "harnesses" / "dsh";
}

namespace {

fs::path version_dir(const fs::path& home) {
  return install_dir(home) / std::string(kVersion);
}

// Takes the prefix as a parameter because the same layout is needed twice: for the staging
// directory before the move and for the version directory after it.
fs::path bin_launcher(const fs::path& prefix, bool windows) {
  return prefix / "node_modules" / ".bin" / (windows ? "dsh.cmd" : "dsh");
}

// Best effort: the error code is dropped so that a failed cleanup cannot hide the error being
// reported. A missing path is no error for remove_all.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

fs::path launcher_path(const fs::path& home, bool windows) {
  return bin_launcher(version_dir(home), windows);
}

// Returns the program's directory if it is a node_modules/.bin somewhere below the install
// directory, whatever the version. The test is purely lexical: ".." is folded away, but links are
// not resolved and the disk is not read.
std::optional<fs::path> managed_bin_dir(const fs::path& program, const fs::path& home) {
  const fs::path dir = program.parent_path();
  if (dir.empty() || dir.filename() != ".bin" || dir.parent_path().filename() != "node_modules")
    return std::nullopt;
  const fs::path root = install_dir(home).lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto r = root.begin();
  auto i = d.begin();
  // Compares whole path components, so a sibling such as "dsh-old" does not pass as "dsh", which a
  // string prefix test would allow.
  for (; r != root.end(); ++r, ++i)
    if (i == d.end() || *i != *r) return std::nullopt;
  return dir;
}

std::string prepend_path(const fs::path& dir, const std::optional<std::string>& old) {
  if (!old) return dir.string();
  return dir.string() + ":" + *old;
}

// Shortens output to its last eight lines for a one-line message. Ten lines give from = 2, so the
// first two are dropped; "a\r\nb\n" gives "a | b", as a final newline adds no empty line.
std::string output_tail(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  std::string out;
  const std::size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

// --prefix makes npm create node_modules under staging, where bin_launcher then looks. Both
// packages go into one call so that their programs share one .bin directory.
std::vector<std::string> npm_install_argv(const fs::path& npm, const fs::path& staging) {
  return {npm.string(),
          "install",
          "--prefix",
          staging.string(),
          "--no-fund",
          "--no-audit",
          "--no-save",
          "--loglevel=error",
          fmt::format("{}@{}", kPackage, kVersion),
          fmt::format("node@{}", kNodeVersion)};
}

common::Result<CapturedRun> run_captured(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& overrides) {
  main::CaptureOptions opts;
  // Fifteen minutes, for the npm install and the version check alike.
  opts.wait_limit = std::chrono::seconds(900);
  if (overrides) {
    // Starts from the current environment, so overriding PATH leaves the other variables as they
    // were.
    auto env = common::env::snapshot();
    for (const auto& [k, v] : *overrides) env[k] = v;
    opts.env.emplace(env.begin(), env.end());
  }
  auto r = main::run_command_capturing_output(argv, std::nullopt, opts);
  if (!r) return std::unexpected(r.error());
  // A non-zero exit is not an error at this level; callers must check the code themselves.
  return CapturedRun{r->code, std::move(r->output)};
}

// The result is inverted: empty means the version is right, a string says what went wrong. The
// launcher's directory goes first on PATH so that a node looked up there is the one installed
// beside it.
std::optional<std::string> verify_version(const fs::path& launcher) {
  const fs::path dir = launcher.parent_path();
  if (dir.empty()) return "dsh executable has no parent directory";
  auto old = common::env::get("PATH");
  auto r = run_captured(
      {launcher.string(), "--version"},
      std::vector<std::pair<std::string, std::string>>{{"PATH", prepend_path(dir, old)}});
  if (!r) return r.error().message();
  if (r->code != 0)
    return fmt::format("dsh --version exited with {}: {}", r->code, output_tail(r->output));
  if (r->output.find(kVersion) != std::string::npos) return std::nullopt;
  return fmt::format("dsh --version reported {}, expected {}", common::ascii::trim(r->output),
                     kVersion);
}

common::Result<fs::path> ensure_installed(const fs::path& home) {
  const fs::path launcher = launcher_path(home);
  std::error_code ec;
  if (fs::exists(launcher, ec)) return launcher;
  auto npm = ravelproc::resolve_program("npm");
  if (!npm)
    return common::fail(
        std::string("npm was not found on PATH; install Node.js (any version that ships npm) and "
                    "retry"));
  const fs::path dir = install_dir(home);
  fs::create_directories(dir, ec);
  if (ec) return common::fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // The process id gives concurrent installs separate directories. Removing the path first clears
  // what an earlier process with the same id may have left.
  const fs::path staging = dir / fmt::format("{}.staging-{}", kVersion, ::getpid());
  remove_quietly(staging);
  fs::create_directories(staging, ec);
  if (ec)
    return common::fail(fmt::format("cannot create {}: {}", staging.string(), ec.message()));
  // Failures from here on go through this helper, so no half-finished staging directory is kept.
  auto fail = [&](std::string text) -> common::Result<fs::path> {
    remove_quietly(staging);
    return common::fail(std::move(text));
  };
  auto run = run_captured(npm_install_argv(*npm, staging), std::nullopt);
  if (!run) return fail(run.error().message());
  if (run->code != 0)
    return fail(fmt::format("npm install exited with {}: {}", run->code, output_tail(run->output)));
  // Must come before the rename: once the launcher exists at its final path, later calls return it
  // without checking again.
  if (auto bad = verify_version(bin_launcher(staging, false))) return fail(*bad);
  // Both names share one parent directory, so this is a rename within it rather than a copy, and
  // the finished tree appears in one step.
  fs::rename(staging, version_dir(home), ec);
  if (ec)
    return fail(fmt::format("cannot move the install into {}: {}", version_dir(home).string(),
                            ec.message()));
  return launcher;
}

int run_dsh_update() {
  auto home = common::home_dir();
  if (!home) {
    std::fprintf(stderr, "DeepSeek Harness install failed: home directory unavailable\n");
    return 1;
  }
  std::error_code ec;
  // Read before the install, because afterwards the launcher exists in both cases and the two
  // messages could not be told apart.
  const bool existed = fs::exists(launcher_path(*home), ec);
  auto r = ensure_installed(*home);
  if (!r) {
    std::fprintf(stderr, "DeepSeek Harness install failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (existed)
    std::printf("DeepSeek Harness %s is already installed at %s\n", std::string(kVersion).c_str(),
                r->c_str());
  else
    std::printf("Installed DeepSeek Harness %s (Node %s) at %s\n", std::string(kVersion).c_str(),
                std::string(kNodeVersion).c_str(), r->c_str());
  std::fflush(stdout);
  return 0;
}

// Replaces each byte outside ASCII letters, digits, "-", "." and "_", so a slash in the model name
// cannot add a directory: "vendor/model:free" gives "openrouter-vendor_model_free.yml".
std::filesystem::path patch_file_path(const std::filesystem::path& home, const std::string& model) {
  std::string safe;
  for (char c : model) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    safe += ok ? c : '_';
  }
  return install_dir(home) / "patches" / ("openrouter-" + safe + ".yml");
}

// Only builds the path; whether the file exists is left to the caller.
std::optional<std::filesystem::path> openrouter_patch_path(
    launch_plan::ModelProvider provider, const std::optional<std::string>& model,
    const std::optional<std::filesystem::path>& home) {
  if (provider != launch_plan::ModelProvider::OpenRouter || !home || !model) return std::nullopt;
  return patch_file_path(*home, *model);
}

}  // namespace dorv::deepseek_harness
