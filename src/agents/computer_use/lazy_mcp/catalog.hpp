#pragma once
// Which zeto-driver build to fetch: the maker's online catalog, checked strictly, else the
// release pinned into the program; and the rule every driver download URL and hop must pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/self_install/catalog.hpp"

namespace dorv::computer_use::lazy_mcp {

inline constexpr std::string_view kPinnedVersion = "0.57.3";

enum class ArchiveKind : std::uint8_t { tar_gz, zip };

struct PinnedDriverAsset {
  std::string_view platform_key;
  std::string_view file_name;
  std::string_view sha256;
  std::string_view driver_path;
  std::uint64_t size = 0;
  ArchiveKind kind = ArchiveKind::tar_gz;
};

struct DriverRelease {
  std::string version;
  std::string platform_key;
  std::string file_name;
  std::string url;
  std::string sha256;
  std::string driver_path;
  std::uint64_t size = 0;
  ArchiveKind kind = ArchiveKind::tar_gz;
  friend bool operator==(const DriverRelease&, const DriverRelease&) = default;
};

enum class HostOs : std::uint8_t { windows, macos, linux, other };
std::optional<std::string> platform_key(HostOs os, bool arm64);
// The row of a platform key, and of this host.
std::optional<PinnedDriverAsset> pinned_asset_for(std::string_view key);
std::optional<PinnedDriverAsset> pinned_driver_asset();
DriverRelease pinned_driver_release(const PinnedDriverAsset& row,
                                    const self_install::catalog::Hosts& h);

// The catalog query of this build.
struct CatalogQuery {
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string key = "linux-x64";
};
CatalogQuery host_query();

using Hosts = self_install::catalog::Hosts;
std::string catalog_url(const Hosts& h);
bool is_plain_version(std::string_view v);
std::optional<std::string> check_driver_url(const Hosts& h, std::string_view url,
                                            std::string_view version, bool first);
common::Result<DriverRelease> parse_catalog_release(const Hosts& h, std::string_view bytes,
                                                    const CatalogQuery& q);
common::Result<DriverRelease> fetch_catalog_release(const Hosts& h);
// The catalog's release, else (with a line on standard error) the pinned one.
DriverRelease resolve_driver_release(const PinnedDriverAsset& row, const Hosts& h);

}  // namespace dorv::computer_use::lazy_mcp
