#pragma once
// The remembered address of the built-in service's endpoint that last answered a secure
// connection: one small file, read when a session is created and rewritten after each secure
// connection, so a later run can pin it while name resolution is slow or failing.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_connect/url.hpp"

namespace dorv::remote_connect::transport {

struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t scope = 0;
  // "203.0.113.7:443", "[2001:db8::1]:443", "[fe80::1%2]:443".
  std::string text() const;
  static std::optional<SocketAddress> parse(std::string_view text);
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

inline constexpr std::size_t kMaxPeerRecord = 256;
inline constexpr std::chrono::seconds kPeerRecordLife{604'800};

// `home`/.dorv/cache/remote-peer.json for a wss or https URL of the built-in service on port 443.
std::optional<std::filesystem::path> peer_record_path(
    const Url& url, const std::optional<std::filesystem::path>& home);
std::optional<SocketAddress> read_peer_record(const std::filesystem::path& path);
// Every failure is ignored: the old record stays.
void write_peer_record(const std::filesystem::path& path, const SocketAddress& peer);

}  // namespace dorv::remote_connect::transport
