/*
 * Runs a repository's configured check commands in order and leaves a receipt when all of them
 * pass. run_pr_check takes root, tree, configuration and receipt path from the pr_checks helpers
 * and starts each command through run_in. It returns 2 when the checkout or configuration cannot
 * be read, 1 when the receipt cannot be stored, and otherwise 0 or the failing command's own code.
 */
#include "tools/pr_check_command.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "core/state_paths.hpp"
#include "entry/main/run_capture.hpp"
#include "ravelproc/spawn.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::pr_check_command {

using pr_checks::load_pr_checks_config;
using pr_checks::receipt_path;
using pr_checks::repo_root_and_tree;

namespace fs = std::filesystem;

namespace {
// The command as a shell line in `dir`, with this process's standard streams.
int run_in(const fs::path& dir, const std::string& command) {
  ravelproc::CommandSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", command};
  cmd.cwd = dir.string();
  auto code = ravelproc::run_inheriting_streams(cmd);
  // A command that could not be started counts as failed, with 127, the shell's code for a command
  // not found.
  return code ? *code : 127;
}
}  // namespace

int run_pr_check() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // The tree is read once, before the commands run, so the receipt names HEAD as it was then.
  auto repo = ec ? std::nullopt : repo_root_and_tree(cwd);
  if (!repo) {
    common::log::plain("pr-check: not inside a git checkout with a HEAD commit");
    return 2;
  }
  auto config = load_pr_checks_config(repo->first);
  if (!config) {
    common::log::plain("pr-check: {}", config.error().message());
    return 2;
  }
  // The outer result holds an error, the inner optional the absence of commands; either "absent"
  // or "disabled" ends with 0 and no receipt.
  if (!*config || !(*config)->enabled) {
    common::log::plain("pr-check: no pr_checks.commands configured; nothing to run");
    return 0;
  }
  for (const auto& command : (*config)->commands) {
    common::log::plain("pr-check: {}", command);
    int code = run_in(repo->first, command);
    if (code != 0) {
      common::log::plain("pr-check: failed (exit {}): {}", code, command);
      // The first failure ends the run, so later commands do not start and no receipt is written.
      return code;
    }
  }
  auto state = state_paths::state_dir();
  if (!state) return 1;
  auto path = receipt_path(*state, repo->first, repo->second, (*config)->commands);
  nlohmann::ordered_json r = {{"repo_root", repo->first.string()},
                              {"tree", repo->second},
                              {"commands", (*config)->commands}};
  // The folder has to be there before the receipt is written into it.
  if (auto ok = state_paths::ensure_private_dir(path.parent_path()); !ok) return 1;
  if (auto ok = state_paths::write_file_atomic(path, strict_json::to_text(r) + "\n"); !ok) return 1;
  common::log::plain("pr-check: passed; receipt {}", path.string());
  return 0;
}

}  // namespace dorv::pr_check_command
