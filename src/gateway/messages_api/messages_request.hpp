#pragma once
// The Messages-dialect request as the gateway reads it from an agent CLI: the request, its
// messages, system prompt, tools, tool choice, thinking and output settings, the content blocks
// with their image sources, and the content of a tool result. Read only, never written back:
// members not named here are skipped, and the type words are taken as given.
//
//   auto req = messages_api::parse_messages_request(body);
//   if (!req) reply_400(req.error().message());  // "missing field `role` at line 1 column 30"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/optional_json.hpp"
#include "strict_json/reader.hpp"

namespace dorv::messages_api {

using Json = nlohmann::ordered_json;

// The `source` of an image block.
struct ImageSource {
  enum class Kind : std::uint8_t { base64, url, other };
  Kind kind = Kind::other;
  std::string media_type;  // base64
  std::string data;        // base64, not decoded
  std::string url;         // url
};

struct ContentBlock;

// The `content` of a tool result, and of a message: a text, or a list of blocks.
struct BlockContent {
  std::optional<std::string> text;  // the text form when present
  std::vector<ContentBlock> blocks;
};
struct ToolResultContent : BlockContent {};
struct Content : BlockContent {};

// One typed piece of a turn. Only the members of its kind are meaningful.
struct ContentBlock {
  // In the order whose number a numeric `type` selects.
  enum class Kind : std::uint8_t {
    text,
    image,
    tool_use,
    tool_result,
    thinking,
    redacted_thinking,
    other
  };
  Kind kind = Kind::other;
  std::string text;                          // text
  ImageSource source;                        // image
  std::string id;                            // tool_use
  std::string name;                          // tool_use
  strict_json::OptionalJson input;           // tool_use; none when not given or null
  std::string tool_use_id;                   // tool_result
  std::optional<ToolResultContent> content;  // tool_result
  bool is_error = false;                     // tool_result
  std::optional<std::string> signature;      // thinking (its reasoning text is dropped)
};

struct Message {
  std::string role;
  Content content;
};

struct SystemBlock {
  std::string type;
  std::optional<std::string> text;
};

struct SystemPrompt {
  std::optional<std::string> text;  // the text form when present
  std::vector<SystemBlock> blocks;
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  strict_json::OptionalJson input_schema;  // kept as received; a null schema is absent
};

struct ToolChoice {
  std::string type;
  std::optional<std::string> name;
  bool disable_parallel_tool_use = false;
};

struct Thinking {
  std::string type;
  std::optional<std::int64_t> budget_tokens;
};

struct OutputConfig {
  std::optional<std::string> effort;
};

struct MessagesRequest {
  std::optional<std::string> model;
  std::vector<Message> messages;
  std::optional<SystemPrompt> system;
  std::optional<std::vector<ToolDefinition>> tools;  // [] is present and empty
  std::optional<ToolChoice> tool_choice;
  bool stream = false;
  std::optional<Thinking> thinking;
  std::optional<OutputConfig> output_config;
};

// Request and answer bodies nest at most 127 levels; the 128th is "recursion limit exceeded".
inline constexpr strict_json::Options kBodyJsonOptions{.max_depth = 127};

// One JSON document holding a request; errors carry " at line L column C".
strict_json::Result<MessagesRequest> parse_messages_request(std::string_view body);
// A tool result's content from an already parsed value (errors without position).
strict_json::Result<ToolResultContent> read_tool_result_content(const Json& value);

strict_json::Status read_json(strict_json::Reader& r, ImageSource& out);
strict_json::Status read_json(strict_json::Reader& r, ContentBlock& out);
strict_json::Status read_json(strict_json::Reader& r, ToolResultContent& out);
strict_json::Status read_json(strict_json::Reader& r, Content& out);
strict_json::Status read_json(strict_json::Reader& r, Message& out);
strict_json::Status read_json(strict_json::Reader& r, SystemBlock& out);
strict_json::Status read_json(strict_json::Reader& r, SystemPrompt& out);
strict_json::Status read_json(strict_json::Reader& r, ToolDefinition& out);
strict_json::Status read_json(strict_json::Reader& r, ToolChoice& out);
strict_json::Status read_json(strict_json::Reader& r, Thinking& out);
strict_json::Status read_json(strict_json::Reader& r, OutputConfig& out);
strict_json::Status read_json(strict_json::Reader& r, MessagesRequest& out);

}  // namespace dorv::messages_api
