#pragma once
// The shim entry: the one executable started under a shim name (`gh`, `git`, `python`,
// `python3`, `rm`, `safe-rm`, `safe-mktemp`, `dorv-shim`) or as `dorv __shim ALIAS ...`. Native
// shims always run the program's own implementation; session wrappers add their session
// behaviour only when the environment declares the shim interface (DORV_SHIM_ABI=1); otherwise
// the real command of the same name behind every shim folder runs with the same arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dorv::shim_main::dispatch {

// `safe-rm ARGS...` (the arguments after the program name): the safe remover's exit code, or 2
// for arguments that are not UTF-8.
int run_safe_rm_shim(const std::vector<std::string>& args);

// `safe-mktemp PATH`: the usage, or the refusal of this platform; it creates nothing.
int run_safe_mktemp(const std::vector<std::string>& args);

// Element 0 is the name the shim was started under; the exit code.
int run_shim(const std::vector<std::string>& args);

// The whole command line when its program is a shim name or its first word is `__shim`.
std::optional<int> run_shim_entry(const std::vector<std::string>& argv);

// DORV_RM_SHIM_DIR when it is trusted: an absolute existing folder that is a session shim folder
// of this profile (`<state>/rm-shim` or a version directory's `rm-shim`) whose `rm` is this very
// program.
std::optional<std::filesystem::path> trusted_session_dir(
    const std::filesystem::path& program, const std::optional<std::filesystem::path>& home);

}  // namespace dorv::shim_main::dispatch
