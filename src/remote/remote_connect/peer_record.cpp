#include "remote/remote_connect/peer_record.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "entry/multicall/remote_assist.hpp"

namespace dorv::remote_connect::transport {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  if (scope != 0) out += "%" + std::to_string(scope);
  return out + "]:" + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(text.substr(1, close - 1));
    if (auto pct = inner.find('%'); pct != std::string::npos) {
      std::string_view s = std::string_view(inner).substr(pct + 1);
      std::uint64_t v = 0;
      if (s.empty() || s.size() > 10) return std::nullopt;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (v > UINT32_MAX) return std::nullopt;
      a.scope = static_cast<std::uint32_t>(v);
      inner.resize(pct);
    }
    if (::inet_pton(AF_INET6, inner.c_str(), a.ip.data()) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    a.v6 = true;
    a.port = *port;
    return a;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  a.port = *port;
  return a;
}

std::optional<std::filesystem::path> peer_record_path(
    const Url& url, const std::optional<std::filesystem::path>& home) {
  if (url.scheme != "wss" && url.scheme != "https") return std::nullopt;
  if (url.host != multicall::kRemoteServiceHost) return std::nullopt;
  if (url.port_or_default() != 443 || !home) return std::nullopt;
  return *home / ".dorv" / "cache" / "remote-peer.json";
}

std::optional<SocketAddress> read_peer_record(const std::filesystem::path& path) {
  const std::int64_t now = common::unix_seconds_now();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[kMaxPeerRecord + 1];
  bool ok = true;
  while (bytes.size() <= kMaxPeerRecord) {
    ssize_t n = ::read(fd, buf, sizeof buf - bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || bytes.size() > kMaxPeerRecord) return std::nullopt;
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  const nlohmann::json* peer = nullptr;
  const nlohmann::json* seen = nullptr;
  if (j.is_array()) {
    if (j.size() != 2) return std::nullopt;
    peer = &j[0];
    seen = &j[1];
  } else if (j.is_object()) {
    // A repeated key is refused: the parser keeps the last, so count them in the text.
    auto once = [&](std::string_view key) {
      std::string quoted = "\"" + std::string(key) + "\"";
      auto first = bytes.find(quoted);
      return first != std::string::npos && bytes.find(quoted, first + 1) == std::string::npos;
    };
    if (!once("peer") || !once("seen")) return std::nullopt;
    auto p = j.find("peer");
    auto s = j.find("seen");
    if (p == j.end() || s == j.end()) return std::nullopt;
    peer = &*p;
    seen = &*s;
  } else {
    return std::nullopt;
  }
  if (!peer->is_string() || !seen->is_number_unsigned()) return std::nullopt;
  const std::string& text = peer->get_ref<const std::string&>();
  if (text.size() > 58) return std::nullopt;
  auto address = SocketAddress::parse(text);
  if (!address || now < 0) return std::nullopt;
  const auto when = seen->get<std::uint64_t>();
  const auto unow = static_cast<std::uint64_t>(now);
  if (when > unow || unow - when > static_cast<std::uint64_t>(kPeerRecordLife.count()))
    return std::nullopt;
  if (address->port != 443) return std::nullopt;
  return address;
}

void write_peer_record(const std::filesystem::path& path, const SocketAddress& peer) {
  const std::int64_t now = common::unix_seconds_now();
  if (now < 0) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  // The record itself is replaced, never a file a link points at.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  nlohmann::json text = peer.text();
  const std::string body = "{\"peer\":" + text.dump() + ",\"seen\":" + std::to_string(now) + "}";
  (void)common::atomic_file::write(path, body, 0600, common::atomic_file::Sync::scratch);
}

}  // namespace dorv::remote_connect::transport
