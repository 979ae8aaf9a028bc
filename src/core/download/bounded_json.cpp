/*
 * Takes the input through size, encoding and byte-order mark steps before the strict parser sees
 * it, and the first failing step supplies the message.
 */
#include "core/download/bounded_json.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::download {

common::Result<nlohmann::ordered_json> parse_bounded_json(std::string_view bytes,
                                                          std::uint64_t limit) {
  if (bytes.size() > limit)
    return common::fail(
        fmt::format("document is {} bytes; the limit is {}", bytes.size(), limit));
  if (auto bad = strict_json::utf8_error(bytes)) return common::fail("not UTF-8: " + *bad);
  // The mark is removed after the size check, so its three bytes count toward the limit.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto doc = strict_json::parse_document(bytes, strict_json::Options{128});
  if (!doc) return common::fail(doc.error().message());
  return std::move(*doc);
}

}  // namespace dorv::download
