#include "daemon/worker/child_env.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/which/which.hpp"
#include "daemon/worker/process_start.hpp"
#include "gc/session_tmp_continuation/scratch_root.hpp"
#include "guards/rm_tool/roots.hpp"
#include "shell/shell/nounset.hpp"

namespace dorv::daemon::worker {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_session_counter{0};

constexpr std::string_view kSoulControl[] = {"DORV_SOUL_DIR", "DORV_SOUL_ORG", "DORV_SOUL_PATH",
                                             "DORV_SOUL_SOURCE", "DORV_SOUL_SKILLS_DIR"};

std::string generated_session_id() {
  return "dorv-" + std::to_string(::getpid()) + "-" + std::to_string(common::unix_ns_now()) + "-" +
         std::to_string(g_session_counter.fetch_add(1));
}

}  // namespace

bool is_truthy_env_value(std::string_view value) {
  auto t = common::ascii::lower(common::ascii::trim(value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

void set_env(EnvList& env, std::string_view name, std::string value) {
  remove_env_exact(env, name);
  env.emplace_back(std::string(name), std::move(value));
}
void remove_env_exact(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& p) { return p.first == name; });
}
void remove_env_ci(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& p) { return common::ascii::iequals(p.first, name); });
}
const std::string* first_env(const EnvList& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return &v;
  return nullptr;
}
const std::string* last_env(const EnvList& env, std::string_view name) {
  const std::string* out = nullptr;
  for (const auto& [k, v] : env)
    if (k == name) out = &v;
  return out;
}

void remove_soul_control_env(EnvList& env) {
  for (auto name : kSoulControl) remove_env_ci(env, name);
}

EnvList name_value_pairs(const std::vector<std::string>& names, const std::string& value) {
  EnvList out;
  for (const auto& n : names) out.emplace_back(n, value);
  return out;
}

EnvList apply_unsafe_mode_env(EnvList env, bool unsafe_mode) {
  remove_env_ci(env, "DORV_UNSAFE_MODE");
  if (unsafe_mode) env.emplace_back("DORV_UNSAFE_MODE", "1");
  return env;
}

std::optional<std::pair<std::string, std::string>> cmd_gate_auto_env(const EnvList& env) {
  const auto* autoflag = last_env(env, "DORV_CMD_GATE_AUTO");
  if (!autoflag || !is_truthy_env_value(*autoflag)) return std::nullopt;
  if (first_env(env, "DORV_CMD_GATE")) return std::nullopt;
  std::string program = "tap";
  if (const auto* p = last_env(env, "DORV_CMD_GATE_PREFIX")) {
    auto t = std::string(common::ascii::trim(*p));
    if (!t.empty()) program = t;
  }
  std::string path;
  if (const auto* p = last_env(env, "PATH"))
    path = *p;
  else
    path = common::env::get("PATH").value_or("");
  if (!which::find_on_path_in(program, path)) return std::nullopt;
  return std::pair<std::string, std::string>("DORV_CMD_GATE", "enforce");
}

bool git_bash_completions_enabled() {
  return is_truthy_env_value(common::env::get("DORV_GIT_BASH_COMPLETIONS").value_or(""));
}

std::optional<std::pair<std::string, std::string>> git_bash_completion_env(bool apply,
                                                                           bool completions) {
  if (apply && !completions) return std::pair<std::string, std::string>("WINELOADERNOEXEC", "1");
  return std::nullopt;
}

std::optional<fs::path> ensure_worktrees_dir() {
  auto home = common::home_dir(common::HomeSource::environment);
  if (!home) return std::nullopt;
  fs::path dir = *home / ".dorv" / "worktrees";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir;
}

