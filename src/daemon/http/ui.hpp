#pragma once
// `dorv ui`: make sure the daemon runs, then open its dashboard in the browser with the
// capability in the address, or print the address, or print the raw /state.json; and the small
// loopback client that fetches /state.json with the capability cookie.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace dorv::daemon::http {

// Just past the first CR LF CR LF, else just past the first LF LF, else nothing.
std::optional<std::size_t> find_head_end(std::string_view bytes);

common::Result<std::string, common::IoError> fetch_dashboard_state(std::uint16_t port,
                                                                   std::string_view token);
int print_dashboard_state(std::uint16_t port, std::string_view token);
// Opens `url` with the desktop's URL handler (xdg-open, the address one argument, no shell).
common::Result<void> open_url(const std::string& url);
// Opens `url` with the desktop's URL handler (xdg-open); exit code 0 or 1.
int open_dashboard_in_browser(const std::string& url, std::uint32_t daemon_pid);
// The command; `state` overrides the resolved state folder (--daemon-state-dir).
int run_ui_command(bool json, bool no_open, std::optional<std::filesystem::path> state = {});

// The dashboard page of this process (its pid and start second), opened on a detached thread
// "dorv-process-browser"; silent on every failure.
void spawn_process_browser(std::filesystem::path state);

}  // namespace dorv::daemon::http
