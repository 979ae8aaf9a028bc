#include "ravelproc/registry.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "ravelproc/blake3.hpp"
#include "ravelproc/host.hpp"

namespace ravelproc::registry {

namespace {

std::uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

using Json = nlohmann::ordered_json;

Json digest_json(const Digest32& d) {
  Json a = Json::array();
  for (auto b : d) a.push_back(int(b));
  return a;
}

std::expected<Digest32, std::string> digest_from(const Json& v, const char* name) {
  if (!v.is_array() || v.size() != 32)
    return std::unexpected(std::string(name) + " must be an array of 32 bytes");
  Digest32 d{};
  for (std::size_t i = 0; i < 32; ++i) {
    if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > 255) {
      return std::unexpected(std::string(name) + " must hold integers from 0 to 255");
    }
    d[i] = std::uint8_t(v[i].get<std::uint64_t>());
  }
  return d;
}

}  // namespace

std::expected<EndpointSerde, naming::EndpointNameError> EndpointSerde::make(
    std::string namespace_id, std::string name) {
  using E = naming::EndpointNameError;
  if (name.empty()) return std::unexpected(E{E::Kind::Empty, {}});
  std::string cmp = common::ascii::lower(name);
  std::replace(cmp.begin(), cmp.end(), '/', '\\');
  if (cmp.rfind("\\\\.\\pipe\\", 0) == 0) return std::unexpected(E{E::Kind::HasPipePrefix, name});
  return EndpointSerde{std::move(namespace_id), std::move(name)};
}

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
  Digest32 d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::expected<Digest32, OsError> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = OsError::from_errno();
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return std::unexpected(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), std::size_t(n));
  }
  ::close(fd);
  Digest32 d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

const std::string& process_boot_id() {
  static std::once_flag once;
  static std::string fallback;
  static std::optional<std::string> real;
  std::call_once(once, [] {
    real = host::boot_identity();
    if (!real) {
      auto ns = std::chrono::system_clock::now().time_since_epoch().count();
      fallback = "linux-boot-unavailable-" + std::to_string(::getpid()) + "-" +
                 std::to_string(ns < 0 ? 0 : ns);
    }
  });
  return real ? *real : fallback;
}

std::expected<DaemonProcessSerde, DaemonProcessError> current_daemon_process(
    EndpointSerde endpoint, std::optional<std::uint32_t> idle_timeout_secs,
    bool skip_legacy_sha256) {
  using K = DaemonProcessError::Kind;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        DaemonProcessError{K::ResolveExecutable, {}, 0, OsError::from_errno(ec.value())});
  auto b3 = blake3::hash_file(exe);
  if (!b3) return std::unexpected(DaemonProcessError{K::HashExecutable, {}, 0, b3.error()});
  DaemonProcessSerde r;
  std::memcpy(r.exe_hash.data(), b3->data(), 32);
  if (!skip_legacy_sha256) {
    auto s = sha256_file(exe);
    if (!s) return std::unexpected(DaemonProcessError{K::HashExecutable, {}, 0, s.error()});
    r.legacy_exe_sha256 = *s;
  }
  r.pid = std::uint32_t(::getpid());
  r.exe_path = exe;
  r.boot_id = process_boot_id();
  r.started_at_unix_ms = now_unix_ms();
  r.ipc_endpoint = std::move(endpoint);
  r.idle_timeout_secs = idle_timeout_secs;
  return r;
}

