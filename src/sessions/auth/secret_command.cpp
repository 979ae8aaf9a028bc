#include "sessions/auth/secret_command.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <cstdio>
#include <cstring>

#include "route/provider_auth/api_keys.hpp"
#include "sessions/secret_prompt/doctor_prompt.hpp"

extern char** environ;

namespace dorv::auth {

using secret_prompt::PromptOutcome;

namespace {
constexpr std::size_t kMaxSecretBytes = 1'048'576;

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
  s.shrink_to_fit();
}
}  // namespace

std::string outcome_message(PromptOutcome outcome) {
  const std::string page(secret_prompt::doctor_prompt::kReleasePage);
  switch (outcome) {
    case PromptOutcome::Cancelled:
    case PromptOutcome::Stored:
      return "";
    case PromptOutcome::Unavailable:
      return "pask is unavailable or could not prompt. Reinstall the published dorv native "
             "installer for its verified companion. Install kavrin/pask >=0.1.0 from " +
             page +
             " for development PATH lookup; the 0.0.1 package named pask on the public package "
             "registry is an unrelated placeholder and does not work. Tests require a fake pask "
             "or fixture.";
    case PromptOutcome::NotInstalled:
      return "pask is not installed: this dorv build has no pinned pask and none was found next "
             "to dorv or on PATH, so no prompt could be started. Install kavrin/pask >=0.1.1 "
             "from " +
             page +
             " and put it on PATH, or use a published dorv installer; then run `dorv doctor "
             "--prompt` to check.";
    case PromptOutcome::InvalidValue:
      return "The credential is empty, too large or invalid for this input mode.";
    case PromptOutcome::FormatMismatch:
      return "The credential does not match the expected format. Request a new prompt "
             "explicitly.";
    case PromptOutcome::TimedOut:
      return "Nobody answered the masked prompt before its deadline; it was closed. The window "
             "may have opened behind other windows.";
    case PromptOutcome::DeliveryFailed:
      break;
  }
  return "Could not deliver the credential to the requested sink.";
}

std::string describe_secret_sink(const cli::Options& o) {
  if (o.to_file) return "Store in " + o.to_file->string();
  if (!o.to_command.empty()) return "Send to " + o.to_command.front();
  if (o.vault || !o.to_keyring.empty()) return "Store in the native credential vault";
  return "Return to the requesting authentication tool";
}

std::optional<std::string> check_secret_input(std::string text, bool multiline) {
  bool ok = !text.empty() && text.size() <= kMaxSecretBytes &&
            text.find('\0') == std::string::npos &&
            (multiline || text.find_first_of("\r\n") == std::string::npos);
  if (!ok) {
    wipe(text);
    return std::nullopt;
  }
  return text;
}

PromptOutcome store_vault_secret_from_stdin(const cli::Options& o) {
  if (!o.vault) return PromptOutcome::DeliveryFailed;
  std::string text;
  char buf[65536];
  while (text.size() <= kMaxSecretBytes) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      wipe(text);
      std::memset(buf, 0, sizeof buf);
      return PromptOutcome::InvalidValue;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::memset(buf, 0, sizeof buf);
  auto value = check_secret_input(std::move(text), o.multiline);
  if (!value) return PromptOutcome::InvalidValue;
  using launch_plan::ModelProvider;
  const ModelProvider provider = *o.vault == cli::VaultProvider::Deepseek ? ModelProvider::DeepSeek
                                 : *o.vault == cli::VaultProvider::Kimi   ? ModelProvider::Kimi
                                                                        : ModelProvider::OpenRouter;
  // Stored as typed (no trimming): the vault, else the owner-only file.
  auto wrote = credential_store::write(
      provider_auth::open_api_key_store(*provider_auth::key_provider(provider)), *value);
  wipe(*value);
  return wrote ? PromptOutcome::Stored : PromptOutcome::DeliveryFailed;
}

int run_secret_prompt(const cli::Options& o) {
  PromptOutcome outcome;
  if (o.internal_vault_stdin) {
    outcome = store_vault_secret_from_stdin(o);
  } else if (o.dry_run) {
    std::string text = o.title + "\n" + o.label;
    if (o.hint) text += "\nExpected format: " + *o.hint;
    text += "\nThis is NOT your computer or login password.\n" + describe_secret_sink(o) +
            "\nPrompt engine: " + secret_prompt::doctor_prompt::describe_pinned_vault_tool() + "\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  } else {
    outcome = secret_prompt::run_masked_prompt(o);
  }
  if (outcome == PromptOutcome::Cancelled) {
    std::puts("cancelled");
    return 3;
  }
  if (outcome == PromptOutcome::Stored) {
    std::puts("stored");
    return 0;
  }
  std::puts("failed");
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", outcome_message(outcome).c_str());
  return 1;
}

}  // namespace dorv::auth

namespace dorv::auth {

int run_vault_tool_command(const char* word) {
  auto tool = secret_prompt::secret_ui_disabled()
                  ? common::Result<std::filesystem::path>(common::fail("off"))
                  : secret_prompt::doctor_prompt::ensure_pinned_vault_tool();
  if (!tool) {
    std::fputs("pask is required: install kavrin/pask and put pask on PATH\n", stderr);
    return 1;
  }
  // The tool owns everything it does on the inherited streams; nothing is added to them.
  const std::string path = tool->string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(word), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace dorv::auth
