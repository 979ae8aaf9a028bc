/*
 * Builds, stores and converts the record by which a running daemon identifies itself.
 * current_daemon_process fills it, taking the executable's digests from a cache file while the
 * file's fingerprint still matches and hashing otherwise. The record then leaves as JSON, through
 * one field list that serves to_json and from_json alike, or as a broker message through
 * to_message and from_message. write_daemon_process and read_daemon_process put the JSON on disk
 * and tell a missing file from a broken one. Both readers refuse a digest algorithm other than
 * blake3. The boot id is settled once per process and shared by later calls.
 */
#include "ravelproc/registry.hpp"

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "ravelproc/blake3.hpp"
#include "ravelproc/host.hpp"
#include "strict_json/fields.hpp"

namespace ravelproc::registry {

namespace {

// What names one build of a file: device, inode, size and modification time to the nanosecond.
std::optional<std::string> file_fingerprint(const std::filesystem::path& p) {
  struct stat st {};
  // Without a fingerprint current_daemon_process hashes the file and neither reads nor writes the
  // cache.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // The nanoseconds are not zero-padded: 5 s and 7 ns gives "5.7". That is enough, because the
  // text is only compared for equality and never parsed as a number. The leading "v1" takes part
  // in the match, so changing it makes existing caches miss.
  return "v1 " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The cache: the fingerprint line, then the BLAKE3 digest and, when it was taken, the SHA-256
// one, as raw bytes. Read back only while the fingerprint still matches.
struct CachedDigests {
  Digest32 blake3{};
  // Empty when the cache was written by a start that skipped SHA-256.
  std::optional<Digest32> sha256;
};
std::optional<CachedDigests> read_digest_cache(const std::filesystem::path& cache,
                                               const std::string& fingerprint) {
  // A cache that is missing, unreadable or too long counts as a miss, not as an error.
  auto text = common::read_file(cache, 4096);
  // The newline belongs to the match: without it, a fingerprint ending in ".12" would also accept
  // a cache whose line ends in ".123".
  if (!text || !text->starts_with(fingerprint + "\n")) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(fingerprint.size() + 1);
  // The length alone tells what is stored: 32 bytes is BLAKE3, 64 is BLAKE3 followed by SHA-256. A
  // cut-off body of, say, 40 bytes is a miss.
  if (rest.size() != 32 && rest.size() != 64) return std::nullopt;
  CachedDigests out;
  std::memcpy(out.blake3.data(), rest.data(), 32);
  if (rest.size() == 64) {
    out.sha256.emplace();
    std::memcpy(out.sha256->data(), rest.data() + 32, 32);
  }
  return out;
}

// Must stay the mirror of read_digest_cache. The raw digests may contain newline bytes themselves,
// which is why the reader skips by the fingerprint's length and does not split the text into
// lines. A null sha leaves a 32-byte body.
std::string digest_cache_text(const std::string& fingerprint, const Digest32& b3,
                              const Digest32* sha) {
  std::string out = fingerprint + "\n";
  out.append(reinterpret_cast<const char*>(b3.data()), 32);
  if (sha) out.append(reinterpret_cast<const char*>(sha->data()), 32);
  return out;
}

}  // namespace

// The one check on the way to an endpoint from parts: the name must not be empty and must come
// without the pipe prefix. The namespace is taken as given.
common::Result<EndpointSerde, naming::EndpointNameError> EndpointSerde::make(
    std::string namespace_id, std::string name) {
  using E = naming::EndpointNameError;
  if (name.empty()) return std::unexpected(E{E::Kind::Empty, {}});
  // The comparison works on a lowered copy with forward slashes turned round, so "//./PIPE/x" is
  // caught as well. The error and the finished endpoint keep the caller's own spelling.
  std::string cmp = common::ascii::lower(name);
  std::replace(cmp.begin(), cmp.end(), '/', '\\');
  if (cmp.rfind("\\\\.\\pipe\\", 0) == 0) return std::unexpected(E{E::Kind::HasPipePrefix, name});
  return EndpointSerde{std::move(namespace_id), std::move(name)};
}

// The kind decides which other members count: name for the algorithm, length for a digest of the
// wrong size, io for the two file failures.
std::string DaemonProcessError::message() const {
  switch (kind) {
    case Kind::MissingIpcEndpoint:
      return "daemon process is missing ipc_endpoint";
    case Kind::UnsupportedHashAlgorithm:
      return "unsupported daemon executable hash algorithm " + name + "; expected blake3";
    case Kind::BadExeHashLength:
      return "daemon process exe_hash must be 32 bytes, got " + std::to_string(length);
    case Kind::ResolveExecutable:
      return "failed to resolve current executable: " + io.message();
    case Kind::HashExecutable:
      return "failed to hash executable: " + io.message();
  }
  return {};
}

Digest32 sha256(std::string_view data) {
  return common::sha256::digest(data);
}

common::Result<Digest32, common::IoError> sha256_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing into a program started by another thread while the
  // hash runs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::os_error());
  // The result is held until the descriptor is closed, so a failed read does not leak it. The
  // error code travels inside the result, and a close that changes errno cannot disturb it.
  auto d = common::sha256::digest_fd(fd);
  ::close(fd);
  if (!d) return std::unexpected(common::IoError::os_error(d.error().code));
  return *d;
}

// Gives the same text for the life of the process. call_once lets threads race to the first call,
// and the returned reference stays valid because the strings are static and not changed
// afterwards.
const std::string& process_boot_id() {
  static std::once_flag once;
  static std::string fallback;
  static std::optional<std::string> real;
  std::call_once(once, [] {
    real = host::boot_identity();
    if (!real) {
      fallback = "linux-boot-unavailable-" + std::to_string(::getpid()) + "-" +
                 std::to_string(common::unix_ns_now());
    }
  });
  return real ? *real : fallback;
}

// Describes the calling process. An empty hash_cache turns caching off, and skip_legacy_sha256
// leaves legacy_exe_sha256 as constructed. It fails only when the executable cannot be resolved or
// hashed; cache trouble just leads to hashing.
common::Result<DaemonProcessSerde, DaemonProcessError> current_daemon_process(
    EndpointSerde endpoint, std::optional<std::uint32_t> idle_timeout_secs, bool skip_legacy_sha256,
    const std::filesystem::path& hash_cache) {
  using K = DaemonProcessError::Kind;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        DaemonProcessError{K::ResolveExecutable, {}, 0, common::IoError::os_error(ec.value())});
  DaemonProcessSerde r;
  // Taken before hashing: a build that lands meanwhile never gets the old build's digests.
  const auto fingerprint = hash_cache.empty() ? std::nullopt : file_fingerprint(exe);
  auto cached = fingerprint ? read_digest_cache(hash_cache, *fingerprint) : std::nullopt;
  // A cache with BLAKE3 alone serves a caller that skips SHA-256. A caller that wants both treats
  // it as a miss, computes both again and rewrites the file with 64 digest bytes, so the next such
  // start hits.
  if (cached && (skip_legacy_sha256 || cached->sha256)) {
    r.exe_hash = cached->blake3;
    if (!skip_legacy_sha256) r.legacy_exe_sha256 = *cached->sha256;
  } else {
    auto b3 = blake3::hash_file(exe);
    if (!b3) return std::unexpected(DaemonProcessError{K::HashExecutable, {}, 0, b3.error()});
    std::memcpy(r.exe_hash.data(), b3->data(), 32);
    if (!skip_legacy_sha256) {
      auto s = sha256_file(exe);
      if (!s) return std::unexpected(DaemonProcessError{K::HashExecutable, {}, 0, s.error()});
      r.legacy_exe_sha256 = *s;
    }
    if (fingerprint) {
      // Only a cache: a write that fails costs the next start a hash, nothing more.
      (void)common::atomic_file::write(
          hash_cache, digest_cache_text(*fingerprint, r.exe_hash,
                                        skip_legacy_sha256 ? nullptr : &r.legacy_exe_sha256));
    }
  }
  r.pid = std::uint32_t(::getpid());
  r.exe_path = exe;
  r.boot_id = process_boot_id();
  // This is the moment of this call, after any hashing, not the time the kernel started the
  // process.
  r.started_at_unix_ms = common::unix_ms_now();
  r.ipc_endpoint = std::move(endpoint);
  r.idle_timeout_secs = idle_timeout_secs;
  return r;
}

