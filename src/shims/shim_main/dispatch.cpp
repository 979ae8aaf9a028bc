#include "shims/shim_main/dispatch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "guards/rm_tool/safe_rm.hpp"

namespace dorv::shim_main::dispatch {

namespace {

constexpr const char* kMktemp = "safe-mktemp";

bool all_utf8(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!common::utf8::valid(a)) return false;
  return true;
}

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: %s <path>\n"
               "Create one new directory at <path> (its parent must exist) and record it in\n"
               "the dorv creation ledger, so `safe-rm -r <path>` from this session can remove\n"
               "it even outside the allowed locations. Prints the created path.\n",
               kMktemp);
}

}  // namespace

int run_safe_rm_shim(const std::vector<std::string>& args) {
  if (!all_utf8(args)) {
    std::fprintf(stderr, "safe-rm: non-UTF8 arguments are not supported\n");
    return 2;
  }
  return rm_tool::run_safe_rm(args);
}

int run_safe_mktemp(const std::vector<std::string>& args) {
  if (!all_utf8(args)) {
    std::fprintf(stderr, "%s: non-UTF8 arguments are not supported\n", kMktemp);
    return 2;
  }
  bool usage_error = false;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    print_usage(stdout);
    return 0;
  }
  if (args.size() == 1)
    usage_error = !args[0].empty() && args[0][0] == '-';
  else if (args.size() != 2 || args[0] != "--")
    usage_error = true;
  if (usage_error) {
    std::fprintf(stderr, "%s: expected exactly one path\n", kMktemp);
    print_usage(stderr);
    return 2;
  }
  std::error_code ec;
  (void)std::filesystem::current_path(ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot resolve cwd: %s\n", kMktemp, ec.message().c_str());
    return 2;
  }
  std::fprintf(stderr,
               "%s: not supported on Windows: the creation ledger needs a device/inode identity, "
               "which dorv cannot read there, so safe-rm would refuse the directory; nothing "
               "created. Use the session temp directory for scratch data instead.\n",
               kMktemp);
  return 2;
}

std::optional<int> run_native_shim(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::size_t at = 0;
  auto stem = multicall::normalized_executable_name(argv[0]);
  if ((!stem || (*stem != "safe-rm" && *stem != kMktemp)) && argv.size() >= 3 &&
      argv[1] == "__shim") {
    at = 2;
    stem = multicall::command_stem(argv[2]);
  }
  if (!stem) return std::nullopt;
  std::vector<std::string> rest(argv.begin() + static_cast<std::ptrdiff_t>(at) + 1, argv.end());
  if (*stem == "safe-rm") return run_safe_rm_shim(rest);
  if (*stem == kMktemp) return run_safe_mktemp(rest);
  return std::nullopt;
}

}  // namespace dorv::shim_main::dispatch
