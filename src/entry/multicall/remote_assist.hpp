#pragma once
// `dorv-remote` / `tovi-help-me`: connect this terminal to the remote-assistance service with no
// further typing. The connection itself belongs to remote connect.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::multicall {

// The built-in service host; its origin is "https://" followed by it.
inline constexpr std::string_view kRemoteServiceHost = "help.tovi.dev";
std::string remote_service_origin();

// "tovi-help-me" for that copy-stripped name, "dorv-remote" for every other one.
std::string remote_display_name(std::string_view program_path);

// The origin handed to the connection: the service host when `connect_url` (DORV_CONNECT_URL)
// is unset or blank, the service origin, or `http://127.0.0.1:PORT`; else the error text.
common::Result<std::string> remote_origin(std::optional<std::string_view> connect_url);

// `connect` runs the connection to the chosen origin; without it the names say so.
int run_remote_personality(const std::vector<std::string>& args,
                           int (*connect)(std::string_view origin) = nullptr);

}  // namespace dorv::multicall
