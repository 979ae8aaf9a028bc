#pragma once
// Which URLs the HTTP transport requests, and their one canonical form.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace vantor_api::http_url {

struct HttpUrl {
  std::string host;            // ASCII lower case; IPv6 literals keep their brackets
  std::string path_and_query;  // always begins with "/"
  uint16_t port = 80;
  bool is_https = false;
  bool has_explicit_port = false;

  std::string scheme() const { return is_https ? "https" : "http"; }
  std::string authority() const;
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// Every error is of kind InvalidData.
common::Result<HttpUrl, common::IoError> parse(std::string_view text);
std::string normalize_path(std::string_view path);
common::Result<std::string, common::IoError> to_uri(const HttpUrl& url);
std::string resolve_location(const HttpUrl& current, std::string_view location);

}  // namespace vantor_api::http_url
