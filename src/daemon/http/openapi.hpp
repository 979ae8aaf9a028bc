#pragma once
// The OpenAPI 3.1 description of the /v1 routes, served by GET /v1/openapi.json.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dorv::daemon::http {

// Built anew on each call; members in their documented order.
nlohmann::ordered_json openapi_document();
// The document as compact JSON, or "{}" when it cannot be written.
std::string openapi_document_text();

}  // namespace dorv::daemon::http
