#pragma once
// The Responses-dialect records the Codex road sends: the request with its tools, tool choice and
// reasoning effort (written only), and the input items with their content parts (written, and
// read back from the backend's compaction answer). Objects are written in declaration order,
// absent optional members left out, never null.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/optional_json.hpp"
#include "strict_json/reader.hpp"

namespace dorv::messages_api {

using Json = nlohmann::ordered_json;

struct InputText {
  std::string text;
};
struct InputImage {
  std::string image_url;  // a URL or a data: URL
};
struct OutputText {
  std::string text;
};
struct ContentPart {
  std::variant<InputText, InputImage, OutputText> value;
};

// A tool's output: one text, or text and image parts.
struct FunctionCallOutput {
  std::variant<std::string, std::vector<ContentPart>> value;
};

struct MessageItem {
  std::string role;
  std::vector<ContentPart> content;
};
struct FunctionCallItem {
  std::string call_id;
  std::string name;
  std::string arguments;  // a JSON document in text form
};
struct FunctionCallOutputItem {
  std::string call_id;
  FunctionCallOutput output;
};
struct ReasoningItem {
  std::vector<strict_json::OptionalJson> summary;  // a null part is none
  std::string encrypted_content;
};
// Whatever else the backend attached to a compaction blob goes back to it untouched.
struct CompactionItem {
  std::string encrypted_content;
  strict_json::OptionalJson extra;  // an object of the other members; none: no others
};
struct InputItem {
  std::variant<MessageItem, FunctionCallItem, FunctionCallOutputItem, ReasoningItem, CompactionItem>
      value;
};

struct ResponsesTool {
  std::string type = "function";
  std::string name;
  std::optional<std::string> description;
  strict_json::OptionalJson parameters;  // none: an object without members
  bool strict = false;
};

struct NamedToolChoice {
  std::string type = "function";
  std::string name;
};
// A mode word ("auto", "required", "none") or one named function.
struct ResponsesToolChoice {
  std::variant<std::string, NamedToolChoice> value;
};

struct Reasoning {
  std::string effort;
};

struct ResponsesRequest {
  std::string model;
  std::vector<InputItem> input;
  bool stream = false;
  bool store = false;
  std::vector<std::string> include;
  std::optional<std::string> instructions;
  std::optional<std::vector<ResponsesTool>> tools;
  std::optional<ResponsesToolChoice> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<Reasoning> reasoning;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> service_tier;
};

Json to_json(const ContentPart& part);
Json to_json(const FunctionCallOutput& output);
Json to_json(const InputItem& item);
Json to_json(const ResponsesTool& tool);
Json to_json(const ResponsesToolChoice& choice);
Json to_json(const Reasoning& reasoning);
Json to_json(const ResponsesRequest& request);

// The `type` word an item is written with.
std::string_view input_item_type(const InputItem& item);
// The request's keys in the order they are written, those left out when absent too.
std::span<const std::string_view> responses_request_keys();

strict_json::Status read_json(strict_json::Reader& r, ContentPart& out);
strict_json::Status read_json(strict_json::Reader& r, FunctionCallOutput& out);
strict_json::Status read_json(strict_json::Reader& r, InputItem& out);

}  // namespace dorv::messages_api
