#pragma once
// One POST of a device login to an identity server: connect, read and overall deadlines, no
// redirect followed (a token request never goes where the login did not name), the body read
// through the bounded reader. A status of 400 or above is an answer too, with its body when
// that can be read.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::device_flow {

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// The login's own wording of the two failures: "{request_failed}{client error}" and
// "{read_failed}{reader error}".
struct ExchangeWords {
  std::string_view request_failed;
  std::string_view read_failed;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

common::Result<Reply> post(const std::string& url, std::string_view content_type,
                           const HeaderPairs& headers, std::string_view body,
                           const ExchangeWords& words);

}  // namespace dorv::device_flow
