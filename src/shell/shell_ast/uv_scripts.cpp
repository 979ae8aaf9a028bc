// The hook-health check for PreToolUse hooks that start scripts with `uv run` and let it sync.
// Apart from words.cpp because it needs the utility SDK's argument splitter, which the
// analysers themselves (and their fuzz build) do not.
#include <map>

#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/words.hpp"
#include "vantor_api/config.hpp"

namespace dorv::shell_ast::words {

std::vector<std::string> find_uv_run_scripts(const std::vector<HookCommandEntry>& entries,
                                             HookHarness harness) {
  std::map<std::string, std::size_t> counts;
  for (const auto& e : entries) {
    if (!e.active_pre_tool_use || !e.command) continue;
    // A text the quoting-aware splitter refuses is split at white space instead.
    auto split = vantor_api::config::parse_argument_source(*e.command);
    const std::vector<std::string> w =
        split ? std::move(*split) : text::split_unicode_ws(*e.command);
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (!((w[i] == "uv" || w[i] == "uv.exe") && w[i + 1] == "run")) continue;
      bool flag = false;
      std::size_t j = i + 2;
      while (j < w.size()) {
        const std::string& t = w[j];
        if (t == "--" || t.empty() || t[0] != '-' || t == "--gui-script" || t == "--script" ||
            t == "--module" || t.rfind("--gui-script=", 0) == 0 || t.rfind("--script=", 0) == 0 ||
            t.rfind("--module=", 0) == 0 || t == "-m" || t == "-s") {
          break;
        }
        if (t == "--no-project" || t == "--no-sync") flag = true;
        if (t.find('=') != std::string::npos) {
          j += 1;
        } else if (uv_run_value_option(t)) {
          j += 2;
        } else {
          j += 1;
        }
      }
      if (!flag) {
        ++counts[e.source_path];
        break;
      }
      i = std::max(i + 1, std::min(j, w.size())) - 1;
    }
  }
  std::vector<std::string> out;
  for (const auto& [path, n] : counts) {
    out.push_back(std::to_string(n) + " " + (harness == HookHarness::Claude ? "Claude" : "Codex") +
                  " PreToolUse hook(s) in " + path +
                  " use `uv run` without `--no-sync` or `--no-project`. A dependency pin changed "
                  "in the working tree can break every tool call. Use `uv run --no-sync` with an "
                  "installed environment, or `--no-project` for stdlib-only scripts. `--frozen` "
                  "alone still syncs.");
  }
  return out;
}

}  // namespace dorv::shell_ast::words