EnvList finish_child_env(EnvList env, bool python_utf8) {
  const bool nounset_off =
      is_truthy_env_value(common::env::get("DORV_NO_BASH_NOUNSET").value_or(""));
  bool unsafe = false;
  for (const auto& [k, v] : env)
    if (k == "DORV_UNSAFE_MODE" && v == "1") unsafe = true;
  for (auto name : {"IN_DORV", "DORV_EXE", "RAVELPROC_ORIGINATOR", "RAVELPROC_IS_DAEMON",
                    "DORV_UNSAFE_MODE", "DORV_ORIGIN_START_TIME"})
    remove_env_ci(env, name);
  if (python_utf8) {
    remove_env_ci(env, "PYTHONIOENCODING");
    remove_env_ci(env, "PYTHONUTF8");
  }
  remove_soul_control_env(env);
  env.emplace_back("IN_DORV", "1");
  if (unsafe) env.emplace_back("DORV_UNSAFE_MODE", "1");
  // Session id: inherited from the launching agent, else made here.
  std::string session_id;
  for (const auto& [k, v] : env)
    if (k == "DORV_SESSION_ID" && !v.empty()) {
      session_id = v;
      break;
    }
  if (session_id.empty())
    for (const auto& [k, v] : env)
      if (k == "CLAUDE_CODE_SESSION_ID" && !v.empty()) {
        session_id = v;
        break;
      }
  if (session_id.empty()) session_id = generated_session_id();
  set_env(env, "DORV_SESSION_ID", session_id);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && common::utf8::valid(exe.native())) env.emplace_back("DORV_EXE", exe.string());
  env.emplace_back("RAVELPROC_ORIGINATOR", "DORV:" + std::to_string(::getpid()));
  if (auto ticks = live_process_start_time(static_cast<std::uint32_t>(::getpid())))
    env.emplace_back("DORV_ORIGIN_START_TIME", std::to_string(*ticks));
  if (python_utf8) {
    env.emplace_back("PYTHONIOENCODING", "utf-8");
    env.emplace_back("PYTHONUTF8", "1");
  }
  for (const auto& [k, v] : gc::session_tmp_continuation::session_tmp_env_overrides())
    set_env(env, k, v);
  (void)ensure_worktrees_dir();
  if (auto p = git_bash_completion_env(true, git_bash_completions_enabled()))
    set_env(env, p->first, p->second);
  // Bash prelude.
  if (nounset_off || unsafe) {
    if (const auto* be = first_env(env, "BASH_ENV")) {
      auto text = common::read_file(*be, 1 << 20);
      if (text && *text == shell::nounset::prelude_text()) {
        remove_env_exact(env, "DORV_PREV_BASH_ENV");
        remove_env_exact(env, "BASH_ENV");
      }
    }
  } else {
    for (auto& [k, v] : shell::nounset::nounset_env()) set_env(env, k, v);
  }
  // Command gate.
  if (unsafe) {
    remove_env_exact(env, "DORV_CMD_GATE");
  } else if (auto g = cmd_gate_auto_env(env)) {
    set_env(env, g->first, g->second);
  }
  // Safe-removal roots for the agent's directory.
  std::optional<fs::path> dir;
  if (const auto* pwd = first_env(env, "PWD")) {
    fs::path p = *pwd;
    std::error_code dec;
    if (p.is_absolute() && fs::is_directory(p, dec)) dir = p;
  }
  if (!dir) {
    std::error_code cec;
    auto cwd = fs::current_path(cec);
    if (!cec) dir = cwd;
  }
  std::optional<std::string> roots;
  if (dir) roots = rm_tool::allowed_roots_for_dir(*dir);
  if (roots)
    set_env(env, "DORV_RM_ROOTS", *roots);
  else
    remove_env_exact(env, "DORV_RM_ROOTS");
  if ((nounset_off || unsafe) && first_env(env, "DORV_RM_SHIM_DIR")) {
    std::optional<std::string> prev;
    if (const auto* be = first_env(env, "BASH_ENV")) prev = *be;
    for (auto& [k, v] : shell::nounset::rm_path_env(prev)) set_env(env, k, v);
  }
  return env;
}

EnvList build_session_child_env(EnvList base, const EnvList& overrides, bool unsafe_mode) {
  if (base.empty())
    for (auto& [k, v] : common::env::snapshot()) base.emplace_back(k, v);
  for (const auto& [k, v] : overrides) {
    bool merged = false;
    for (auto& pair : base)
      if (pair.first == k) {
        pair.second = v;
        merged = true;
        break;
      }
    if (!merged) base.emplace_back(k, v);
  }
  return finish_child_env(apply_unsafe_mode_env(std::move(base), unsafe_mode), true);
}

}  // namespace dorv::daemon::worker
