/*
 * Builds the JSON error body for Gemini clients, deriving the symbolic status name from the same
 * HTTP status that is written as `code`.
 */
#include "gateway/gemini_client_ingress/error.hpp"

#include <nlohmann/json.hpp>

namespace dorv::gemini_client_ingress {

std::string_view gemini_status_name(std::uint16_t status) {
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    // A status without a case keeps its number in the body: 409 is written as code 409 with
    // INTERNAL.
    default:
      return "INTERNAL";
  }
}

std::string write_gemini_error(std::uint16_t status, std::string_view message) {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = status;
  error["message"] = message;
  error["status"] = gemini_status_name(status);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(error);
  // Error text may hold invalid UTF-8, which is replaced here, as dump would otherwise throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace dorv::gemini_client_ingress
