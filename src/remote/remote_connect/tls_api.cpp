#include "remote/remote_connect/tls_api.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <string_view>

#include "common/dl_library.hpp"
#include "gateway/serve_transport.hpp"

namespace dorv::remote_connect::tls {

namespace {

common::Result<const Api*> open_library() {
  auto h = common::dl::open_local(kLibraryName);
  if (!h) return std::unexpected(h.error());
  static Api api{};
  common::dl::Binder bind(*h);
  bind(api.client_method, "TLS_client_method");
  bind(api.ctx_new, "SSL_CTX_new");
  bind(api.ctx_free, "SSL_CTX_free");
  bind(api.ctx_ctrl, "SSL_CTX_ctrl");
  bind(api.ctx_set_verify, "SSL_CTX_set_verify");
  bind(api.ctx_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  bind(api.ctx_load_verify_locations, "SSL_CTX_load_verify_locations");
  bind(api.ssl_new, "SSL_new");
  bind(api.ssl_free, "SSL_free");
  bind(api.set_fd, "SSL_set_fd");
  bind(api.ssl_ctrl, "SSL_ctrl");
  bind(api.set1_host, "SSL_set1_host");
  bind(api.get0_param, "SSL_get0_param");
  bind(api.connect, "SSL_connect");
  bind(api.read, "SSL_read");
  bind(api.write, "SSL_write");
  bind(api.get_error, "SSL_get_error");
  bind(api.shutdown, "SSL_shutdown");
  bind(api.ctx_get_cert_store, "SSL_CTX_get_cert_store");
  if (!bind.complete())
    return common::fail(std::string(kLibraryName) + " lacks " + bind.missing() +
                        " (OpenSSL 3 is needed)");
  // The verify parameters live in libcrypto, which libssl has already mapped.
  auto crypto = common::dl::open_local("libcrypto.so.3");
  if (!crypto) return std::unexpected(crypto.error());
  common::dl::Binder bind_crypto(*crypto);
  bind_crypto(api.param_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  bind_crypto(api.bio_new_mem_buf, "BIO_new_mem_buf");
  bind_crypto(api.bio_free, "BIO_free");
  bind_crypto(api.pem_read_bio_x509, "PEM_read_bio_X509");
  bind_crypto(api.store_add_cert, "X509_STORE_add_cert");
  bind_crypto(api.x509_free, "X509_free");
  if (!bind_crypto.complete()) return common::fail("libcrypto.so.3 lacks " + bind_crypto.missing());
  return &api;
}

std::mutex& roots_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& test_root() {
  static std::optional<std::string> r;
  return r;
}

bool is_address(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The built-in roots join the system's in the context's store; a certificate that does not
// parse is skipped, the others still count.
void add_builtin_roots(const Api* api, SSL_CTX* ctx) {
  X509_STORE* store = api->ctx_get_cert_store(ctx);
  if (!store) return;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  const std::string_view pem = serve_transport::webpki_root_store();
  for (auto at = pem.find(kBegin); at != std::string_view::npos;) {
    const auto next = pem.find(kBegin, at + kBegin.size());
    const std::string_view one = pem.substr(at, next == std::string_view::npos ? next : next - at);
    if (BIO* bio = api->bio_new_mem_buf(one.data(), static_cast<int>(one.size()))) {
      if (X509* cert = api->pem_read_bio_x509(bio, nullptr, nullptr, nullptr)) {
        (void)api->store_add_cert(store, cert);  // a root the system also has is no failure
        api->x509_free(cert);
      }
      api->bio_free(bio);
    }
    at = next;
  }
}

}  // namespace

const common::Result<const Api*>& load() {
  static const common::Result<const Api*> loaded = open_library();
  return loaded;
}

void add_test_root_file(std::optional<std::string> path) {
  std::lock_guard lock(roots_mutex());
  test_root() = std::move(path);
}

std::optional<std::string> test_root_file() {
  std::lock_guard lock(roots_mutex());
  return test_root();
}

common::Result<Session> Session::connect(int fd, const std::string& host) {
  const std::string refused = "remote TLS protocol configuration failed";
  const auto& loaded = load();
  if (!loaded) return common::fail(loaded.error().message());
  const Api* api = *loaded;
  SSL_CTX* ctx = api->ctx_new(api->client_method());
  if (!ctx) return common::fail(refused);
  // A system store that cannot be read leaves the built-in roots alone.
  (void)api->ctx_default_verify_paths(ctx);
  add_builtin_roots(api, ctx);
  bool ok = api->ctx_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1;
  {
    std::lock_guard lock(roots_mutex());
    if (ok && test_root())
      ok = api->ctx_load_verify_locations(ctx, test_root()->c_str(), nullptr) == 1;
  }
  api->ctx_ctrl(ctx, SSL_CTRL_MODE,
                SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  api->ctx_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = ok ? api->ssl_new(ctx) : nullptr;
  if (!ssl) {
    api->ctx_free(ctx);
    return common::fail(refused);
  }
  Session s(api, ctx, ssl);
  const bool address = is_address(host);
  ok = api->set_fd(ssl, fd) == 1 &&
       (address ? api->param_set1_ip_asc(api->get0_param(ssl), host.c_str()) == 1
                : api->set1_host(ssl, host.c_str()) == 1 &&
                      api->ssl_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                    const_cast<char*>(host.c_str())) == 1);
  if (!ok) return common::fail(refused);
  if (api->connect(ssl) != 1) return common::fail(std::string("remote TLS handshake failed"));
  return s;
}

Session::~Session() {
  if (ssl_) api_->ssl_free(ssl_);
  if (ctx_) api_->ctx_free(ctx_);
}

Session::Io Session::classify(int rc) {
  switch (api_->get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return Io::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return Io::closed;
    default:
      return Io::failed;
  }
}

Session::Io Session::read(char* buf, std::size_t size, std::size_t& n) {
  int rc = api_->read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (rc > 0) {
    n = static_cast<std::size_t>(rc);
    return Io::ok;
  }
  return classify(rc);
}

Session::Io Session::write(const char* buf, std::size_t size, std::size_t& n) {
  int rc = api_->write(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (rc > 0) {
    n = static_cast<std::size_t>(rc);
    return Io::ok;
  }
  return classify(rc);
}

void Session::shutdown() {
  (void)api_->shutdown(ssl_);
}

}  // namespace dorv::remote_connect::tls
