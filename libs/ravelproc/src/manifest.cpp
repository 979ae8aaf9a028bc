/*
 * Creates, seals, stores and reads back cache manifests, which are protobuf files that carry a
 * SHA-256 of their own content. On the way out, seal_manifest fills in the digest and
 * write_file_atomically puts the encoded bytes in place, with publish_manifest first checking the
 * directory and deriving the file name. On the way in, read_manifest decodes the file and
 * recomputes the digest before it returns anything. Both directions must leave the digest field
 * out of the hash, or the two values could never agree.
 */
#include "ravelproc/manifest.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/private_dir.hpp"
#include "common/read_file.hpp"
#include "ravelproc/env.hpp"
#include "ravelproc/host.hpp"
#include "ravelproc/registry.hpp"

namespace ravelproc::manifest {

namespace {
using K = ManifestError::Kind;
ManifestError io_err(common::IoError e) {
  ManifestError x{K::Io};
  x.io = std::move(e);
  return x;
}

// The manifest's bytes with every field 102 taken out.
std::string without_self_digest(std::string_view bytes) {
  // Fields are copied in their raw encoding and original order, so the result matches what was
  // hashed at sealing time, when the digest field was empty. Re-encoding the decoded message could
  // lose fields it does not know.
  std::string out;
  wire::Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    // Bytes that cannot be split into fields are returned whole, digest included.
    if (!f) return std::string(bytes);
    if (f->number != 102) out.append(f->raw);
  }
  return out;
}
}  // namespace

std::string ManifestError::message() const {
  switch (kind) {
    case K::Io:
      return "manifest I/O failed: " + io.message();
    case K::Decode:
      return "manifest protobuf decode failed: " + text;
    case K::Encode:
      return "manifest protobuf encode failed: " + text;
    case K::SelfDigestMismatch:
      return "manifest self_sha256 mismatch";
    case K::SchemaTooNew:
      return "manifest schema too new: got " + std::to_string(found) + ", supported " +
             std::to_string(supported);
    case K::Name:
      return name.message();
    case K::NoParent:
      return "manifest path has no parent: " + text;
    case K::InsecureDirectory:
      return "central manifest registry has insecure permissions: " + text;
  }
  return {};
}

// Fills in the identity of the service, the host and the running executable. Host details that
// cannot be read become "unknown" or 0 instead of failing the call. The digest stays empty until
// seal_manifest runs.
CacheManifest new_cache_manifest(std::string service_name, std::string service_version) {
  CacheManifest m;
  m.service_name = std::move(service_name);
  m.service_version = std::move(service_version);
  m.field3 = "v1";
  // The clock is read once so that both time fields hold the same value.
  const std::uint64_t ms = common::unix_ms_now();
  m.created_at_unix_ms = ms;
  m.field5 = ms;
  m.schema_version = kSchemaVersion;
  m.media_type = std::string(kMediaType);
  broker::ManifestHost h;
  h.host_name = host::host_name().value_or("unknown");
  h.machine_id = host::machine_identity().value_or("unknown");
  h.boot_id = registry::process_boot_id();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  h.volume_serial = ec ? 0 : host::volume_serial_of(exe).value_or(0);
  m.host = std::move(h);
  return m;
}

// A directory set in the environment wins over the one under the user's configuration path.
std::filesystem::path manifest_dir() {
  if (auto p = env::read_path(env::kManifestDir)) return *p;
  return host::config_path("ravelproc") / "manifests";
}

// Both parts are validated before they are joined. Neither may contain a slash, so the result
// stays directly inside dir. Service "cache" with version "1.2.3" gives "cache-1.2.3.pb".
common::Result<std::filesystem::path, ManifestError> manifest_path(const std::filesystem::path& dir,
                                                                   std::string_view service,
                                                                   std::string_view version) {
  if (auto v = naming::validate_service_name(service); !v) {
    ManifestError e{K::Name};
    e.name = v.error();
    return std::unexpected(e);
  }
  if (auto v = naming::validate_version(version); !v) {
    ManifestError e{K::Name};
    e.name = v.error();
    return std::unexpected(e);
  }
  return dir / (std::string(service) + "-" + std::string(version) + ".pb");
}

// Hashes a copy whose digest field is cleared, so the answer is the same for a sealed and an
// unsealed manifest.
common::Result<std::array<std::uint8_t, 32>, ManifestError> manifest_digest(
    const CacheManifest& m) {
  CacheManifest copy = m;
  copy.self_sha256.clear();
  return registry::sha256(copy.encode());
}

