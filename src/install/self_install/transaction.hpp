#pragma once
// The install transaction: planning inspects everything before the user is asked; execution, under
// the installer lock, recovers an interrupted earlier install, proves nothing consented to has
// changed, stages the new executable beside the destination, proves it (size, SHA-256, format,
// `--version`), and swaps it in by rename with a backup. A kill at any step leaves the old or the
// new executable at the destination or in its backup, never neither.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/self_install/catalog.hpp"

namespace dorv::self_install::transaction {

inline constexpr std::uint64_t kExecutableLimit = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kAssetLimit = 402'653'184;       // 384 MiB
inline constexpr std::uint64_t kReplacedLimit = 1'073'741'824;  // 1 GiB

// ---- checks ------------------------------------------------------------------------------------

struct Digest {
  std::string hex;  // lowercase
  std::uint64_t bytes = 0;
};
// Streams the descriptor from its current position; above `limit` bytes fails with "executable
// exceeds size limit".
common::Result<Digest> hash_fd(int fd, std::uint64_t limit);
common::Result<Digest> hash_file(const std::filesystem::path& path, std::uint64_t limit);

// The executable format of this host: ELF, 64-bit, little-endian, x86-64. Rewinds the file.
common::Result<void> check_elf_header(int fd);
// The Windows rows' format check over the first bytes of a file: "MZ", the PE signature at the
// offset at 60, machine 0x8664.
common::Result<void> check_pe_header_bytes(std::string_view head);

// The trimmed `--version` output (10 s for the output, 4096 bytes at most, 10 s for the exit).
common::Result<std::string> probe_executable_version(const std::filesystem::path& exe);
// The output must be "dorv " + version exactly.
common::Result<void> verify_executable_version(const std::filesystem::path& exe,
                                               std::string_view version);

// Every folder up to the destination is a real folder (no link), and the destination, when it
// exists, a plain file; with `probe`, its `--version` output, which must begin with "dorv ".
common::Result<std::optional<std::string>> verify_install_destination(
    const std::filesystem::path& dest, bool probe);

// ---- destination and lock
// ------------------------------------------------------------------------

// ~/.local/bin/dorv.
common::Result<std::filesystem::path> default_install_dir();
std::filesystem::path backup_path(const std::filesystem::path& dest);

// rename(2), retried for 5 s while the target is busy.
common::Result<void> rename_with_retry(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// ".dorv-install.lock" in the install folder, held exclusively (flock) for its lifetime; the
// wait has no limit. Never a link, never a folder.
class InstallLock {
 public:
  static common::Result<InstallLock> take(const std::filesystem::path& install_dir);
  InstallLock(InstallLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- the shell profile line (the User Path change of this platform) ----------------------------

struct UserPathPlan {
  std::filesystem::path entry;    // the install folder
  bool already_on_path = false;   // a fresh login shell finds the folder already
  std::filesystem::path profile;  // the profile file the line goes to
  std::string line;               // the line to add
};
// Pure: the plan for an install folder, given the PATH a fresh login shell has, the home folder
// and the user's shell.
UserPathPlan plan_user_path_for(const std::filesystem::path& install_dir,
                                std::string_view fresh_path, const std::filesystem::path& home,
                                std::string_view shell);
std::string describe_user_path_plan(const UserPathPlan& plan);
// Probes a fresh login shell's PATH and plans.
common::Result<UserPathPlan> plan_user_path(const std::filesystem::path& dest);
// Appends the line to the profile (once; an existing identical line is kept), then checks that a
// fresh login shell finds `dest` for the name dorv (and, given `version`, that it reports it).
common::Result<void> apply_user_path(const UserPathPlan& plan, const std::filesystem::path& dest,
                                     const std::optional<std::string>& version = std::nullopt);
// Whether a fresh login shell resolves the name dorv to `dest` and, given `version`, whether
// that program's `--version` line is "dorv <version>".
common::Result<void> verify_fresh_lookup(const std::filesystem::path& dest,
                                         const std::optional<std::string>& version = std::nullopt);
// The commands that activate the installed command in a running terminal, one per shell.
std::vector<std::pair<std::string, std::string>> terminal_activation_commands(
    const std::filesystem::path& dest);

// ---- plan and execution ------------------------------------------------------------------------

struct RunningBuild {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  int fd = -1;  // kept open from planning to execution
};

struct InstallPlan {
  std::filesystem::path destination;
  std::string version;
  std::string source;
  std::string digest;
  std::string path_proposal;
  std::optional<std::string> replacement_digest;
  std::optional<std::string> replacement_version;
  std::optional<UserPathPlan> path_plan;
  std::optional<catalog::ReleaseAsset> release;  // none: the running build
  std::optional<RunningBuild> running;

  InstallPlan() = default;
  InstallPlan(InstallPlan&& o) noexcept;
  InstallPlan& operator=(InstallPlan&& o) noexcept;
  InstallPlan(const InstallPlan&) = delete;
  ~InstallPlan();
};

// `dest` overrides the default destination (tests, and the plan document's callers).
common::Result<InstallPlan> plan_install(const std::optional<catalog::ReleaseAsset>& release,
                                         bool modify_path,
                                         const std::optional<std::filesystem::path>& dest = {});
common::Result<void> execute_install(InstallPlan plan);
std::string describe_plan(const InstallPlan& plan);

common::Result<void> commit_executable(const std::filesystem::path& dest,
                                       const std::filesystem::path& stage, std::string_view version,
                                       std::string_view digest);
common::Result<void> recover_prior_backup(const std::filesystem::path& dest);

// Puts the asset's bytes into the open stage file: the running executable when it already is
// the release (same size and digest), else a download that follows redirects only to the
// release CDN, under the stall watch, proven by size and SHA-256.
common::Result<void> download_release_asset(const catalog::ReleaseAsset& asset, int stage_fd);

// Fetches the manifest from the pages host, then the GitHub latest-release fallback (or the
// candidate of DORV_INSTALLER_CANDIDATE_TAG alone).
common::Result<catalog::ReleaseCatalog> resolve_release_catalog();

}  // namespace dorv::self_install::transaction