// The identity file through its one field list; found by the field list's reader and writer.
strict_json::Status read_json(strict_json::Reader& r, EndpointSerde& out);
void write_json(strict_json::Writer& w, const EndpointSerde& endpoint);

namespace {

// Reads into a vector first, so a list of the wrong length, such as 31 numbers, is refused with
// the field's name and leaves out untouched.
strict_json::Status read_digest(strict_json::Reader& r, Digest32& out, const char* name) {
  std::vector<std::uint8_t> bytes;
  if (auto s = r.read(bytes); !s) return s;
  if (bytes.size() != out.size())
    return std::unexpected(r.custom(std::string(name) + " must be an array of 32 bytes"));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

// Writes a plain array of 32 numbers, not a hex string, because that is the form read_digest takes
// back.
void write_digest(strict_json::Writer& w, std::string_view key, const Digest32& d) {
  w.key(key);
  w.begin_array();
  for (auto b : d) w.value(b);
  w.end_array();
}

// Generic in both parameters, so one list drives reading and writing and the keys cannot drift
// apart. Renaming a key here changes the file format in both directions.
constexpr auto endpoint_fields = [](auto& v, auto& o) {
  v("namespace_id", o.namespace_id);
  v("path", o.path);
};
constexpr strict_json::Fields kEndpoint{"struct EndpointSerde", endpoint_fields};

// The identity file names the hash algorithm: always BLAKE3, and a file naming another is refused.
constexpr auto read_algorithm = [](strict_json::Reader& r, auto&) -> strict_json::Status {
  std::string alg;
  if (auto s = r.read(alg); !s) return s;
  // The match is exact, so "BLAKE3" in capitals is refused. The text is not stored, as the record
  // has no member for it.
  if (alg != "blake3")
    return std::unexpected(
        r.custom("unsupported daemon executable hash algorithm " + alg + "; expected blake3"));
  return {};
};
constexpr auto write_algorithm = [](strict_json::Writer& w, std::string_view key, const auto&) {
  w.field(key, "blake3");
};

constexpr auto daemon_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  // The path is handled as text in both directions. The writer hands over its native bytes as they
  // are; whether they are UTF-8 is settled outside, in write_daemon_process or to_json.
  v.custom(
      "exe_path", o.exe_path, strict_json::required,
      [](strict_json::Reader& r, std::filesystem::path& p) -> strict_json::Status {
        std::string text;
        if (auto s = r.read(text); !s) return s;
        p = std::move(text);
        return {};
      },
      [](strict_json::Writer& w, std::string_view key, const std::filesystem::path& p) {
        w.field(key, p.native());
      });
  // The whole record is passed as the value because no single member stands behind this key: the
  // reader only checks and the writer puts out a constant.
  v.custom("exe_hash_algorithm", o, strict_json::required, read_algorithm, write_algorithm);
  v.custom(
      "exe_hash", o.exe_hash, strict_json::required,
      [](strict_json::Reader& r, Digest32& d) { return read_digest(r, d, "exe_hash"); },
      write_digest);
  // Absent or null: not computed (zeros).
  v.custom(
      "legacy_exe_sha256", o.legacy_exe_sha256, strict_json::defaulted,
      [](strict_json::Reader& r, Digest32& d) -> strict_json::Status {
        // Two questions in one result: an error means the reader failed, while the value tells
        // whether a null was there. Only when it was not does the digest array get read.
        auto null = r.take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) return {};
        return read_digest(r, d, "legacy_exe_sha256");
      },
      write_digest);
  v("boot_id", o.boot_id);
  v("ipc_endpoint", o.ipc_endpoint);
  v("started_at_unix_ms", o.started_at_unix_ms);
  // Unlike the other plain fields, this one may be missing from the file.
  v("idle_timeout_secs", o.idle_timeout_secs, strict_json::defaulted);
};
constexpr strict_json::Fields kDaemon{"struct DaemonProcessSerde", daemon_fields};

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, EndpointSerde& out) {
  return kEndpoint.read(r, out);
}
void write_json(strict_json::Writer& w, const EndpointSerde& endpoint) {
  kEndpoint.write(w, endpoint);
}

