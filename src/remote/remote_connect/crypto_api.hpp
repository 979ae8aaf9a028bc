#pragma once
// libcrypto, mapped only when a remote session first needs a cipher: the entry points of the
// end-to-end channel (X25519, HKDF, ChaCha20-Poly1305), bound once for the process.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "common/error.hpp"

namespace dorv::remote_connect::crypto {

inline constexpr const char* kLibraryName = "libcrypto.so.3";

struct Api {
  decltype(&::EVP_PKEY_new_raw_private_key) pkey_new_raw_private_key;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&::EVP_PKEY_get_raw_public_key) pkey_get_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_PKEY_CTX_new) pkey_ctx_new;
  decltype(&::EVP_PKEY_CTX_free) pkey_ctx_free;
  decltype(&::EVP_PKEY_derive_init) derive_init;
  decltype(&::EVP_PKEY_derive_set_peer) derive_set_peer;
  decltype(&::EVP_PKEY_derive) derive;
  decltype(&::EVP_KDF_fetch) kdf_fetch;
  decltype(&::EVP_KDF_free) kdf_free;
  decltype(&::EVP_KDF_CTX_new) kdf_ctx_new;
  decltype(&::EVP_KDF_CTX_free) kdf_ctx_free;
  decltype(&::EVP_KDF_derive) kdf_derive;
  decltype(&::OSSL_PARAM_construct_utf8_string) param_utf8_string;
  decltype(&::OSSL_PARAM_construct_octet_string) param_octet_string;
  decltype(&::OSSL_PARAM_construct_end) param_end;
  decltype(&::EVP_chacha20_poly1305) chacha20_poly1305;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&::EVP_EncryptInit_ex) encrypt_init;
  decltype(&::EVP_EncryptUpdate) encrypt_update;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final;
  decltype(&::EVP_DecryptInit_ex) decrypt_init;
  decltype(&::EVP_DecryptUpdate) decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final;
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha1) sha1;
};

// The bound library, or why it could not be loaded ("cannot load libcrypto.so.3: ...").
const common::Result<const Api*>& load();

// Overwrites memory the compiler may not elide, for keys and plaintext before release.
void wipe(void* data, std::size_t size);

}  // namespace dorv::remote_connect::crypto
