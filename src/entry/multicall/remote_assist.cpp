#include "entry/multicall/remote_assist.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "entry/multicall/multicall.hpp"

namespace dorv::multicall {

namespace {

// http, the host exactly 127.0.0.1, and a port.
bool is_loopback_origin(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return false;
  std::string_view port = url.substr(prefix.size());
  if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
  auto n = common::parse_decimal<std::uint32_t>(port);
  return n && *n >= 1 && *n <= 65535;
}

}  // namespace

std::string remote_service_origin() {
  return "https://" + std::string(kRemoteServiceHost);
}

std::string remote_display_name(std::string_view program_path) {
  auto name = normalized_executable_name(program_path);
  return name && *name == "tovi-help-me" ? "tovi-help-me" : "dorv-remote";
}

common::Result<std::string> remote_origin(std::optional<std::string_view> connect_url) {
  if (connect_url) {
    std::string_view t = common::utf8::trim_white_space(*connect_url);
    if (!t.empty()) {
      if (t.ends_with('/')) t.remove_suffix(1);
      if (t == remote_service_origin() || is_loopback_origin(t)) return std::string(t);
      return common::fail("DORV_CONNECT_URL must be " + remote_service_origin() +
                             " or http://127.0.0.1:PORT");
    }
  }
  return std::string(kRemoteServiceHost);
}

int run_remote_personality(const std::vector<std::string>& args,
                           int (*connect)(std::string_view origin)) {
  const std::string name = remote_display_name(args.empty() ? std::string_view{} : args[0]);
  auto url = common::env::get("DORV_CONNECT_URL");
  if (url && !common::utf8::valid(*url)) url.reset();
  const std::size_t count = args.empty() ? 0 : args.size() - 1;
  auto unexpected = [&](const std::string& arg) {
    std::fprintf(stderr, "%s: unexpected argument '%s'; run %s --help\n", name.c_str(),
                 common::utf8::lossy(arg).c_str(), name.c_str());
    return 2;
  };
  if (count == 1) {
    const std::string& a = args[1];
    if (a == "--version" || a == "-V") {
      std::printf("dorv %s\n", std::string(common::kVersion).c_str());
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: %s [--help | --version]\n\n"
          "Connects this terminal to the remote-assistance service, so that its operator can help "
          "you through the service's administration page.\n"
          "Remote control still requires your explicit 'y' approval in this terminal.\n"
          "Press Ctrl+C at any time to disconnect.\n",
          name.c_str());
      return 0;
    }
    return unexpected(a);
  }
  if (count >= 2) return unexpected(args[1]);
  auto origin = remote_origin(url ? std::optional<std::string_view>(*url) : std::nullopt);
  if (!origin) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), origin.error().message().c_str());
    return 2;
  }
  // The connection, consent and mirroring are remote connect's.
  if (connect) return connect(*origin);
  std::fputs("remote: remote connect is not available in this build\n", stderr);
  return 1;
}

}  // namespace dorv::multicall
