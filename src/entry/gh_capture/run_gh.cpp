#include "entry/gh_capture/run_gh.hpp"
#include "common/error.hpp"

namespace dorv::gh_capture {
common::Result<main::CapturedOutput> run_gh_captured(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return main::run_command_capturing_output(argv, std::nullopt);
}
}  // namespace dorv::gh_capture
