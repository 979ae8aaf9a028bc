#pragma once
// Host identity and small host services: machine, host, boot and user identity texts, the
// package's configuration folder, local-socket paths, atomic replacement of files, the command
// line of another process, the user's default environment and console newline translation.
#include <sys/types.h>
#include "common/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace ravelproc::host {

// /etc/machine-id (trimmed), else the host name; nullopt when neither is known.
std::optional<std::string> machine_identity();
std::optional<std::string> host_name();
// "linux-boot-" followed by /proc/sys/kernel/random/boot_id.
std::optional<std::string> boot_identity();
// "unix-uid:" followed by the effective user id.
common::Result<std::string> user_identity();
// A 32-bit number naming the file system that holds `path` (or its nearest existing ancestor).
std::optional<std::uint32_t> volume_serial_of(const std::filesystem::path& path);

// The per-user configuration folder joined with `name` ($XDG_CONFIG_HOME or ~/.config).
std::filesystem::path config_path(std::string_view name);

struct PipePathTooLong {
  std::string what;
  std::size_t length = 0;
  std::size_t maximum = 0;
};
// The Windows pipe path "\\.\pipe\NAME" (at most 260 bytes); kept for the names peers exchange.
common::Result<std::string, PipePathTooLong> pipe_path(std::string_view name);
// The Unix socket that stands for the pipe NAME here: in an owner-only folder of the runtime
// directory, within the 108-byte sun_path limit.
common::Result<std::string, PipePathTooLong> socket_path(std::string_view name);
// The owner-only folder that holds the package's local sockets.
std::filesystem::path socket_dir();

// Puts `from` in place of `to` atomically (rename, then fsync of the folder).
common::Result<void, common::IoError> replace_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

common::Result<std::string, common::IoError> process_command_line(std::uint32_t pid);
common::Result<std::vector<std::string>, common::IoError> process_arguments(std::uint32_t pid);

// The environment a fresh login of this user would start with, without our own variables.
common::Result<std::vector<std::pair<std::string, std::string>>, common::IoError>
user_environment();

// (executable name, pid) of the direct children of `parent`, from /proc.
std::vector<std::pair<std::string, std::uint32_t>> list_child_processes(std::uint32_t parent);
// Console hosts started for pseudo consoles: none exist on this platform.
std::vector<std::uint32_t> console_host_children();

// A line feed not preceded by a carriage return becomes a carriage return; same length.
std::string translate_newlines_for_console(std::string_view bytes);

}  // namespace ravelproc::host
