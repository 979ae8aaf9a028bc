#pragma once
// `dorv set-soul`: bind, clear, refresh or show the souls of souls.json, and switch organisation
// discovery.
#include <filesystem>
#include <string>

#include "cli/cli/work_args.hpp"
#include "common/error.hpp"

namespace dorv::soul {

// Everything printed goes to `out` (standard output); an error is the one line to show.
common::Result<void> run_set_soul(const std::filesystem::path& home,
                                  const std::filesystem::path& cwd, const cli::SetSoulArgs& args,
                                  std::string& out);

// The handler: home and current folder looked up, "error: ..." on standard error, exit 1.
int run_set_soul_command(const cli::SetSoulArgs& args);

}  // namespace dorv::soul
