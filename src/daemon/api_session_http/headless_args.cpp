/*
 * Edits argument vectors and environment lists in place, finding the spot by the first exact match
 * of a marker word. Stripping has to come before inserting: both deal in the same output options,
 * so a later strip would remove the inserted ones.
 */
#include "daemon/api_session_http/headless_args.hpp"

#include <algorithm>

#include "agents/soul/env_names.hpp"

namespace dorv::daemon::api_session_http {

void strip_output_options(std::vector<std::string>& argv, std::string_view backend) {
  if (backend == "claude") {
    auto it = std::find(argv.begin(), argv.end(), "--output-format");
    if (it == argv.end()) return;
    // The builder always writes the four together; a shorter tail loses what there is.
    auto last = argv.end() - it > 4 ? it + 4 : argv.end();
    argv.erase(it, last);
  } else if (backend == "codex") {
    auto it = std::find(argv.begin(), argv.end(), "--json");
    if (it != argv.end()) argv.erase(it);
  }
}

common::Result<void> insert_codex_exec_args(std::vector<std::string>& argv, bool resume,
                                            std::string_view identity) {
  auto it = std::find(argv.begin(), argv.end(), "exec");
  // The search comes before any change, so on failure argv is left as it was.
  if (it == argv.end()) return common::fail("Codex headless plan is missing exec");
  std::vector<std::string> add;
  if (resume) add.emplace_back("resume");
  add.emplace_back("--json");
  if (resume) add.emplace_back(identity);
  // With resume and identity "abc", {"codex", "exec", "hi"} becomes codex exec resume --json abc
  // hi.
  argv.insert(it + 1, add.begin(), add.end());
  return {};
}

common::Result<void> insert_claude_print_args(std::vector<std::string>& argv, std::string_view flag,
                                              std::string_view identity) {
  auto it = std::find(argv.begin(), argv.end(), "-p");
  if (it == argv.end()) return common::fail("Claude headless plan is missing -p");
  std::vector<std::string> add = {"--output-format", "stream-json", "--verbose", std::string(flag),
                                  std::string(identity)};
  // Inserting at the position of "-p" keeps that flag next to whatever follows it.
  argv.insert(it, add.begin(), add.end());
  return {};
}

void strip_board_and_soul_env(EnvList& env) {
  std::erase_if(env, [&](const auto& kv) {
    const auto& n = kv.first;
    return n == "DORV_BOARD_ID" || n == "DORV_BOARD_OWNER" || n == "DORV_BOARD_PARENT" ||
           soul::is_soul_env_var(n);
  });
}

}  // namespace dorv::daemon::api_session_http
