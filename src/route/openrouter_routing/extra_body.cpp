#include "route/openrouter_routing/extra_body.hpp"
#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "core/launch_plan/write.hpp"
#include "strict_json/document.hpp"

namespace dorv::openrouter_routing {

common::Result<std::string> extra_body_with_provider(const std::optional<std::string>& current,
                                                     const launch_plan::ProviderRouting& routing) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  std::string_view text = current ? common::utf8::trim_white_space(*current) : std::string_view();
  if (!text.empty()) {
    auto doc = strict_json::parse_document(text);
    if (!doc || !doc->is_object())
      return common::fail(std::string(
          "OpenRouter routing needs CLAUDE_CODE_EXTRA_BODY to be a JSON object, but it is set to "
          "something else; unset it or make it an object"));
    body = std::move(*doc);
  }
  strict_json::set_member(body, "provider", launch_plan::write_provider_routing(routing));
  return strict_json::to_text(body);
}

}  // namespace dorv::openrouter_routing
