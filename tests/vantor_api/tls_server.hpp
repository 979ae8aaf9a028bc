/*
 * Serves HTTPS on loopback under a P-256 certificate that the constructor builds, signs and writes
 * to a PEM file before it opens the socket. One thread takes connections in turn: handshake,
 * request head, handler, reply, close. The handler therefore runs on that thread and never
 * overlaps itself. It sees only the request target, and a Reply's raw callback is not used here.
 */
#pragma once
// A one-shot-per-connection HTTPS server on 127.0.0.1 with a self-signed certificate made at
// start, and the PEM file of that certificate for the client's trust seam.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

#include "loopback_server.hpp"

namespace vantor_test {

class TlsServer {
 public:
  using Handler = std::function<Reply(const std::string& target)>;
  // cert_dir must already exist, since the PEM file is written straight into it.
  TlsServer(Handler h, std::filesystem::path cert_dir) : handler_(std::move(h)) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Offsets are in seconds from now, so the certificate is valid from an hour ago until an hour
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Using the subject as issuer, and signing below with the certificate's own key, makes it
    // self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    // The address entry lets clients match the host in base(), and the CA flag lets the
    // certificate act as its own trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      // X509_add_ext stores a copy, so this one must be freed here.
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert_, key_, EVP_sha256());
    cert_file_ = cert_dir / "test-ca.pem";
    FILE* f = std::fopen(cert_file_.c_str(), "w");
    PEM_write_X509(f, cert_);
    // Closing flushes the PEM text, so it is readable as soon as the constructor returns.
    std::fclose(f);

    ssl_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_, cert_);
    SSL_CTX_use_PrivateKey(ssl_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The join must precede the frees below, as the loop creates its sessions from ssl_.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ssl_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& cert_file() const { return cert_file_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* s = SSL_new(ssl_);
      SSL_set_fd(s, c);
      // A client that rejects the certificate fails here; the handler is skipped and the loop goes
      // on to the next connection.
      if (SSL_accept(s) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        std::string target = req.substr(req.find(' ') + 1);
        // "GET /start HTTP/1.1" is reduced to "/start".
        target = target.substr(0, target.find(' '));
        Reply rep = handler_(target);
        std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
        for (auto& [n, v] : rep.headers) out += n + ": " + v + "\r\n";
        // The connection serves a single request, so the reply announces the close.
        out += "Content-Length: " + std::to_string(rep.body.size()) +
               "\r\nConnection: close\r\n\r\n" + rep.body;
        SSL_write(s, out.data(), int(out.size()));
        // Sends the TLS close notice, so the client sees an orderly end rather than a cut stream.
        SSL_shutdown(s);
      }
      // SSL_set_fd does not hand over ownership of the socket, so it is closed separately after
      // this.
      SSL_free(s);
      ::close(c);
    }
  }

  Handler handler_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ssl_ = nullptr;
  std::filesystem::path cert_file_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantor_test
