#pragma once
// The native shims, which need no real command behind them: `safe-rm` (the safe remover under
// its own name) and `safe-mktemp`.
#include <optional>
#include <string>
#include <vector>

namespace dorv::shim_main::dispatch {

// `safe-rm ARGS...` (the arguments after the program name): the safe remover's exit code, or 2
// for arguments that are not UTF-8.
int run_safe_rm_shim(const std::vector<std::string>& args);

// `safe-mktemp PATH`: the usage, or the refusal of this platform; it creates nothing.
int run_safe_mktemp(const std::vector<std::string>& args);

// The whole command line when its program (or the alias after `__shim`) is one of the two.
std::optional<int> run_native_shim(const std::vector<std::string>& argv);

}  // namespace dorv::shim_main::dispatch
