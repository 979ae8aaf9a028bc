/*
 * Exposes the certificate bundle linked into the program and derives from it the settings for
 * upstream HTTP calls.
 */
#include "gateway/serve_transport.hpp"

extern const unsigned char dorv_upstream_roots_pem[];
extern const std::size_t dorv_upstream_roots_pem_size;

namespace dorv::serve_transport {

std::string_view webpki_root_store() {
  return {reinterpret_cast<const char*>(dorv_upstream_roots_pem), dorv_upstream_roots_pem_size};
}

// The function-local static is initialised once, even when several threads make the first call
// together.
const UpstreamTlsSettings& upstream_tls_config() {
  static const UpstreamTlsSettings settings = [] {
    UpstreamTlsSettings s;
    s.roots_pem = webpki_root_store();
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    // Counts anchors by their opening markers; each search resumes after the previous marker, so a
    // bundle of three certificates gives 3.
    for (auto at = s.roots_pem.find(kBegin); at != std::string_view::npos;
         at = s.roots_pem.find(kBegin, at + kBegin.size())) {
      ++s.root_count;
    }
    return s;
  }();
  return settings;
}

vantor_api::http::HttpTransportConfig upstream_transport_config() {
  vantor_api::http::HttpTransportConfig c;
  c.root_pem = upstream_tls_config().roots_pem;
  c.max_redirects = 0;
  return c;
}

}  // namespace dorv::serve_transport
