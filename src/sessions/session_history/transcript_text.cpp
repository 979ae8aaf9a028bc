#include "sessions/session_history/transcript_text.hpp"

#include <nlohmann/json.hpp>

namespace dorv::session_history::transcript {

std::optional<std::string> content_block_text(const nlohmann::json& block) {
  if (!block.is_object()) return std::nullopt;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "text") {
    auto text = block.find("text");
    if (text != block.end() && text->is_string()) return text->get<std::string>();
    return std::nullopt;
  }
  if (t == "tool_use") {
    auto name = block.find("name");
    return "[used tool " +
           (name != block.end() && name->is_string() ? name->get<std::string>() : "tool") + "]";
  }
  if (t == "tool_result") return std::string("[tool result omitted]");
  return std::nullopt;
}

}  // namespace dorv::session_history::transcript
