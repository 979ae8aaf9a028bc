/*
 * Prints one session's recorded breakdown and returns the exit code: 2 without a session id, 1
 * when the state directory is not available, else 0, even when nothing was recorded.
 */
#include <cstdio>

#include "common/env.hpp"
#include "common/log.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_verify_ratio/ledger.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

int run_session_stats(const std::optional<std::string>& session) {
  std::optional<std::string> id = session;
  // The environment is asked only when no id was passed; a passed id wins, even an empty one.
  if (!id) id = common::env::get_nonempty("CLAUDE_CODE_SESSION_ID");
  if (!id) {
    std::fputs("dorv session stats: no session id: pass --session or set CLAUDE_CODE_SESSION_ID\n",
               stderr);
    return 2;
  }
  auto state = state_paths::state_dir();
  if (!state) {
    std::fprintf(stderr, "dorv session stats: %s\n", state.error().message().c_str());
    return 1;
  }
  auto text = session_breakdown(*state, *id);
  if (!text) {
    std::fprintf(stdout, "dorv session stats: nothing recorded for session %s\n", id->c_str());
    return 0;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  if (!text->empty() && text->back() != '\n') std::fputc('\n', stdout);
  return 0;
}

}  // namespace dorv::block_bad_cmd_verify_ratio