common::Result<CacheManifest, ManifestError> seal_manifest(const CacheManifest& m) {
  CacheManifest s = m;
  // The default media type must be set before hashing because the digest covers it.
  if (s.media_type.empty()) s.media_type = std::string(kMediaType);
  s.self_sha256.clear();
  auto d = manifest_digest(s);
  if (!d) return std::unexpected(d.error());
  s.self_sha256.assign(reinterpret_cast<const char*>(d->data()), 32);
  return s;
}

common::Result<void, ManifestError> write_file_atomically(const std::filesystem::path& path,
                                                          std::string_view bytes) {
  // A bare "x.pb" has no parent and "dir/" has no file name; both are refused as NoParent before
  // any directory is created.
  if (!path.has_parent_path() || !path.has_filename()) {
    ManifestError e{K::NoParent};
    e.text = path.string();
    return std::unexpected(e);
  }
  auto parent = path.parent_path();
  if (auto made = common::create_private_dirs(parent); !made)
    return std::unexpected(io_err(common::IoError::os_error(made.error().code)));
  auto w = common::atomic_file::write(path, bytes);
  if (!w) {
    const auto& f = w.error();
    // Error code 0 means the write stopped short without an errno, so it gets a WriteZero error
    // rather than the text for "success".
    if (f.error == 0)
      return std::unexpected(io_err(
          common::IoError::custom(common::IoKind::WriteZero, "failed to write whole buffer")));
    return std::unexpected(io_err(common::IoError::os_error(f.error)));
  }
  return {};
}

common::Result<void, ManifestError> write_manifest(const std::filesystem::path& path,
                                                   const CacheManifest& m) {
  auto s = seal_manifest(m);
  if (!s) return std::unexpected(s.error());
  return write_file_atomically(path, s->encode());
}

common::Result<std::filesystem::path, ManifestError> publish_manifest(
    const std::filesystem::path& dir, std::string_view service, std::string_view version,
    const CacheManifest& m) {
  if (auto e = env::ensure_private_directory(dir); !e) return std::unexpected(io_err(e.error()));
  // Ensuring the directory is not taken as proof: its state is queried separately, and a directory
  // that is still not private stops the publication before a file is written.
  auto p = env::is_private_directory(dir);
  if (!p) return std::unexpected(io_err(p.error()));
  if (!*p) {
    ManifestError e{K::InsecureDirectory};
    e.text = dir.string();
    return std::unexpected(e);
  }
  auto path = manifest_path(dir, service, version);
  if (!path) return std::unexpected(path.error());
  if (auto w = write_manifest(*path, m); !w) return std::unexpected(w.error());
  return *path;
}

// Sealed here and again inside write_manifest. The second pass clears the digest and computes the
// same one, so the repetition does not change the content.
common::Result<std::filesystem::path, ManifestError> publish_cache_manifest(
    const CacheManifest& m) {
  auto s = seal_manifest(m);
  if (!s) return std::unexpected(s.error());
  return publish_manifest(manifest_dir(), s->service_name, s->service_version, *s);
}

common::Result<CacheManifest, ManifestError> read_manifest(const std::filesystem::path& path) {
  // A manifest lists a service's files and digests: 16 MiB is far past any real one.
  auto read = common::read_file(path, 16 * common::kMiB);
  if (!read) return std::unexpected(io_err(common::IoError::os_error(read.error().code)));
  const std::string& bytes = *read;
  auto m = CacheManifest::decode(bytes);
  if (!m) {
    ManifestError e{K::Decode};
    e.text = m.error().text;
    return std::unexpected(e);
  }
  // The digest is compared before the schema version, so SchemaTooNew is reported only for a file
  // whose content is intact.
  auto d = registry::sha256(without_self_digest(bytes));
  // The length test comes first because memcmp reads 32 bytes whatever the stored size is.
  if (m->self_sha256.size() != 32 || std::memcmp(m->self_sha256.data(), d.data(), 32) != 0) {
    return std::unexpected(ManifestError{K::SelfDigestMismatch});
  }
  if (m->schema_version > kSchemaVersion) {
    ManifestError e{K::SchemaTooNew};
    e.found = m->schema_version;
    e.supported = kSchemaVersion;
    return std::unexpected(e);
  }
  return std::move(*m);
}

}  // namespace ravelproc::manifest