std::string to_json(const DaemonProcessSerde& r) {
  strict_json::Writer w(strict_json::Style::pretty);
  kDaemon.write(w, r);
  // write_daemon_process refuses texts that are not UTF-8 before this; any other caller gets
  // U+FFFD in their place.
  return common::utf8::lossy(w.take());
}

common::Result<DaemonProcessSerde> from_json(std::string_view text) {
  DaemonProcessSerde rec;
  strict_json::Reader reader(text);
  if (auto s = kDaemon.read(reader, rec); !s) return common::fail(s.error().message());
  // A record whose fields all read well is still dropped if the reader reports an error at the
  // end.
  if (auto s = reader.finish(); !s) return common::fail(s.error().message());
  return rec;
}

common::Result<void, common::IoError> write_daemon_process(const std::filesystem::path& path,
                                                           const DaemonProcessSerde& record) {
  // These checks must come before to_json, which replaces bad bytes silently: an executable path
  // stored that way would name a different file.
  if (!common::utf8::valid(record.exe_path.native()) || !common::utf8::valid(record.boot_id) ||
      !common::utf8::valid(record.ipc_endpoint.namespace_id) ||
      !common::utf8::valid(record.ipc_endpoint.path)) {
    return std::unexpected(common::IoError::custom(common::IoKind::InvalidData,
                                                   "path contains invalid UTF-8 characters"));
  }
  std::string text = to_json(record);
  // A temporary of this writer alone (a fixed name would let two writers interleave their bytes);
  // the temporaries of writers killed before their rename go with the next write.
  auto w = common::atomic_file::write(path, text);
  if (!w) {
    // A zero code means the write failed without a system error, so it is reported as a short
    // write. Other codes, such as ENOSPC, pass through.
    if (w.error().error == 0)
      return std::unexpected(
          common::IoError::custom(common::IoKind::WriteZero, "failed to write whole buffer"));
    return std::unexpected(common::IoError::os_error(w.error().error));
  }
  return {};
}

