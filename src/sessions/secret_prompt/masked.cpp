#include "sessions/secret_prompt/masked.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "entry/multicall/multicall.hpp"
#include "ravelproc/spawn.hpp"
#include "sessions/secret_prompt/doctor_prompt.hpp"

namespace dorv::secret_prompt {

namespace fs = std::filesystem;

bool secret_ui_disabled() {
  for (const char* name :
       {"DORV_TEST_NO_SECRET_UI", "DORV_INTEGRATION_TESTS", "PYTEST_CURRENT_TEST"})
    if (common::env::get(name)) return true;
  return false;
}

std::chrono::seconds parse_prompt_timeout(std::optional<std::string> value) {
  constexpr std::chrono::seconds kDefault{300};
  if (!value) return kDefault;
  std::string_view v = common::ascii::trim(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    if (n > 1'000'000'000) return kDefault;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n == 0 ? kDefault : std::chrono::seconds(n);
}

std::chrono::seconds prompt_timeout() {
  return parse_prompt_timeout(common::env::get("DORV_SECRET_PROMPT_TIMEOUT_SECS"));
}

std::optional<std::vector<std::string>> pask_arguments(const cli::Options& o,
                                                       const std::optional<fs::path>& own_exe,
                                                       bool under_secret_name,
                                                       bool elevation_supported) {
  std::vector<std::string> a = {"request", "--title", o.title, "--message", o.label};
  if (o.hint) a.insert(a.end(), {"--hint", *o.hint});
  if (o.pattern) a.insert(a.end(), {"--pattern", o.pattern->source});
  if (o.multiline) a.push_back("--multiline");
  if (o.elevation && elevation_supported) a.push_back("--elevation");
  if (o.to_file) {
    a.insert(a.end(), {"--to-file", o.to_file->string()});
  } else if (o.to_keyring.size() >= 2) {
    a.insert(a.end(), {"--to-keyring", o.to_keyring[0], o.to_keyring[1]});
  } else if (o.vault) {
    if (!own_exe) return std::nullopt;
    a.insert(a.end(), {"--to-command", own_exe->string()});
    if (!under_secret_name) a.push_back("secret");
    a.insert(a.end(),
             {"--internal-vault-stdin", "--title", o.title, "--message", o.label, "--vault"});
    switch (*o.vault) {
      case cli::VaultProvider::Deepseek:
        a.push_back("deepseek");
        break;
      case cli::VaultProvider::Kimi:
        a.push_back("kimi");
        break;
      case cli::VaultProvider::Openrouter:
        a.push_back("openrouter");
        break;
    }
    if (o.multiline) a.push_back("--multiline");
  } else {
    a.push_back("--to-command");
    a.insert(a.end(), o.to_command.begin(), o.to_command.end());
  }
  return a;
}

PromptOutcome run_masked_prompt(const cli::Options& options) {
  if (secret_ui_disabled()) return PromptOutcome::Unavailable;
  auto tool = doctor_prompt::ensure_pinned_vault_tool();
  if (!tool) return PromptOutcome::Unavailable;
  std::optional<fs::path> own;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) own = exe;
  bool under_secret = false;
  if (own) {
    auto name = multicall::normalized_executable_name(own->string());
    under_secret = name && *name == "dorv-secret";
  }
  auto args = pask_arguments(options, own, under_secret, false);
  if (!args) return PromptOutcome::DeliveryFailed;
  ravelproc::CommandSpec cmd;
  cmd.program = tool->string();
  cmd.args = std::move(*args);
  ravelproc::JobSpawnOptions spawn;
  spawn.stdin_spec = ravelproc::StdioSpec::inherit();
  auto child =
      ravelproc::spawn_in_kill_on_close_job(cmd, spawn, ravelproc::EnvironmentSource::Inherit);
  if (!child) return PromptOutcome::Unavailable;
  const auto deadline = std::chrono::steady_clock::now() + prompt_timeout();
  while (true) {
    auto done = child->child->try_wait();
    if (!done) return PromptOutcome::DeliveryFailed;
    if (*done) {
      if (**done == 0) return PromptOutcome::Stored;
      if (**done == 3) return PromptOutcome::Cancelled;
      return PromptOutcome::DeliveryFailed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->child->kill_tree();
      return PromptOutcome::TimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> read_masked_line_from_terminal(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  (void)!::write(fd, prompt.data(), prompt.size());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string line;
  char c = 0;
  bool ok = false;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  if (!ok && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace dorv::secret_prompt
