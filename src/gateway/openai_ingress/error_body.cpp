#include "gateway/openai_ingress/error_body.hpp"

#include <nlohmann/json.hpp>

namespace dorv::openai_ingress {

std::string_view error_type(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    case 501:
    case 503:
      return "service_unavailable_error";
    default:
      return "api_error";
  }
}

std::string error_body(std::uint16_t status, std::string_view message) {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["message"] = message;
  error["type"] = error_type(status);
  error["param"] = nullptr;
  error["code"] = nullptr;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(error);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace dorv::openai_ingress