// Three outcomes: a record, an empty optional when there is no file, and an error when a file
// exists but cannot be read or parsed.
common::Result<std::optional<DaemonProcessSerde>, common::IoError> read_daemon_process(
    const std::filesystem::path& path) {
  // The limit is 1,048,576 bytes; going past it comes back as EFBIG and is reported below as
  // invalid data.
  auto bytes = common::read_file(path, std::size_t{1} << 20);
  if (!bytes) {
    if (bytes.error().code == ENOENT) return std::optional<DaemonProcessSerde>{};
    if (bytes.error().code == EFBIG)
      return std::unexpected(common::IoError::custom(common::IoKind::InvalidData,
                                                     "daemon identity file is too large"));
    return std::unexpected(common::IoError::os_error(bytes.error().code));
  }
  const std::string& text = *bytes;
  auto r = from_json(text);
  if (!r)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, r.error().message()));
  return std::optional<DaemonProcessSerde>(std::move(*r));
}

// Folds a missing file and a broken one into the same empty result. Callers that must tell them
// apart need read_daemon_process.
std::optional<DaemonProcessSerde> load_daemon_process(const std::filesystem::path& path) {
  auto r = read_daemon_process(path);
  if (!r) return std::nullopt;
  return *r;
}

// Best effort: a file already gone is no error for remove, and other failures are dropped with ec.
void remove_daemon_process(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

broker::DaemonProcess to_message(const DaemonProcessSerde& r) {
  broker::DaemonProcess m;
  m.pid = r.pid;
  // Invalid bytes in the path are replaced here, so for such a path the message differs from the
  // real file name.
  m.exe_path = common::utf8::lossy(r.exe_path.native());
  // Sent at full length even when SHA-256 was skipped, so a receiver sees 32 bytes either way.
  m.legacy_exe_sha256.assign(reinterpret_cast<const char*>(r.legacy_exe_sha256.data()), 32);
  m.ipc_endpoint = broker::Endpoint{r.ipc_endpoint.namespace_id, r.ipc_endpoint.path};
  m.started_at_unix_ms = r.started_at_unix_ms;
  m.boot_id = r.boot_id;
  m.idle_timeout_secs = r.idle_timeout_secs;
  m.exe_hash_algorithm = "blake3";
  m.exe_hash.assign(reinterpret_cast<const char*>(r.exe_hash.data()), 32);
  return m;
}

void encode_daemon_process(const DaemonProcessSerde& record, std::string& buffer) {
  to_message(record).encode_to(buffer, true);
}

// The reverse of to_message. The checks run in a fixed order, endpoint, algorithm, digest length,
// and the first failure is the one reported. An empty algorithm name is refused like any other
// that is not blake3.
common::Result<DaemonProcessSerde, DaemonProcessError> from_message(
    const broker::DaemonProcess& m) {
  using K = DaemonProcessError::Kind;
  if (!m.ipc_endpoint) return std::unexpected(DaemonProcessError{K::MissingIpcEndpoint});
  if (m.exe_hash_algorithm != "blake3") {
    return std::unexpected(DaemonProcessError{K::UnsupportedHashAlgorithm, m.exe_hash_algorithm});
  }
  // The length must be proved before the memcpy below, which reads exactly 32 bytes from the
  // message.
  if (m.exe_hash.size() != 32)
    return std::unexpected(DaemonProcessError{K::BadExeHashLength, {}, m.exe_hash.size()});
  DaemonProcessSerde r;
  r.pid = m.pid;
  r.exe_path = m.exe_path;
  std::memcpy(r.exe_hash.data(), m.exe_hash.data(), 32);
  // The older digest is optional: any other length, including empty, is passed over without an
  // error and the field stays as constructed.
  if (m.legacy_exe_sha256.size() == 32)
    std::memcpy(r.legacy_exe_sha256.data(), m.legacy_exe_sha256.data(), 32);
  r.boot_id = m.boot_id;
  r.ipc_endpoint = EndpointSerde{m.ipc_endpoint->namespace_id, m.ipc_endpoint->path};
  r.started_at_unix_ms = m.started_at_unix_ms;
  r.idle_timeout_secs = m.idle_timeout_secs;
  return r;
}

}  // namespace ravelproc::registry
