// The PATH change of this platform: the install folder goes on PATH through one line in the
// user's shell profile, added only with consent, then proven by a fresh login shell's lookup.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/core.h>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "entry/main/run_capture.hpp"
#include "install/self_install/transaction.hpp"
#include "install/self_install/windows_user_path.hpp"

namespace dorv::self_install::transaction {

namespace fs = std::filesystem;
using common::fail;

namespace {

// A login shell of a clean environment: what a terminal opened afterwards would have.
common::Result<std::string> fresh_login_output(const std::string& script) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* keep : {"HOME", "USER", "LOGNAME", "SHELL", "LANG"})
    if (auto v = common::env::get(keep)) env.emplace_back(keep, *v);
  env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
  main::CaptureOptions o;
  o.env = env;
  o.time_limit = std::chrono::seconds(10);
  o.wait_limit = std::chrono::seconds(10);
  o.max_output = 65536;
  auto r = main::run_command_capturing_output({"/bin/sh", "-lc", script}, std::nullopt, o);
  if (!r) return fail(r.error().message());
  if (r->timed_out) return fail("the fresh login shell did not finish in time");
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r->code != 0) return fail(fmt::format("the fresh login shell exited with {}", r->code));
  return out;
}

std::string quote_for_profile(const fs::path& dir, const fs::path& home) {
  const std::string d = dir.string();
  const std::string h = home.string();
  if (!h.empty() && d.starts_with(h + "/")) return "$HOME" + d.substr(h.size());
  return d;
}

}  // namespace

UserPathPlan plan_user_path_for(const fs::path& install_dir, std::string_view fresh_path,
                                const fs::path& home, std::string_view shell) {
  UserPathPlan p;
  p.entry = install_dir;
  std::size_t pos = 0;
  while (pos <= fresh_path.size()) {
    auto end = fresh_path.find(':', pos);
    if (end == std::string_view::npos) end = fresh_path.size();
    auto part = fresh_path.substr(pos, end - pos);
    if (!part.empty() && fs::path(part).lexically_normal() == install_dir.lexically_normal())
      p.already_on_path = true;
    pos = end + 1;
  }
  const std::string sh = fs::path(std::string(shell)).filename().string();
  p.profile = home / (sh == "zsh" ? ".zprofile" : ".profile");
  p.line = fmt::format("export PATH=\"{}:$PATH\"", quote_for_profile(install_dir, home));
  return p;
}

std::string describe_user_path_plan(const UserPathPlan& p) {
  if (p.already_on_path) return fmt::format("none; {} is already on PATH", p.entry.string());
  return fmt::format("add `{}` to {}", p.line, p.profile.string());
}

common::Result<UserPathPlan> plan_user_path(const fs::path& dest) {
  auto home = common::home_dir();
  if (!home) return fail("cannot locate the home folder");
  auto fresh = fresh_login_output("printf '%s' \"$PATH\"");
  if (!fresh)
    return fail(fmt::format("cannot read a fresh login PATH: {}", fresh.error().message()));
  return plan_user_path_for(dest.parent_path(), *fresh, *home,
                            common::env::get("SHELL").value_or("/bin/sh"));
}

common::Result<void> verify_fresh_lookup(const fs::path& dest,
                                         const std::optional<std::string>& version) {
  // The program the name resolves to, then what that program says it is.
  auto found = fresh_login_output(
      "c=$(command -v dorv) || exit 0; printf '%s\\n' \"$c\"; \"$c\" --version || true");
  if (!found) return fail(found.error().message());
  if (found->empty()) return fail("a fresh terminal does not find dorv on PATH");
  const std::string first = found->substr(0, found->find('\n'));
  std::error_code ec;
  if (!fs::equivalent(first, dest, ec))
    return fail(fmt::format("a fresh terminal finds dorv at {}, not {}", first, dest.string()));
  if (!version) return {};
  return check_fresh_probe_output(*found, dest.string(), *version,
                                  [](std::string_view a, std::string_view b) {
                                    std::error_code e;
                                    return fs::equivalent(a, b, e);
                                  });
}

common::Result<void> apply_user_path(const UserPathPlan& plan, const fs::path& dest,
                                     const std::optional<std::string>& version) {
  if (!plan.already_on_path) {
    auto existing = common::read_file(plan.profile, 1 << 20);
    const std::string text = existing ? *existing : std::string();
    if (text.find(plan.line) == std::string::npos) {
      // Appended, never rewritten: the rest of the user's profile is left byte for byte.
      const int fd = ::open(plan.profile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0)
        return fail(fmt::format("cannot edit {}: {}", plan.profile.string(), std::strerror(errno)));
      std::string add;
      if (!text.empty() && text.back() != '\n') add += '\n';
      add += "# added by the dorv installer\n" + plan.line + "\n";
      const bool ok = ::write(fd, add.data(), add.size()) == static_cast<ssize_t>(add.size());
      const int e = errno;
      ::close(fd);
      if (!ok)
        return fail(fmt::format("cannot edit {}: {}", plan.profile.string(), std::strerror(e)));
    }
  }
  return verify_fresh_lookup(dest, version);
}

std::vector<std::pair<std::string, std::string>> terminal_activation_commands(
    const fs::path& dest) {
  const std::string dir = dest.parent_path().string();
  return {{"sh/bash/zsh", fmt::format("export PATH=\"{}:$PATH\"", dir)},
          {"fish", fmt::format("fish_add_path {}", dir)}};
}

}  // namespace dorv::self_install::transaction
