#pragma once
// The end-to-end channel inside the remote WebSocket: the service offers it in its greeting, the
// client answers, and both derive one key per direction from an X25519 agreement bound to a
// transcript of the negotiation. Every text and binary message then travels as a sealed frame.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::remote_connect::e2e {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSuite = "x25519-hkdf-sha256-chacha20poly1305";
inline constexpr std::uint64_t kVersion = 1;
inline constexpr std::uint8_t kFrameMagic = 0xE2;
// Magic byte plus the tag: the size of a frame around nothing but its kind byte, less one.
inline constexpr std::size_t kMinFrame = 18;
// The label texts the service shares: the transcript and the two directions.
inline constexpr std::string_view kTranscriptLabel = "help.tovi.dev remote e2e transcript";
inline constexpr std::string_view kClientToServerLabel =
    "help.tovi.dev remote e2e v1 client->server";
inline constexpr std::string_view kServerToClientLabel =
    "help.tovi.dev remote e2e v1 server->client";

struct E2eOffer {
  Key32 key{};
  Key32 nonce{};
};

struct ClientKeys {
  Key32 secret{};
  Key32 public_key{};
  Key32 nonce{};
  ClientKeys() = default;
  ClientKeys(const ClientKeys&) = delete;
  ClientKeys& operator=(const ClientKeys&) = delete;
  ClientKeys(ClientKeys&& o) noexcept;
  ClientKeys& operator=(ClientKeys&&) = delete;
  ~ClientKeys();
};

// Keys wiped when the state is dropped; counters never wrap.
struct E2eState {
  Key32 send_key{};
  std::uint64_t send_counter = 0;
  Key32 receive_key{};
  std::uint64_t receive_counter = 0;
  E2eState() = default;
  E2eState(const E2eState&) = delete;
  E2eState& operator=(const E2eState&) = delete;
  E2eState(E2eState&& o) noexcept;
  E2eState& operator=(E2eState&&) = delete;
  ~E2eState();
  void wipe();
};

struct Opened {
  std::uint8_t kind = 0;  // 0 text, 1 binary
  std::string bytes;
};

// None when the greeting is no offer; the error text when it is a bad one.
common::Result<std::optional<E2eOffer>> parse_offer(const nlohmann::json& greeting);
// Canonical standard base64 of exactly 32 bytes.
std::optional<Key32> decode_key32(const nlohmann::json& value);
common::Result<ClientKeys> generate_client_keys();
// {"type":"e2e_accept","v":1,"key":...,"nonce":...}, in that order.
nlohmann::ordered_json accept_message(const ClientKeys& keys);
common::Result<E2eState> derive_keys(const ClientKeys& keys, const E2eOffer& offer,
                                     std::string_view session_id);
// The transcript hash the keys are bound to (exposed so a peer's derivation can be checked).
Key32 transcript_hash(const ClientKeys& keys, const E2eOffer& offer, std::string_view session_id);
common::Result<std::string> seal_frame(E2eState& state, std::uint8_t kind,
                                       std::string_view message);
std::optional<Opened> open_frame(E2eState& state, std::string_view frame);

// The 12-byte nonce of a counter: four zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter);

}  // namespace dorv::remote_connect::e2e
