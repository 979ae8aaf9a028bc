// Image request bodies through the image request reader (the first byte picks a JSON generation
// or an edit, read as JSON or as a multipart form with the boundary "B"). A reader either refuses
// with a text or gives a JSON object naming the served model it returns; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "gateway/images_ingress/images.hpp"

using dorv::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = data[0] % 2 == 0
               ? dorv::images_ingress::parse_json_request(body)
               : dorv::images_ingress::parse_edit_request(body, "multipart/form-data; boundary=B");
  if (!r) {
    if (r.error().message().empty()) broken("a refusal without a text");
    return 0;
  }
  const auto doc = nlohmann::ordered_json::parse(r->body, nullptr, false);
  if (!doc.is_object()) broken("a forwarded body that is not a JSON object");
  if (!doc.contains("model") || doc["model"] != r->model) broken("a body without its model");
  if (dorv::images_ingress::supported_models_text().find(r->model) == std::string::npos)
    broken("a model the images route does not serve");
  if (r->stream != (doc.contains("stream") && doc["stream"] == true))
    broken("a stream flag the body does not carry");
  return 0;
}
