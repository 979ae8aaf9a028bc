#include "sessions/secret_prompt/doctor_prompt.hpp"
#include "common/error.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <cstdio>

#include "common/env.hpp"
#include "common/home.hpp"
#include "sessions/secret_prompt/masked.hpp"
#include "settings/settings_change/gui.hpp"
#include "vantor_api/http_url.hpp"

namespace dorv::secret_prompt::doctor_prompt {

namespace fs = std::filesystem;

common::Result<void> check_vault_download_url(std::string_view url, std::string_view version,
                                              bool strict) {
  auto parsed = vantor_api::http_url::parse(url);
  if (!parsed) return common::fail("invalid pask download URL");
  const auto& u = *parsed;
  bool host_ok = u.host == "github.com";
  if (!strict)
    host_ok = host_ok || u.host == "objects.githubusercontent.com" ||
              u.host == "release-assets.githubusercontent.com";
  std::string prefix = fmt::format("/kavrin/pask/releases/download/v{}/", version);
  bool path_ok = u.host != "github.com" ||
                 (u.path_and_query.starts_with(prefix) && u.path_and_query.size() > prefix.size());
  if (!u.is_https || !host_ok || !path_ok || u.has_explicit_port)
    return common::fail("unapproved pask download URL");
  return {};
}

namespace {
bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

common::Result<fs::path> ensure_pinned_vault_tool() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && executable(exe.parent_path() / "pask")) return exe.parent_path() / "pask";
  if (auto home = common::home_dir()) {
    fs::path cached = *home / ".dorv" / "tools" / "pask" / std::string(kPinnedVersion) / "pask";
    if (executable(cached)) return cached;
  }
  if (auto path = common::env::get_nonempty("PATH")) {
    std::string_view rest(*path);
    while (!rest.empty()) {
      auto sep = rest.find(':');
      std::string_view dir = rest.substr(0, sep);
      if (!dir.empty() && executable(fs::path(std::string(dir)) / "pask"))
        return fs::path(std::string(dir)) / "pask";
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  return common::fail(
      fmt::format("pask is not installed: no copy next to dorv, in the tools cache or on PATH, and "
                  "downloading it is not available in this build; install kavrin/pask >={} from {}",
                  kPinnedVersion, kReleasePage));
}

std::string describe_pinned_vault_tool() {
  std::string url = check_vault_download_url(kPinnedUrl, kPinnedVersion, true)
                        ? "release URL approved"
                        : "release URL refused";
  auto tool = ensure_pinned_vault_tool();
  std::string where = tool ? "found at " + tool->string() + " (digest not checked)"
                           : std::string("no usable copy found");
  return fmt::format("pask {} (pinned); {}; {}", kPinnedVersion, url, where);
}

bool started_by_credential_client(std::string_view parent) {
  auto slash = parent.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? parent : parent.substr(slash + 1);
  return name == "git" || name.starts_with("git-") || name == "ssh" || name == "sudo";
}

int run_askpass(const std::vector<std::string>& args) {
  std::error_code ec;
  auto parent = fs::read_symlink(fmt::format("/proc/{}/exe", ::getppid()), ec);
  if (ec || !started_by_credential_client(parent.string())) {
    std::fputs("failed: askpass must be invoked by git, ssh or sudo\n", stderr);
    return 2;
  }
  std::string prompt = args.size() > 1 ? args[1] : "Enter the requested credential";
  if (!prompt.empty() && prompt.back() != ' ') prompt += ' ';
  auto answer = read_masked_line_from_terminal("Git/SSH/sudo authentication credential\n" + prompt);
  if (!answer) {
    std::fputs("failed: no terminal to ask on\n", stderr);
    return 1;
  }
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int run_prompt_check(bool open_window) {
  std::printf("Prompt engine: %s\n", describe_pinned_vault_tool().c_str());
  if (!ensure_pinned_vault_tool()) return 1;
  if (!open_window) return 0;
  cli::Options o;
  o.title = "dorv doctor prompt check";
  o.label = "Type anything to confirm that masked prompts open; the value is discarded.";
  auto outcome = run_masked_prompt(o);
  return outcome == PromptOutcome::Stored || outcome == PromptOutcome::Cancelled ? 0 : 1;
}

}  // namespace dorv::secret_prompt::doctor_prompt
