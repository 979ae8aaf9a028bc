/*
 * Finds the command line program of an agent harness and, when it is missing, offers to install
 * it. ensure_backend_installed binds standard input and standard error to offer_harness_install,
 * which searches, asks, runs the action of the harness's recipe, then searches again and verifies
 * what it found. The actions report through ActionResult, and a failure becomes a
 * HarnessInstallError whose message names the command to run by hand. The last part reads a
 * version out of --version output and holds it against the minimum for Claude Code. No state is
 * kept here between calls: the environment and the disk are read anew.
 */
#include "settings/harness_install/install.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/sha256.hpp"
#include "entry/main/run_capture.hpp"
#include "settings/deepseek_harness.hpp"
#include "settings/harness_install/temp_home.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::harness_install {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset. Otherwise an empty HOME would give the relative path
// .local/bin/claude, which depends on the current directory.
std::optional<fs::path> env_dir(std::string_view name) {
  auto v = common::env::get_nonempty(name);
  if (!v) return std::nullopt;
  return fs::path(*v);
}

// The error_code overload does not throw for a path that cannot be examined; such a path is simply
// not a regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

// The makers' script addresses; the variables let a mirror or a test stand in for them.
std::string claude_installer_url() {
  return common::env::get_nonempty("DORV_CLAUDE_INSTALLER_URL")
      .value_or("https://claude.ai/install.sh");
}

}  // namespace

// name and prompt are views that outlive this call only because they point at string literals;
// text built at run time belongs in command or action, which own their strings.
HarnessInstallRecipe recipe_for(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::Claude: {
      // Read once, so the command shown to the user and the script that is fetched name the same
      // address.
      std::string url = claude_installer_url();
      return {kind, "Claude Code",
              "Claude Code is not installed. Install Anthropic's native Claude Code binary now?",
              fmt::format("curl -fsSL {} | bash", url), ScriptAction{url, "Anthropic's"}};
    }
    case HarnessKind::Codex:
      return {kind, "Codex CLI",
              "Codex CLI is not installed. Install OpenAI's standalone Codex CLI now?",
              "npm install -g @openai/codex", ShellAction{"npm install -g @openai/codex", {}}};
    // The prompt holds no question yet: offer_harness_install appends one with the pinned dsh
    // version.
    case HarnessKind::DeepSeek:
      return {kind, "DeepSeek Harness", "DeepSeek Harness is not installed.", "dorv dsh-update",
              DeepSeekPrefixAction{}};
    // The package version stands in the prompt, the command and the action, so all three must
    // change together.
    case HarnessKind::OpenCode:
      return {kind, "OpenCode",
              "OpenCode is not installed. Install opencode-ai@1.19.5 with npm now?",
              "npm install -g opencode-ai@1.19.5",
              ShellAction{"npm install -g opencode-ai@1.19.5", {}}};
    case HarnessKind::Antigravity:
      return {kind, "Antigravity CLI",
              "Antigravity CLI (agy) is not installed. Install Google's Antigravity CLI now?",
              "dorv --antigravity install", AntigravityAction{}};
  }
  // Reached only by a kind without a case above. The default recipe holds the variant's first
  // alternative, a ShellAction with an empty command.
  return {};
}

// The name serves both for the PATH search and as the file name under ~/.local/bin, so a change to
// it moves both.
std::string_view bare_executable_name(HarnessKind kind) {
  return launch_plan::harness_backend_name(kind);
}

