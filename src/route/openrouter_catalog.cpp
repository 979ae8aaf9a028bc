/*
 * Turns a guardrail error held as JSON into a typed value: without a string reason there is no
 * result, while an unusable configure_url is simply left out.
 */
#include "route/openrouter_catalog.hpp"

#include <nlohmann/json.hpp>

namespace dorv::openrouter_catalog {
std::optional<GuardrailError> read_guardrail_error(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto r = v.find("reason");
  if (r == v.end() || !r->is_string()) return std::nullopt;
  GuardrailError out{r->get<std::string>(), std::nullopt};
  if (auto u = v.find("configure_url"); u != v.end() && u->is_string())
    out.configure_url = u->get<std::string>();
  return out;
}
}  // namespace dorv::openrouter_catalog
