#pragma once
// The TLS settings of every upstream call of the gateway: the built-in public web roots (compiled
// in at build time, never the system store), TLS 1.2 and 1.3 only, no client certificate, and no
// redirect following, since upstream requests carry credentials.
#include <cstddef>
#include <string_view>

#include "vantor_api/http.hpp"

namespace dorv::serve_transport {

struct UpstreamTlsSettings {
  std::string_view roots_pem;  // the anchors as one PEM bundle
  std::size_t root_count = 0;
};

// Built on the first call; later calls return the same value.
const UpstreamTlsSettings& upstream_tls_config();
// The built-in anchors as one PEM bundle.
std::string_view webpki_root_store();

// The transport settings an upstream agent starts from: the roots above and no redirects.
vantor_api::http::HttpTransportConfig upstream_transport_config();

}  // namespace dorv::serve_transport
