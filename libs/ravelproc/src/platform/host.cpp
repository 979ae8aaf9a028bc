/*
 * Answers questions about the machine, the current user and running processes, and builds the
 * per-user paths for configuration and sockets. The functions keep no state between calls and read
 * the system afresh from /proc, /etc, the environment and system calls. Missing facts come back as
 * nullopt or an error, while the directory lookups fall back to a default.
 */
#include "ravelproc/host.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "platform/child.hpp"
#include "ravelproc/env.hpp"

namespace ravelproc::host {

namespace {

// A file with nothing but whitespace counts as missing, so callers such as machine_identity() move
// on to their fallback.
std::optional<std::string> read_trimmed(const char* path) {
  auto bytes = common::read_file(path, 64 * common::kKiB);
  if (!bytes) return std::nullopt;
  const std::string_view t = common::ascii::trim(*bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string home_dir() {
  if (auto h = common::home_dir(common::HomeSource::environment_or_passwd)) return h->string();
  return "/";
}

}  // namespace

std::optional<std::string> host_name() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the result stays terminated even if the
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> machine_identity() {
  if (auto id = read_trimmed("/etc/machine-id")) return id;
  return host_name();
}

std::optional<std::string> boot_identity() {
  auto id = read_trimmed("/proc/sys/kernel/random/boot_id");
  if (!id) return std::nullopt;
  return "linux-boot-" + *id;
}

// Uses the effective uid, so a process running under a changed uid is identified by the rights it
// acts with.
common::Result<std::string> user_identity() {
  return "unix-uid:" + std::to_string(::geteuid());
}

// The path need not exist: the nearest existing ancestor decides, since a file created there would
// normally land on the same device. For a relative path with no existing part, the current
// directory is used.
std::optional<std::uint32_t> volume_serial_of(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  struct stat st {};
  while (true) {
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) break;
    if (p.empty() || !p.has_relative_path() || p == p.parent_path()) {
      if (::stat(".", &st) != 0) return std::nullopt;
      break;
    }
    p = p.parent_path();
  }
  std::uint64_t d = st.st_dev;
  // Folds the high half into the low half so both affect the result: 0x100000002 becomes 2 ^ 1 =
  // 3.
  return static_cast<std::uint32_t>(d ^ (d >> 32));
}

std::filesystem::path config_path(std::string_view name) {
  std::filesystem::path base;
  if (auto x = common::env::get_nonempty("XDG_CONFIG_HOME")) {
    base = *x;
  } else {
    base = std::filesystem::path(home_dir()) / ".config";
  }
  return base / std::string(name);
}

common::Result<std::string, PipePathTooLong> pipe_path(std::string_view name) {
  std::string p = "\\\\.\\pipe\\" + std::string(name);
  // The prefix takes 9 characters, which leaves at most 251 for the name.
  if (p.size() > 260) return std::unexpected(PipePathTooLong{"Windows MAX_PATH", p.size(), 260});
  return p;
}

std::filesystem::path socket_dir() {
  if (auto x = common::env::get_nonempty("XDG_RUNTIME_DIR"))
    return std::filesystem::path(*x) / "ravelproc";
  // The uid in the name keeps users apart in the shared /tmp. The directory is only named here,
  // not created.
  return std::filesystem::path("/tmp") / ("ravelproc-" + std::to_string(::geteuid()));
}

common::Result<std::string, PipePathTooLong> socket_path(std::string_view name) {
  std::string p = (socket_dir() / (std::string(name) + ".sock")).string();
  // sun_path holds 108 bytes on Linux, and one is kept for the terminating null. The limit covers
  // the whole path, so a long runtime directory shortens the room for the name.
  if (p.size() > 107) return std::unexpected(PipePathTooLong{"Unix sun_path", p.size(), 107});
  return p;
}

common::Result<void, common::IoError> replace_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (auto r = common::atomic_file::replace(from, to); !r)
    return std::unexpected(common::IoError::os_error(r.error()));
  return {};
}

common::Result<std::string, common::IoError> process_command_line(std::uint32_t pid) {
  if (pid == 0) {
    return std::unexpected(common::IoError::custom(
        common::IoKind::InvalidInput, "pid 0 is the system idle process \u2014 not queryable"));
  }
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::os_error());
  // Read in chunks to the end, because /proc files report no useful size up front. The arguments
  // remain separated by null bytes, and a kernel thread gives an empty string.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

// Splits at each null byte and keeps empty arguments: "a\0\0b\0" gives "a", "" and "b". The final
// terminator adds no extra entry, since start then equals the size.
common::Result<std::vector<std::string>, common::IoError> process_arguments(std::uint32_t pid) {
  auto raw = process_command_line(pid);
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::string> out;
  std::size_t start = 0;
  const std::string& s = *raw;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

common::Result<std::vector<std::pair<std::string, std::string>>, common::IoError>
user_environment() {
  // Cleared first so that a lookup which fails without setting errno is reported as ENOENT, not as
  // some earlier error.
  errno = 0;
  auto pw = common::current_user_entry();
  if (!pw) return std::unexpected(common::IoError::os_error(errno ? errno : ENOENT));
  // Built from the user's account entry and a fixed PATH, not from the caller's environment, with
  // names in alphabetical order.
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("HOME", pw->home.empty() ? "/" : pw->home);
  env.emplace_back("LOGNAME", pw->name);
  env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.emplace_back("SHELL", pw->shell.empty() ? "/bin/sh" : pw->shell);
  env.emplace_back("USER", pw->name);
  return env;
}

std::vector<std::pair<std::string, std::uint32_t>> list_child_processes(std::uint32_t parent) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (auto& [name, pid] : platform::list_child_processes(pid_t(parent)))
    out.emplace_back(name, std::uint32_t(pid));
  return out;
}

// Always empty in this implementation, so callers need no special case.
std::vector<std::uint32_t> console_host_children() {
  return {};
}

std::string translate_newlines_for_console(std::string_view bytes) {
  std::string out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Tests the input, not the output: for "\n\n" the second byte must not mistake the '\r' just
    // written for an original one. A lone '\n' becomes '\r', an existing "\r\n" stays, and the
    // length never changes.
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out[i] = '\r';
  }
  return out;
}

}  // namespace ravelproc::host