// Builds the path without looking at the disk, so a result does not mean that the file exists. For
// Claude with HOME=/home/u it is /home/u/.local/bin/claude. For Antigravity, XDG_DATA_HOME wins
// over HOME.
std::optional<fs::path> default_location(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::Claude:
    case HarnessKind::OpenCode:
    case HarnessKind::Codex:
      if (auto home = env_dir("HOME"))
        return *home / ".local" / "bin" / std::string(bare_executable_name(kind));
      return std::nullopt;
    case HarnessKind::Antigravity:
      if (auto data = env_dir("XDG_DATA_HOME")) return *data / "agy" / "bin" / "agy";
      if (auto home = env_dir("HOME")) return *home / ".local" / "share" / "agy" / "bin" / "agy";
      return std::nullopt;
    case HarnessKind::DeepSeek:
      if (auto home = common::home_dir(common::HomeSource::environment))
        return deepseek_harness::launcher_path(*home);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_harness_binary(HarnessKind kind) {
  // A copy on PATH wins, even when the default location holds one as well.
  if (auto found = find_executable(bare_executable_name(kind))) return found;
  if (auto loc = default_location(kind); loc && regular_file(*loc)) return loc;
  return std::nullopt;
}

std::optional<fs::path> check_harness_installed(HarnessKind kind) {
  return locate_harness_binary(kind);
}

// detail appears only in the InstallFailed and VerifyFailed texts; for the other two kinds it is
// ignored and may stay empty. The recipe is built again here, so the error needs to carry only the
// kind of harness.
std::string HarnessInstallError::message() const {
  const auto r = recipe_for(harness);
  switch (kind) {
    case Kind::NotInteractive:
      return fmt::format("error: {} not found on PATH. Install {} with: {}",
                         bare_executable_name(harness), r.name, r.command);
    case Kind::Declined:
      return fmt::format("error: {} install declined. Install manually with: {}", r.name,
                         r.command);
    case Kind::InstallFailed:
      return fmt::format("error: {} install failed: {}. Install manually with: {}", r.name, detail,
                         r.command);
    case Kind::VerifyFailed:
      return fmt::format(
          "error: {} installer completed, but dorv could not verify {}: {}. Install manually "
          "with: {}",
          r.name, bare_executable_name(harness), detail, r.command);
  }
  return {};
}

// Whatever is not a clear yes declines: " YES " is accepted, while "yep" and the empty line from a
// bare Enter are not.
bool is_yes(std::string_view answer) {
  std::string a(common::ascii::trim(answer));
  for (char& c : a) c = common::ascii::to_lower(c);
  return a == "y" || a == "yes";
}

namespace {

using Failure = HarnessInstallError::Kind;
// text becomes the detail of the final error. It stays empty for Declined, whose message does not
// use it.
struct ActionFailure {
  Failure kind = Failure::InstallFailed;
  std::string text;
};
using ActionResult = common::Result<void, ActionFailure>;

// The result is the failure text, so an empty optional means success, the reverse of the Result
// types around it. A shell status of 127 gives "command exited with 127".
std::optional<std::string> run_shell(const std::string& text) {
  auto r =
      run_inherited({"/bin/sh", "-c", text}, std::nullopt, std::nullopt, installer_time_limit());
  if (!r) return r.error().message();
  if (*r != 0) return fmt::format("command exited with {}", *r);
  return std::nullopt;
}

// Tries the command in the current directory, and on failure the fallback, when there is one, in a
// temporary folder. A fallback that works makes the whole action succeed and drops the first
// error; when both fail, the text carries both reasons.
ActionResult run_shell_action(const ShellAction& a, std::string_view exe) {
  auto first = run_shell(a.command);
  if (!first) return {};
  if (!a.fallback) return std::unexpected(ActionFailure{Failure::InstallFailed, *first});
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("dorv-{}-install-{}", exe, ::getpid());
  std::error_code ec;
  std::optional<std::string> second;
  if (fs::create_directories(dir, ec); ec) {
    second = fmt::format("failed to create temp dir {}: {}", dir.string(), ec.message());
  } else {
    auto r =
        run_inherited({"/bin/sh", "-c", *a.fallback}, dir, std::nullopt, installer_time_limit());
    if (!r)
      second = r.error().message();
    else if (*r != 0)
      second = fmt::format("command exited with {}", *r);
    // Runs after a failed fallback too. An error in ec is not looked at, so a folder that cannot
    // be removed does not change the outcome.
    fs::remove_all(dir, ec);
  }
  if (!second) return {};
  return std::unexpected(ActionFailure{
      Failure::InstallFailed,
      fmt::format("shell installer failed ({}); fallback failed ({})", *first, *second)});
}

// Control characters of a downloaded script are shown as "?", so the script cannot drive the
// terminal it is shown on.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 on are negative and would compare below 0x20. The
    // unsigned value keeps UTF-8 text from turning into question marks. An escape sequence such as
    // ESC [2J is shown as "?[2J".
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f ? '?' : c;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The user has already agreed to install at this point; this second question is about the script
// just shown. The bytes fetched at the start are hashed, shown and written to disk, with no second
// download that could differ from what was confirmed.
ActionResult run_script_action(const ScriptAction& a, const LineReader& in, const TextWriter& out) {
  auto body = fetch_installer_script(a.url, a.maker);
  if (!body) return std::unexpected(ActionFailure{Failure::InstallFailed, body.error().message()});
  out(fmt::format("[dorv] {} installer script from {} ({} bytes, sha256 {}):\n", a.maker, a.url,
                  body->size(), common::sha256::hex(*body)));
  out(printable(*body));
  out("\nRun this script with /bin/sh? [y/N]: ");
  auto answer = in();
  // End of input counts as a no, so a closed standard input does not start the script.
  if (!answer || !is_yes(*answer)) return std::unexpected(ActionFailure{Failure::Declined, {}});
  auto dir = vantor_api::platform::fs::temp_dir();
  if (!dir) return std::unexpected(ActionFailure{Failure::InstallFailed, dir.error().message()});
  const fs::path script = dir->path() / "install.sh";
  // Mode 0600 has no execute bit and needs none, since /bin/sh is started with the file as its
  // argument.
  if (auto w = common::atomic_file::write(script, *body, 0600, common::atomic_file::Sync::scratch);
      !w)
    return std::unexpected(ActionFailure{Failure::InstallFailed, w.error().message()});
  auto r = run_inherited({"/bin/sh", script.string()}, dir->path(), std::nullopt,
                         installer_time_limit());
  if (!r) return std::unexpected(ActionFailure{Failure::InstallFailed, r.error().message()});
  if (*r != 0)
    return std::unexpected(
        ActionFailure{Failure::InstallFailed, fmt::format("command exited with {}", *r)});
  return {};
}

// Turns the recipe's action into a call and folds the different error types into ActionFailure.
ActionResult run_action(const HarnessInstallRecipe& r, const LineReader& in,
                        const TextWriter& out) {
  const std::string exe(bare_executable_name(r.kind));
  if (auto* s = std::get_if<ShellAction>(&r.action)) return run_shell_action(*s, exe);
  if (auto* s = std::get_if<ScriptAction>(&r.action)) return run_script_action(*s, in, out);
  if (std::holds_alternative<DeepSeekPrefixAction>(r.action)) {
    auto home = common::home_dir();
    if (!home)
      return std::unexpected(ActionFailure{Failure::InstallFailed, "home directory unavailable"});
    if (auto i = deepseek_harness::ensure_installed(*home); !i)
      return std::unexpected(ActionFailure{Failure::InstallFailed, i.error().message()});
    return {};
  }
  // AntigravityAction is handled by elimination. A new alternative in InstallAction needs its own
  // branch above, or it would run this installer.
  if (auto i = install_agy(default_agy_installer()); !i)
    return std::unexpected(ActionFailure{Failure::InstallFailed, i.error().message()});
  return {};
}

// Returns nothing when the program passes, else the reason. A dsh launcher inside the private
// prefix must report the pinned version; a dsh from elsewhere on PATH, like the other harnesses,
// only has to run --version with status 0.
std::optional<std::string> verify_executable(HarnessKind kind, const fs::path& exe) {
  if (kind == HarnessKind::DeepSeek)
    if (auto home = common::home_dir(); home && deepseek_harness::managed_bin_dir(exe, *home))
      return deepseek_harness::verify_version(exe);
  auto run = run_captured({exe.string(), "--version"});
  if (!run)
    return fmt::format("failed to run {} --version: {}", exe.string(), run.error().message());
  if (run->code != 0)
    return fmt::format("{} --version exited with {}; output: {}", exe.string(), run->code,
                       common::ascii::trim(run->output));
  return std::nullopt;
}

}  // namespace

common::Result<std::string, HarnessInstallError> offer_harness_install(
    HarnessKind kind, bool dry_run, bool interactive, const LineReader& in, const TextWriter& out) {
  using E = HarnessInstallError;
  // Comes before the other checks, so an installed harness needs neither a terminal nor a
  // question, and a dry run gets its full path. A program found here is not verified; only one
  // found after an install is.
  if (auto found = locate_harness_binary(kind)) return found->string();
  const std::string exe(bare_executable_name(kind));
  // Must precede the interactive test: a dry run without a terminal then returns the bare name,
  // such as "codex", and not an error.
  if (dry_run) return exe;
  if (!interactive) return std::unexpected(E{Failure::NotInteractive, kind, {}});
  const auto recipe = recipe_for(kind);
  if (auto loc = default_location(kind))
    out(fmt::format("[dorv] {} not found on PATH, and no binary at {}\n", exe, loc->string()));
  else
    out(fmt::format("[dorv] {} not found on PATH\n", exe));
  std::string question(recipe.prompt);
  if (kind == HarnessKind::DeepSeek)
    question += fmt::format(" Install DeepSeek AI's dsh {} into dorv's private prefix now?",
                            deepseek_harness::kVersion);
  out("\n" + question + " [y/N]: ");
  auto answer = in();
  if (!answer || !is_yes(*answer)) return std::unexpected(E{Failure::Declined, kind, {}});
  // The action's own kind is passed on, so a no to the script question is still reported as
  // Declined and not as a failed install.
  if (auto done = run_action(recipe, in, out); !done)
    return std::unexpected(E{done.error().kind, kind, done.error().text});
  // The search is repeated because an installer can exit with 0 and leave nothing where a launch
  // would look. The default location matters here, as an installer cannot change the PATH of this
  // running process.
  auto found = locate_harness_binary(kind);
  if (!found)
    return std::unexpected(
        E{Failure::VerifyFailed, kind,
          fmt::format("installed binary was not found on PATH or at the default {} install "
                      "location",
                      recipe.name)});
  if (auto bad = verify_executable(kind, *found))
    return std::unexpected(E{Failure::VerifyFailed, kind, *bad});
  return found->string();
}

common::Result<std::string, HarnessInstallError> ensure_backend_installed(HarnessKind kind,
                                                                          bool dry_run,
                                                                          bool interactive) {
  // stdio rather than iostreams: a linked-in std::cin would initialise the stream library on
  // every start.
  const LineReader in = []() -> std::optional<std::string> {
    char* buf = nullptr;
    std::size_t cap = 0;
    // getline allocates and grows buf itself, and the buffer must be freed even when the call
    // fails. The length is taken from n, so a line with a zero byte is kept whole.
    const ssize_t n = ::getline(&buf, &cap, stdin);
    std::optional<std::string> line;
    if (n >= 0) line.emplace(buf, static_cast<std::size_t>(n));
    std::free(buf);
    // The last line of the input may lack a line feed, so it is removed only when present.
    if (line && line->ends_with('\n')) line->pop_back();
    return line;
  };
  const TextWriter out = [](std::string_view text) {
    // Questions go to standard error, which leaves standard output to the program's own output.
    // The flush makes a prompt without a line feed visible before the read.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return offer_harness_install(kind, dry_run, interactive, in, out);
}

std::string HarnessVersion::text() const {
  return fmt::format("{}.{}.{}", major, minor, patch);
}
std::optional<HarnessVersion> parse_version_text(std::string_view text) {
  std::size_t i = 0;
  auto in_run = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  while (i < text.size()) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && in_run(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    // The scan moves past the run before it is parsed, so a rejected run is not tried again and
    // the search goes on behind it.
    i = j;
    std::uint64_t f[3];
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      const auto dot = run.find('.');
      std::string_view field = run.substr(0, dot);
      auto n = common::parse_decimal<std::uint64_t>(field);
      if (field.empty() || !n)
        ok = false;
      else
        f[k] = *n;
      // Without a further dot this was the last field, which is enough only at k == 2. f is read
      // only when all three fields were filled.
      if (dot == std::string_view::npos) {
        if (k < 2) ok = false;
        run = {};
      } else {
        run.remove_prefix(dot + 1);
      }
    }
    if (ok) return HarnessVersion{f[0], f[1], f[2]};
  }
  return std::nullopt;
}

common::Result<HarnessVersion> probe_harness_version(const fs::path& exe,
                                                     std::string_view feature) {
  const std::string min = kMinimumClaudeVersion.text();
  auto run = main::run_command_capturing_output({exe.string(), "--version"}, std::nullopt);
  if (!run)
    return common::fail(fmt::format(
        "{} requires Claude Code >= {}, but the installed client version could not be checked: {}",
        feature, min, run.error().message()));
  if (run->code != 0)
    return common::fail(fmt::format(
        "{} requires Claude Code >= {}, but the installed client's --version command exited with "
        "{}",
        feature, min, run->code));
  auto v = parse_version_text(run->output);
  if (!v)
    return common::fail(fmt::format(
        "{} requires Claude Code >= {}, but no installed version could be parsed from `claude "
        "--version`",
        feature, min));
  // The comparison goes by major, then minor, then patch, as numbers: 2.1.222 is refused, while
  // 2.1.223 and 2.2.0 pass.
  if (*v < kMinimumClaudeVersion)
    return common::fail(fmt::format(
        "{} requires Claude Code >= {}; installed version is {}. Run `claude update` and retry",
        feature, min, v->text()));
  return *v;
}

int run_codex_update() {
  std::fputs("Codex update refused: Codex standalone update is supported here only on Linux\n",
             stderr);
  return 1;
}

}  // namespace dorv::harness_install
