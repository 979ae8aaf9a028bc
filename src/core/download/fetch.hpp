#pragma once
// The bounded download every network-fed document of route planning goes through: one request on
// the shared blocking client, a body read that stops after a byte cap, and one error text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "vantor_api/http.hpp"

namespace dorv::download {

struct Fetched {
  std::string final_url;
  std::uint16_t status = 0;
  std::string body;  // at most the cap
};

struct FetchError {
  std::string text;
  std::uint16_t status = 0;  // an HTTP status of 400 or above, else 0
};

// Sends `request` with `body` and reads at most `cap` bytes of the response body. A status of 400
// or above is an error; so is a failed read.
common::Result<Fetched, FetchError> fetch(const vantor_api::http::HttpRequest& request,
                                          std::size_t cap, std::string_view body = {});

// Reads at most `cap` bytes of an open body stream (an error body included).
common::Result<std::string> read_capped(vantor_api::http::ResponseBody& body, std::size_t cap);

}  // namespace dorv::download

namespace dorv::download {

// The modification time of a file in whole seconds since 1970, or none when it cannot be read.
std::optional<std::int64_t> mtime_seconds(const std::filesystem::path& path);
// At most `cap` bytes of a file; an error when it cannot be opened or read.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t cap);
// Creates the folder (with parents) and writes an empty marker file; failures are ignored.
void touch_marker(const std::filesystem::path& path);

}  // namespace dorv::download
