#include "remote/remote_connect/e2e.hpp"

#include <sys/random.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "entry/multicall/remote_assist.hpp"
#include "remote/remote_connect/crypto_api.hpp"

namespace dorv::remote_connect::e2e {

namespace {

const std::string& service() {
  static const std::string s(multicall::kRemoteServiceHost);
  return s;
}

bool system_random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string b64(const Key32& k) {
  return common::base64::encode(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

void put_item(common::sha256::Hasher& h, std::string_view item) {
  std::uint32_t n =
      item.size() >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(item.size());
  char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
  h.update(std::string_view(len, 4));
  h.update(item);
}

std::string_view view(const Key32& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

// HKDF-SHA256 through OpenSSL's KDF: extract with `salt`, expand with `info`, 32 bytes.
bool hkdf(const crypto::Api& api, const Key32& salt, const Key32& ikm, std::string_view info,
          Key32& out) {
  EVP_KDF* kdf = api.kdf_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = api.kdf_ctx_new(kdf);
  api.kdf_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      api.param_utf8_string("digest", digest, 0),
      api.param_octet_string("salt", const_cast<std::uint8_t*>(salt.data()), salt.size()),
      api.param_octet_string("key", const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      api.param_octet_string("info", const_cast<char*>(info.data()), info.size()),
      api.param_end(),
  };
  bool ok = api.kdf_derive(ctx, out.data(), out.size(), params) == 1;
  api.kdf_ctx_free(ctx);
  return ok;
}

struct CipherCtx {
  const crypto::Api& api;
  EVP_CIPHER_CTX* ctx;
  ~CipherCtx() {
    if (ctx) api.cipher_ctx_free(ctx);
  }
};

}  // namespace

ClientKeys::ClientKeys(ClientKeys&& o) noexcept
    : secret(o.secret), public_key(o.public_key), nonce(o.nonce) {
  crypto::wipe(o.secret.data(), o.secret.size());
}
ClientKeys::~ClientKeys() {
  crypto::wipe(secret.data(), secret.size());
}

E2eState::E2eState(E2eState&& o) noexcept
    : send_key(o.send_key),
      send_counter(o.send_counter),
      receive_key(o.receive_key),
      receive_counter(o.receive_counter) {
  o.wipe();
}
E2eState::~E2eState() {
  wipe();
}
void E2eState::wipe() {
  crypto::wipe(send_key.data(), send_key.size());
  crypto::wipe(receive_key.data(), receive_key.size());
}

std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

std::optional<Key32> decode_key32(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = common::base64::decode(value.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 k{};
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}

common::Result<std::optional<E2eOffer>> parse_offer(const nlohmann::json& greeting) {
  if (!greeting.is_object()) return std::nullopt;
  auto type = greeting.find("type");
  if (type == greeting.end() || !type->is_string() || *type != "e2e_offer") return std::nullopt;
  const std::string unsupported =
      service() + " offered an unsupported end-to-end encryption version";
  auto v = greeting.find("v");
  bool v_ok = v != greeting.end() &&
              ((v->is_number_unsigned() && v->get<std::uint64_t>() == kVersion) ||
               (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() == 1));
  if (!v_ok) return common::fail(unsupported);
  auto suite = greeting.find("suite");
  if (suite == greeting.end() || !suite->is_string() || *suite != kSuite)
    return common::fail(unsupported);
  auto key = greeting.find("key");
  auto nonce = greeting.find("nonce");
  std::optional<Key32> k = key == greeting.end() ? std::nullopt : decode_key32(*key);
  std::optional<Key32> n = nonce == greeting.end() ? std::nullopt : decode_key32(*nonce);
  if (!k || !n) return common::fail(service() + " sent a malformed end-to-end encryption offer");
  return E2eOffer{*k, *n};
}

common::Result<ClientKeys> generate_client_keys() {
  const std::string no_random = "no system randomness for encryption";
  ClientKeys keys;
  if (!system_random(keys.nonce.data(), keys.nonce.size())) return common::fail(no_random);
  const auto& loaded = crypto::load();
  if (!loaded) return common::fail(loaded.error().message());
  const crypto::Api& api = **loaded;
  if (!system_random(keys.secret.data(), keys.secret.size())) return common::fail(no_random);
  EVP_PKEY* pkey = api.pkey_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys.secret.data(),
                                                keys.secret.size());
  if (!pkey) return common::fail("encryption key derivation failed");
  std::size_t len = keys.public_key.size();
  bool ok = api.pkey_get_raw_public_key(pkey, keys.public_key.data(), &len) == 1 && len == 32;
  api.pkey_free(pkey);
  if (!ok) return common::fail("encryption key derivation failed");
  return keys;
}

nlohmann::ordered_json accept_message(const ClientKeys& keys) {
  nlohmann::ordered_json j;
  j["type"] = "e2e_accept";
  j["v"] = kVersion;
  j["key"] = b64(keys.public_key);
  j["nonce"] = b64(keys.nonce);
  return j;
}

Key32 transcript_hash(const ClientKeys& keys, const E2eOffer& offer, std::string_view session_id) {
  common::sha256::Hasher h;
  h.update(kTranscriptLabel);
  const char version[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<char>(kVersion)};
  put_item(h, std::string_view(version, 8));
  put_item(h, kSuite);
  put_item(h, session_id);
  put_item(h, view(offer.key));
  put_item(h, view(offer.nonce));
  put_item(h, view(keys.public_key));
  put_item(h, view(keys.nonce));
  return h.finish();
}

common::Result<E2eState> derive_keys(const ClientKeys& keys, const E2eOffer& offer,
                                     std::string_view session_id) {
  const std::string failed = "encryption key derivation failed";
  const auto& loaded = crypto::load();
  if (!loaded) return common::fail(loaded.error().message());
  const crypto::Api& api = **loaded;
  Key32 shared{};
  std::size_t shared_len = shared.size();
  bool agreed = false;
  bool made = false;
  {
    EVP_PKEY* mine = api.pkey_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys.secret.data(),
                                                  keys.secret.size());
    EVP_PKEY* theirs =
        api.pkey_new_raw_public_key(EVP_PKEY_X25519, nullptr, offer.key.data(), offer.key.size());
    EVP_PKEY_CTX* ctx = mine ? api.pkey_ctx_new(mine, nullptr) : nullptr;
    made = ctx && theirs && api.derive_init(ctx) == 1;
    // OpenSSL itself refuses a low-order peer key (an all-zero result); either way it is invalid.
    agreed = made && api.derive_set_peer(ctx, theirs) == 1 &&
             api.derive(ctx, shared.data(), &shared_len) == 1 && shared_len == 32;
    if (ctx) api.pkey_ctx_free(ctx);
    if (theirs) api.pkey_free(theirs);
    if (mine) api.pkey_free(mine);
  }
  bool zero = true;
  for (auto b : shared) zero = zero && b == 0;
  if (!agreed || zero) {
    crypto::wipe(shared.data(), shared.size());
    if (!made) return common::fail(failed);
    return common::fail(service() + " sent an invalid encryption key");
  }
  Key32 salt = transcript_hash(keys, offer, session_id);
  E2eState state;
  bool ok = hkdf(api, salt, shared, kClientToServerLabel, state.send_key) &&
            hkdf(api, salt, shared, kServerToClientLabel, state.receive_key);
  crypto::wipe(shared.data(), shared.size());
  if (!ok) {
    state.wipe();
    return common::fail(failed);
  }
  return state;
}

common::Result<std::string> seal_frame(E2eState& state, std::uint8_t kind,
                                       std::string_view message) {
  if (state.send_counter == UINT64_MAX)
    return common::fail("encrypted channel exhausted");
  const std::uint64_t c = state.send_counter++;
  const std::string failed = "encryption failed";
  const auto& loaded = crypto::load();
  if (!loaded) return common::fail(failed);
  const crypto::Api& api = **loaded;
  std::string plain;
  plain.reserve(message.size() + 1);
  plain.push_back(static_cast<char>(kind));
  plain.append(message);
  std::string out(1 + plain.size() + 16, '\0');
  out[0] = static_cast<char>(kFrameMagic);
  auto nonce = nonce_of(c);
  const unsigned char aad = kFrameMagic;
  bool ok = false;
  {
    CipherCtx cc{api, api.cipher_ctx_new()};
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + 1);
    ok = cc.ctx &&
         api.encrypt_init(cc.ctx, api.chacha20_poly1305(), nullptr, state.send_key.data(),
                          nonce.data()) == 1 &&
         api.encrypt_update(cc.ctx, nullptr, &len, &aad, 1) == 1 &&
         api.encrypt_update(cc.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size())) == 1 &&
         static_cast<std::size_t>(len) == plain.size() &&
         api.encrypt_final(cc.ctx, dst + len, &len) == 1 &&
         api.cipher_ctx_ctrl(cc.ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + plain.size()) == 1;
  }
  crypto::wipe(plain.data(), plain.size());
  if (!ok) return common::fail(failed);
  return out;
}

std::optional<Opened> open_frame(E2eState& state, std::string_view frame) {
  if (frame.size() < kMinFrame || static_cast<std::uint8_t>(frame[0]) != kFrameMagic)
    return std::nullopt;
  if (state.receive_counter == UINT64_MAX) return std::nullopt;
  // The counter is used up before decrypting: a forged frame still burns its nonce.
  const std::uint64_t c = state.receive_counter++;
  const auto& loaded = crypto::load();
  if (!loaded) return std::nullopt;
  const crypto::Api& api = **loaded;
  const std::size_t n = frame.size() - 1 - 16;
  std::string plain(n, '\0');
  auto nonce = nonce_of(c);
  const unsigned char aad = kFrameMagic;
  unsigned char tag[16];
  std::memcpy(tag, frame.data() + 1 + n, 16);
  bool ok = false;
  {
    CipherCtx cc{api, api.cipher_ctx_new()};
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    ok = cc.ctx &&
         api.decrypt_init(cc.ctx, api.chacha20_poly1305(), nullptr, state.receive_key.data(),
                          nonce.data()) == 1 &&
         api.decrypt_update(cc.ctx, nullptr, &len, &aad, 1) == 1 &&
         api.decrypt_update(cc.ctx, dst, &len,
                            reinterpret_cast<const unsigned char*>(frame.data() + 1),
                            static_cast<int>(n)) == 1 &&
         api.cipher_ctx_ctrl(cc.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         api.decrypt_final(cc.ctx, dst + len, &len) == 1;
  }
  if (!ok || plain.empty() || static_cast<std::uint8_t>(plain[0]) > 1) {
    crypto::wipe(plain.data(), plain.size());
    return std::nullopt;
  }
  Opened o;
  o.kind = static_cast<std::uint8_t>(plain[0]);
  o.bytes = plain.substr(1);
  crypto::wipe(plain.data(), plain.size());
  return o;
}

}  // namespace dorv::remote_connect::e2e
