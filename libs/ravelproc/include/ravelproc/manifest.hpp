#pragma once
// Cache manifests a daemon publishes for the broker (sealed with their own SHA-256), and the
// atomic file write they and the service definitions share.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "ravelproc/broker_messages.hpp"
#include "ravelproc/naming.hpp"

namespace ravelproc::manifest {

using broker::CacheManifest;
inline constexpr std::string_view kMediaType = "application/vnd.ravelproc.cache-manifest.v1";
inline constexpr std::uint32_t kSchemaVersion = 1;

struct ManifestError {
  enum class Kind {
    Io,
    Decode,
    Encode,
    SelfDigestMismatch,
    SchemaTooNew,
    Name,
    NoParent,
    InsecureDirectory
  } kind;
  common::IoError io{};
  std::string text;  // Decode/Encode detail, or the path for NoParent / InsecureDirectory
  std::uint32_t found = 0, supported = 0;
  naming::NameError name{naming::NameError::Kind::InvalidName, {}, {}, 0, 0};
  std::string message() const;
};

// A manifest as a daemon creates it: the service and version, schema tag "v1", both creation
// stamps, schema version 1, the media type, and the publishing host's identity.
CacheManifest new_cache_manifest(std::string service_name, std::string service_version);

std::filesystem::path manifest_dir();
common::Result<std::filesystem::path, ManifestError> manifest_path(const std::filesystem::path& dir,
                                                                   std::string_view service,
                                                                   std::string_view version);
common::Result<CacheManifest, ManifestError> seal_manifest(const CacheManifest& m);
common::Result<std::array<std::uint8_t, 32>, ManifestError> manifest_digest(const CacheManifest& m);
common::Result<void, ManifestError> write_manifest(const std::filesystem::path& path,
                                                   const CacheManifest& m);
common::Result<std::filesystem::path, ManifestError> publish_manifest(
    const std::filesystem::path& dir, std::string_view service, std::string_view version,
    const CacheManifest& m);
common::Result<std::filesystem::path, ManifestError> publish_cache_manifest(const CacheManifest& m);
// Decodes a manifest file, checks its self digest over the file's own bytes and its schema.
common::Result<CacheManifest, ManifestError> read_manifest(const std::filesystem::path& path);
// Temporary sibling ".NAME.tmp-PID-NANOS" made with O_EXCL, written, fsynced, renamed over.
common::Result<void, ManifestError> write_file_atomically(const std::filesystem::path& path,
                                                          std::string_view bytes);

}  // namespace ravelproc::manifest
