#pragma once
// The zeto-driver on disk: finding a verified installation, downloading a release archive
// (held in memory, its size and SHA-256 checked before anything is written), unpacking it
// through the one sanitised extractor into a staging folder, publishing it by one rename with a
// pin file, and recording it as the active release. A tree is trusted again only when its pin
// and the executable's digest agree.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/computer_use/lazy_mcp/catalog.hpp"
#include "common/error.hpp"

namespace dorv::computer_use::lazy_mcp {

struct DriverLocation {
  std::optional<std::filesystem::path> override_path;  // DORV_ZETO_DRIVER, empty counting unset
  std::filesystem::path home;
  PinnedDriverAsset pinned;
  // The release hosts (a loopback origin in the tests).
  Hosts hosts = self_install::catalog::hosts();
};

enum class DriverSource : std::uint8_t { managed, override_path };

struct ResolvedDriver {
  enum class Kind : std::uint8_t {
    found,
    override_not_executable,
    not_installed
  } kind = Kind::not_installed;
  std::filesystem::path path;  // found: the driver; override_not_executable: the override
  DriverSource source = DriverSource::managed;
};

struct ActiveRecord {
  std::string version, target, sha256, binary;
};

struct InstalledDriver {
  std::filesystem::path path;
  DriverSource source = DriverSource::managed;
  std::string version;
};

using ProgressCallback = std::function<void(const std::string& line)>;

// DORV_ZETO_DRIVER, empty counting as unset.
std::optional<std::filesystem::path> override_from_env();
std::string override_not_executable_text(const std::filesystem::path& p);

std::filesystem::path driver_install_dir(const std::filesystem::path& home,
                                         std::string_view version, std::string_view sha256);
std::filesystem::path active_record_path(const std::filesystem::path& home);
std::optional<ActiveRecord> read_active_record(const std::filesystem::path& home);
common::Result<void> write_active_record(const std::filesystem::path& home,
                                         const DriverRelease& release);

std::optional<std::filesystem::path> verify_installed_driver(const std::filesystem::path& root,
                                                             std::string_view sha256,
                                                             std::string_view driver_path);
ResolvedDriver resolve_driver(const DriverLocation& loc);

common::Result<std::string> download_driver_archive(const Hosts& hosts,
                                                    const DriverRelease& release,
                                                    const ProgressCallback* progress);
common::Result<void> unpack_driver_archive(std::string_view bytes, ArchiveKind kind,
                                           const std::filesystem::path& dir);
common::Result<std::filesystem::path> find_unpacked_root(const std::filesystem::path& staging,
                                                         std::string_view driver_path);
common::Result<std::filesystem::path> install_driver_archive(
    const std::filesystem::path& root, std::string_view bytes, std::uint64_t size,
    std::string_view sha256, ArchiveKind kind, std::string_view driver_path);

// The installed driver, downloading the release on first use.
common::Result<InstalledDriver> ensure_driver_installed(const DriverLocation& loc,
                                                        const ProgressCallback* progress);
// `dorv computer-use install`: always the catalog's release (so it moves the active record).
common::Result<InstalledDriver> install_driver(const DriverLocation& loc);

}  // namespace dorv::computer_use::lazy_mcp
