#include "remote/remote_connect/crypto_api.hpp"

#include <string>

#include "common/dl_library.hpp"

namespace dorv::remote_connect::crypto {

namespace {

common::Result<const Api*> open_library() {
  auto h = common::dl::open_local(kLibraryName);
  if (!h) return std::unexpected(h.error());
  static Api api{};
  common::dl::Binder bind(*h);
  bind(api.pkey_new_raw_private_key, "EVP_PKEY_new_raw_private_key");
  bind(api.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
  bind(api.pkey_get_raw_public_key, "EVP_PKEY_get_raw_public_key");
  bind(api.pkey_free, "EVP_PKEY_free");
  bind(api.pkey_ctx_new, "EVP_PKEY_CTX_new");
  bind(api.pkey_ctx_free, "EVP_PKEY_CTX_free");
  bind(api.derive_init, "EVP_PKEY_derive_init");
  bind(api.derive_set_peer, "EVP_PKEY_derive_set_peer");
  bind(api.derive, "EVP_PKEY_derive");
  bind(api.kdf_fetch, "EVP_KDF_fetch");
  bind(api.kdf_free, "EVP_KDF_free");
  bind(api.kdf_ctx_new, "EVP_KDF_CTX_new");
  bind(api.kdf_ctx_free, "EVP_KDF_CTX_free");
  bind(api.kdf_derive, "EVP_KDF_derive");
  bind(api.param_utf8_string, "OSSL_PARAM_construct_utf8_string");
  bind(api.param_octet_string, "OSSL_PARAM_construct_octet_string");
  bind(api.param_end, "OSSL_PARAM_construct_end");
  bind(api.chacha20_poly1305, "EVP_chacha20_poly1305");
  bind(api.cipher_ctx_new, "EVP_CIPHER_CTX_new");
  bind(api.cipher_ctx_free, "EVP_CIPHER_CTX_free");
  bind(api.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
  bind(api.encrypt_init, "EVP_EncryptInit_ex");
  bind(api.encrypt_update, "EVP_EncryptUpdate");
  bind(api.encrypt_final, "EVP_EncryptFinal_ex");
  bind(api.decrypt_init, "EVP_DecryptInit_ex");
  bind(api.decrypt_update, "EVP_DecryptUpdate");
  bind(api.decrypt_final, "EVP_DecryptFinal_ex");
  bind(api.digest, "EVP_Digest");
  bind(api.sha1, "EVP_sha1");
  if (!bind.complete())
    return common::fail(std::string(kLibraryName) + " lacks " + bind.missing() +
                        " (OpenSSL 3 is needed)");
  return &api;
}

}  // namespace

const common::Result<const Api*>& load() {
  static const common::Result<const Api*> loaded = open_library();
  return loaded;
}

void wipe(void* data, std::size_t size) {
  auto* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace dorv::remote_connect::crypto