std::string to_json(const DaemonProcessSerde& r) {
  Json j;
  j["pid"] = r.pid;
  j["exe_path"] = r.exe_path.string();
  j["exe_hash_algorithm"] = "blake3";
  j["exe_hash"] = digest_json(r.exe_hash);
  j["legacy_exe_sha256"] = digest_json(r.legacy_exe_sha256);
  j["boot_id"] = r.boot_id;
  j["ipc_endpoint"] =
      Json{{"namespace_id", r.ipc_endpoint.namespace_id}, {"path", r.ipc_endpoint.path}};
  j["started_at_unix_ms"] = r.started_at_unix_ms;
  j["idle_timeout_secs"] = r.idle_timeout_secs ? Json(*r.idle_timeout_secs) : Json(nullptr);
  // write_daemon_process refuses texts that are not UTF-8 before this; any other caller gets
  // U+FFFD in their place instead of an exception.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<DaemonProcessSerde, std::string> from_json(std::string_view text) {
  // Duplicate members are refused: track the keys of every open object.
  std::vector<std::set<std::string>> keys;
  std::string dup;
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t ev, Json& parsed) {
      if (ev == Json::parse_event_t::object_start) keys.emplace_back();
      if (ev == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
      if (ev == Json::parse_event_t::key && !keys.empty()) {
        auto k = parsed.get<std::string>();
        if (!keys.back().insert(k).second && dup.empty()) dup = k;
      }
      (void)depth;
      return true;
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!dup.empty()) return std::unexpected("duplicate field `" + dup + "`");
  static const char* kNames[] = {"pid",          "exe_path",           "exe_hash_algorithm",
                                 "exe_hash",     "legacy_exe_sha256",  "boot_id",
                                 "ipc_endpoint", "started_at_unix_ms", "idle_timeout_secs"};
  auto member = [&](int i) -> const Json* {
    if (j.is_array()) return std::size_t(i) < j.size() ? &j[std::size_t(i)] : nullptr;
    auto it = j.find(kNames[i]);
    return it == j.end() ? nullptr : &*it;
  };
  if (!j.is_object() && !j.is_array())
    return std::unexpected(std::string("invalid type: expected struct DaemonProcessSerde"));
  if (j.is_array() && j.size() > 9)
    return std::unexpected(std::string("invalid length, expected 9 elements"));
  DaemonProcessSerde r;
  for (int i : {0, 1, 2, 3, 5, 6, 7}) {
    if (!member(i)) return std::unexpected("missing field `" + std::string(kNames[i]) + "`");
  }
  const Json& pid = *member(0);
  if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected(std::string("invalid pid"));
  r.pid = pid.get<std::uint32_t>();
  if (!member(1)->is_string()) return std::unexpected(std::string("invalid exe_path"));
  r.exe_path = member(1)->get<std::string>();
  if (!member(2)->is_string()) return std::unexpected(std::string("invalid exe_hash_algorithm"));
  auto alg = member(2)->get<std::string>();
  if (alg != "blake3")
    return std::unexpected("unsupported daemon executable hash algorithm " + alg +
                           "; expected blake3");
  auto h = digest_from(*member(3), "exe_hash");
  if (!h) return std::unexpected(h.error());
  r.exe_hash = *h;
  if (const Json* l = member(4); l && !l->is_null()) {
    auto d = digest_from(*l, "legacy_exe_sha256");
    if (!d) return std::unexpected(d.error());
    r.legacy_exe_sha256 = *d;
  }
  if (!member(5)->is_string()) return std::unexpected(std::string("invalid boot_id"));
  r.boot_id = member(5)->get<std::string>();
  const Json& ep = *member(6);
  if (ep.is_object()) {
    auto ns = ep.find("namespace_id");
    auto p = ep.find("path");
    if (ns == ep.end()) return std::unexpected(std::string("missing field `namespace_id`"));
    if (p == ep.end()) return std::unexpected(std::string("missing field `path`"));
    if (!ns->is_string() || !p->is_string())
      return std::unexpected(std::string("invalid ipc_endpoint"));
    r.ipc_endpoint = EndpointSerde{ns->get<std::string>(), p->get<std::string>()};
  } else if (ep.is_array() && ep.size() == 2 && ep[0].is_string() && ep[1].is_string()) {
    r.ipc_endpoint = EndpointSerde{ep[0].get<std::string>(), ep[1].get<std::string>()};
  } else {
    return std::unexpected(std::string("invalid ipc_endpoint"));
  }
  if (!member(7)->is_number_unsigned())
    return std::unexpected(std::string("invalid started_at_unix_ms"));
  r.started_at_unix_ms = member(7)->get<std::uint64_t>();
  if (const Json* t = member(8); t && !t->is_null()) {
    if (!t->is_number_unsigned() || t->get<std::uint64_t>() > 0xFFFFFFFFu) {
      return std::unexpected(std::string("invalid idle_timeout_secs"));
    }
    r.idle_timeout_secs = t->get<std::uint32_t>();
  }
  return r;
}

