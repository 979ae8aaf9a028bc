#pragma once
// The pinned vault tool `pask` (finding a usable copy and describing it), the askpass entry for
// git, ssh and sudo, and the `doctor --prompt` check.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

namespace dorv::secret_prompt::doctor_prompt {

inline constexpr std::string_view kPinnedVersion = "0.1.1";
inline constexpr std::string_view kReleasePage = "https://github.com/kavrin/pask/releases";
inline constexpr std::string_view kPinnedUrl =
    "https://github.com/kavrin/pask/releases/download/v0.1.1/pask-x86_64-unknown-linux-gnu";

// An https address of github.com below /kavrin/pask/releases/download/v{version}/ (without
// `strict`, GitHub's release-asset hosts too); "invalid pask download URL" when it does not parse,
// else "unapproved pask download URL".
common::Result<void> check_vault_download_url(std::string_view url, std::string_view version,
                                              bool strict);

// A usable `pask`: next to the program, in the tools cache, or on PATH. This build has no pinned
// digest to check a download against, so it never downloads.
common::Result<std::filesystem::path> ensure_pinned_vault_tool();
std::string describe_pinned_vault_tool();

// The askpass entry: refuses a caller that is not git, ssh or sudo (exit 2), else asks with echo
// off and prints the answer.
int run_askpass(const std::vector<std::string>& args);
// True when the parent process's program is git (or one of its helpers), ssh or sudo.
bool started_by_credential_client(std::string_view parent_program);

// `doctor --prompt`: describes the tool and, when asked, opens a test request; the exit code.
int run_prompt_check(bool open_window);

}  // namespace dorv::secret_prompt::doctor_prompt
