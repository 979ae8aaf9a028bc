#include "settings/harness_install/install.hpp"

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "entry/main/run_capture.hpp"
#include "settings/harness_install/temp_home.hpp"

namespace dorv::harness_install {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_dir(std::string_view name) {
  auto v = common::env::get_nonempty(name);
  if (!v) return std::nullopt;
  return fs::path(*v);
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

}  // namespace

HarnessInstallRecipe recipe_for(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::Claude:
      return {kind, "Claude Code",
              "Claude Code is not installed. Install Anthropic's native Claude Code binary now?",
              "curl -fsSL https://claude.ai/install.sh | bash"};
    case HarnessKind::Codex:
      return {kind, "Codex CLI",
              "Codex CLI is not installed. Install OpenAI's standalone Codex CLI now?",
              "npm install -g @openai/codex"};
    case HarnessKind::DeepSeek:
      return {kind, "DeepSeek Harness", "DeepSeek Harness is not installed.", "dorv dsh-update"};
    case HarnessKind::OpenCode:
      return {kind, "OpenCode",
              "OpenCode is not installed. Install opencode-ai@1.19.5 with npm now?",
              "npm install -g opencode-ai@1.19.5"};
    case HarnessKind::Antigravity:
      return {kind, "Antigravity CLI",
              "Antigravity CLI (agy) is not installed. Install Google's Antigravity CLI now?",
              "dorv --antigravity install"};
  }
  return {};
}

std::string_view bare_executable_name(HarnessKind kind) {
  return launch_plan::harness_backend_name(kind);
}

std::optional<fs::path> default_location(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::Claude:
    case HarnessKind::OpenCode:
    case HarnessKind::Codex:
    case HarnessKind::Antigravity:
      if (auto home = env_dir("HOME"))
        return *home / ".local" / "bin" / std::string(bare_executable_name(kind));
      return std::nullopt;
    case HarnessKind::DeepSeek:
      if (auto home = env_dir("HOME"))
        return *home / ".dorv" / "harnesses" / "dsh" / std::string(kDshVersion) / "node_modules" /
               ".bin" / "dsh";
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_harness_binary(HarnessKind kind) {
  if (auto found = find_executable(bare_executable_name(kind))) return found;
  if (auto loc = default_location(kind); loc && regular_file(*loc)) return loc;
  return std::nullopt;
}

std::optional<fs::path> check_harness_installed(HarnessKind kind) {
  return locate_harness_binary(kind);
}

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

common::Result<std::string, HarnessInstallError> ensure_backend_installed(HarnessKind kind,
                                                                          bool dry_run,
                                                                          bool interactive) {
  if (auto found = locate_harness_binary(kind)) return found->string();
  if (dry_run) return std::string(bare_executable_name(kind));
  // Running a harness maker's installer is self-install's work, which this build lacks; offering
  // it would only ask a question that cannot be carried out.
  (void)interactive;
  return std::unexpected(HarnessInstallError{HarnessInstallError::Kind::NotInteractive, kind, {}});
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

common::Result<HarnessVersion, std::string> probe_harness_version(const fs::path& exe,
                                                                  std::string_view feature) {
  const std::string min = kMinimumClaudeVersion.text();
  auto run = main::run_command_capturing_output({exe.string(), "--version"}, std::nullopt);
  if (!run)
    return std::unexpected(fmt::format(
        "{} requires Claude Code >= {}, but the installed client version could not be checked: {}",
        feature, min, run.error()));
  if (run->code != 0)
    return std::unexpected(fmt::format(
        "{} requires Claude Code >= {}, but the installed client's --version command exited with "
        "{}",
        feature, min, run->code));
  auto v = parse_version_text(run->output);
  if (!v)
    return std::unexpected(fmt::format(
        "{} requires Claude Code >= {}, but no installed version could be parsed from `claude "
        "--version`",
        feature, min));
  if (*v < kMinimumClaudeVersion)
    return std::unexpected(fmt::format(
        "{} requires Claude Code >= {}; installed version is {}. Run `claude update` and retry",
        feature, min, v->text()));
  return *v;
}

}  // namespace dorv::harness_install