std::expected<void, OsError> write_daemon_process(const std::filesystem::path& path,
                                                  const DaemonProcessSerde& record) {
  if (!common::utf8::valid(record.exe_path.native()) || !common::utf8::valid(record.boot_id) ||
      !common::utf8::valid(record.ipc_endpoint.namespace_id) ||
      !common::utf8::valid(record.ipc_endpoint.path)) {
    return std::unexpected(
        OsError::custom(IoKind::InvalidData, "path contains invalid UTF-8 characters"));
  }
  std::string text = to_json(record);
  // A temporary of this writer alone: a fixed name would let two writers interleave their bytes.
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
  auto w = common::atomic_file::write(path, tmp, text);
  if (!w) {
    if (w.error().error == 0)
      return std::unexpected(OsError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    return std::unexpected(OsError::from_errno(w.error().error));
  }
  return {};
}

std::expected<std::optional<DaemonProcessSerde>, OsError> read_daemon_process(
    const std::filesystem::path& path) {
  auto bytes = common::read_file(path, std::size_t{1} << 20);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<DaemonProcessSerde>{};
    if (bytes.error() == EFBIG)
      return std::unexpected(
          OsError::custom(IoKind::InvalidData, "daemon identity file is too large"));
    return std::unexpected(OsError::from_errno(bytes.error()));
  }
  const std::string& text = *bytes;
  auto r = from_json(text);
  if (!r) return std::unexpected(OsError::custom(IoKind::InvalidData, r.error()));
  return std::optional<DaemonProcessSerde>(std::move(*r));
}

std::optional<DaemonProcessSerde> load_daemon_process(const std::filesystem::path& path) {
  auto r = read_daemon_process(path);
  if (!r) return std::nullopt;
  return *r;
}

void remove_daemon_process(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

broker::DaemonProcess to_message(const DaemonProcessSerde& r) {
  broker::DaemonProcess m;
  m.pid = r.pid;
  m.exe_path = common::utf8::lossy(r.exe_path.native());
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

std::expected<DaemonProcessSerde, DaemonProcessError> from_message(const broker::DaemonProcess& m) {
  using K = DaemonProcessError::Kind;
  if (!m.ipc_endpoint) return std::unexpected(DaemonProcessError{K::MissingIpcEndpoint});
  if (m.exe_hash_algorithm != "blake3") {
    return std::unexpected(DaemonProcessError{K::UnsupportedHashAlgorithm, m.exe_hash_algorithm});
  }
  if (m.exe_hash.size() != 32)
    return std::unexpected(DaemonProcessError{K::BadExeHashLength, {}, m.exe_hash.size()});
  DaemonProcessSerde r;
  r.pid = m.pid;
  r.exe_path = m.exe_path;
  std::memcpy(r.exe_hash.data(), m.exe_hash.data(), 32);
  if (m.legacy_exe_sha256.size() == 32)
    std::memcpy(r.legacy_exe_sha256.data(), m.legacy_exe_sha256.data(), 32);
  r.boot_id = m.boot_id;
  r.ipc_endpoint = EndpointSerde{m.ipc_endpoint->namespace_id, m.ipc_endpoint->path};
  r.started_at_unix_ms = m.started_at_unix_ms;
  r.idle_timeout_secs = m.idle_timeout_secs;
  return r;
}

}  // namespace ravelproc::registry
