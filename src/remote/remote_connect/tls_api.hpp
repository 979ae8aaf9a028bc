#pragma once
// libssl, mapped only when a remote session first connects over TLS, and the one client context
// remote connect uses: TLS 1.2 and 1.3, the built-in roots and the system's, peer and host-name
// verification always on.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "common/error.hpp"

namespace dorv::remote_connect::tls {

inline constexpr const char* kLibraryName = "libssl.so.3";

struct Api {
  decltype(&::TLS_client_method) client_method;
  decltype(&::SSL_CTX_new) ctx_new;
  decltype(&::SSL_CTX_free) ctx_free;
  decltype(&::SSL_CTX_ctrl) ctx_ctrl;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify;
  decltype(&::SSL_CTX_set_default_verify_paths) ctx_default_verify_paths;
  decltype(&::SSL_CTX_load_verify_locations) ctx_load_verify_locations;
  decltype(&::SSL_new) ssl_new;
  decltype(&::SSL_free) ssl_free;
  decltype(&::SSL_set_fd) set_fd;
  decltype(&::SSL_ctrl) ssl_ctrl;
  decltype(&::SSL_set1_host) set1_host;
  decltype(&::SSL_get0_param) get0_param;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
  decltype(&::SSL_CTX_get_cert_store) ctx_get_cert_store;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&::BIO_free) bio_free;
  decltype(&::PEM_read_bio_X509) pem_read_bio_x509;
  decltype(&::X509_STORE_add_cert) store_add_cert;
  decltype(&::X509_free) x509_free;
  decltype(&::SSL_connect) connect;
  decltype(&::SSL_read) read;
  decltype(&::SSL_write) write;
  decltype(&::SSL_get_error) get_error;
  decltype(&::SSL_shutdown) shutdown;
};

const common::Result<const Api*>& load();

// Test seam: one more root file for contexts made afterwards. Code only, never an environment
// variable, so nothing outside a test can widen what a connection trusts.
void add_test_root_file(std::optional<std::string> path);
std::optional<std::string> test_root_file();

// A client connection over the connected socket `fd` to `host` (a name or an address literal):
// the handshake runs with the socket's own time-outs. Owns its SSL object, not the socket.
class Session {
 public:
  static common::Result<Session> connect(int fd, const std::string& host);
  Session(Session&& o) noexcept : api_(o.api_), ctx_(o.ctx_), ssl_(o.ssl_) {
    o.ctx_ = nullptr;
    o.ssl_ = nullptr;
  }
  Session& operator=(Session&&) = delete;
  ~Session();

  enum class Io { ok, would_block, closed, failed };
  // Bytes moved in `n` when ok.
  Io read(char* buf, std::size_t size, std::size_t& n);
  Io write(const char* buf, std::size_t size, std::size_t& n);
  void shutdown();

 private:
  Session(const Api* api, SSL_CTX* ctx, SSL* ssl) : api_(api), ctx_(ctx), ssl_(ssl) {}
  Io classify(int rc);
  const Api* api_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

}  // namespace dorv::remote_connect::tls
