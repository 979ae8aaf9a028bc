#pragma once
// The release manifest: its reader (which trusts nothing in the document and refuses it whole at
// the first problem), the version grammar and order the installer uses everywhere, the rule that
// ties an asset's download address to its release, and the choice of the asset for a host.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace dorv::self_install::catalog {

// Where releases come from. The hosts are settings; the paths are fixed. Tests point every origin
// at one loopback server (see hosts()).
struct Hosts {
  std::string pages_origin = "https://orbek-hq.github.io";  // the maker's release pages
  std::string github_origin = "https://github.com";         // release downloads
  std::string raw_origin = "https://raw.githubusercontent.com";
  std::vector<std::string> cdn_hosts = {"objects.githubusercontent.com",
                                        "release-assets.githubusercontent.com"};
  std::string schema_url = "https://orbek.github.io/manifest.json/v1/manifest.schema.json";
  // http:// is accepted only for an origin on the loopback interface.
  bool loopback = false;

  std::string manifest_url() const { return pages_origin + "/dorv/install/manifest.json"; }
};

// The built-in hosts, or with DORV_INSTALLER_ORIGIN set to a loopback origin
// (http://127.0.0.1:PORT), that origin for every host: the installer's end-to-end tests.
const Hosts& hosts();
// The same rule for a given override value (tests).
Hosts hosts_for(std::optional<std::string_view> origin_override);

enum class Os : std::uint8_t { windows = 0, darwin = 1, linux = 2 };
enum class Arch : std::uint8_t { x86_64 = 0, aarch64 = 1 };
enum class Flavor : std::uint8_t { none = 0, static_musl = 1, gnu = 2 };
enum class Format : std::uint8_t { executable = 0, wheel = 1 };

struct ReleaseAsset {
  std::string version;
  std::string filename;
  std::string sha256;
  std::string url;
  std::uint64_t size_bytes = 0;
  Format format = Format::executable;
  Arch arch = Arch::x86_64;
  Flavor flavor = Flavor::none;
  Os os = Os::linux;
  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

using PreId = std::variant<std::uint64_t, std::string>;
struct CatalogVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<PreId> pre;
  friend bool operator==(const CatalogVersion&, const CatalogVersion&) = default;
};

struct CatalogRelease {
  std::string version_text;
  CatalogVersion version;
  std::vector<ReleaseAsset> assets;
};

struct ReleaseCatalog {
  std::string latest_stable;
  std::vector<CatalogRelease> releases;  // newest first
};

struct AssetSelector {
  Os os = Os::linux;
  Arch arch = Arch::x86_64;
  bool accepts_gnu = false;
};
// This host: Linux on x86-64, a glibc build accepted (dorv itself is one).
AssetSelector host_selector();

inline constexpr std::size_t kMaxManifestBytes = 8'388'608;

common::Result<CatalogVersion> parse_version(std::string_view text);
bool validate_version_text(std::string_view text);
std::strong_ordering compare_versions(const CatalogVersion& a, const CatalogVersion& b);
std::optional<std::strong_ordering> compare_version_texts(std::string_view a, std::string_view b);

// The one download address an asset may have: https://github/{orbek-hq|harvelo}/dorv/releases/
// download/{v?}{version}/{file name}.
bool asset_url_allowed(const Hosts& h, std::string_view url, std::string_view version,
                       std::string_view filename);

bool is_complete(const CatalogRelease& release);
const CatalogRelease* find_release(const std::vector<CatalogRelease>& releases,
                                   std::string_view version);

// `candidate` is the requested candidate version in candidate mode, none in stable mode.
common::Result<ReleaseCatalog> read_catalog(const Hosts& h, std::string_view bytes,
                                            const std::optional<std::string>& candidate);

// The asset of `version` (latest-stable when none) for the selector.
common::Result<ReleaseAsset> select_release_asset(const ReleaseCatalog& catalog,
                                                  const std::optional<std::string>& version,
                                                  const AssetSelector& selector);

// The complete releases that have an asset for the selector, newest first: the picker's rows.
std::vector<ReleaseAsset> compatible_release_rows(const ReleaseCatalog& catalog,
                                                  const AssetSelector& selector);

}  // namespace dorv::self_install::catalog
