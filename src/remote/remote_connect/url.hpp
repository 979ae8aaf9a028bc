#pragma once
// The address checks of remote connect (service origins, WebSocket addresses, bridge origins,
// addresses the operator asks to open) read URLs by the WHATWG rules for the special schemes:
// scheme and host lowered, the scheme's default port dropped, an empty path read as "/".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::remote_connect::transport {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded)
  std::optional<std::string> password;
  std::string host;                   // lower case; IPv6 literals keep their brackets; may be empty
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/" at least for the special schemes
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::optional<std::uint16_t> default_port() const;
  // The explicit port, else the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised form ("https://host:8443/path?q#f").
  std::string text() const;
  // Form-decoded query pairs, in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// Leading and trailing C0 controls and spaces are ignored; any other control or space, a bad
// scheme, host or port fails.
common::Result<Url> parse_url(std::string_view text);

}  // namespace dorv::remote_connect::transport
