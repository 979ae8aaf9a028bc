#include "gateway/ingress_cache.hpp"

#include <nlohmann/json.hpp>

namespace dorv::ingress_cache {
namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json ephemeral() {
  return Json{{"type", "ephemeral"}};
}

void mark_last(Json& object, const char* key) {
  if (!object.contains(key)) return;
  Json& blocks = object[key];
  if (!blocks.is_array() || blocks.empty()) return;
  // A last element that is not an object cannot carry a member; it stays as it is.
  if (blocks.back().is_object()) blocks.back()["cache_control"] = ephemeral();
}

bool is_user(const Json& message) {
  const Json* role = member(message, "role");
  return role && role->is_string() && *role == "user";
}

}  // namespace

bool has_cache_control(const Json& blocks) {
  if (!blocks.is_array()) return false;
  for (const Json& block : blocks) {
    if (!block.is_object()) continue;
    if (block.contains("cache_control")) return true;
    const Json* type = member(block, "type");
    if (type && type->is_string() && *type == "tool_result") {
      if (const Json* content = member(block, "content"); content && has_cache_control(*content))
        return true;
    }
  }
  return false;
}

void add_cache_breakpoints(Json& request) {
  if (!request.is_object()) return;
  const auto marked = [&](const char* key) {
    const Json* v = member(request, key);
    return v && has_cache_control(*v);
  };
  if (marked("tools") || marked("system")) return;
  const Json* messages = member(request, "messages");
  if (messages && messages->is_array()) {
    for (const Json& m : *messages) {
      if (const Json* content = member(m, "content"); content && has_cache_control(*content))
        return;
    }
  }
  mark_last(request, "tools");
  mark_last(request, "system");
  if (!messages || !messages->is_array() || messages->empty()) return;
  Json& list = request["messages"];
  std::size_t i = list.size();
  while (i > 0 && !is_user(list[i - 1])) --i;
  if (i <= 1) return;  // no user message, or the only one opens the conversation
  // `i - 1` is the newest user message, which stays unmarked; look for the turn before it.
  std::size_t previous = i - 1;
  while (previous > 0 && !is_user(list[previous - 1])) --previous;
  if (previous == 0) return;
  mark_last(list[previous - 1], "content");
}

}  // namespace dorv::ingress_cache
