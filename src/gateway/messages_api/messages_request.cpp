// The Messages request's records: each names its keys once, in the field list its reader walks.
#include "gateway/messages_api/messages_request.hpp"

#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;
using sj::Reader;
using sj::Status;

// A tag that is a text naming a variant, a text naming none (the catch-all, last), or a
// non-negative integer selecting by number (beyond the named ones: the catch-all).
sj::Result<std::size_t> read_open_tag(Reader& r, std::span<const std::string_view> names) {
  const std::size_t other = names.size();
  switch (r.peek()) {
    case sj::Kind::string: {
      std::string word;
      if (auto s = r.read(word); !s) return std::unexpected(std::move(s.error()));
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == word) return i;
      }
      return other;
    }
    case sj::Kind::number: {
      std::uint64_t n = 0;
      if (auto s =
              r.read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "variant identifier");
          !s) {
        return std::unexpected(std::move(s.error()));
      }
      return n < names.size() ? static_cast<std::size_t>(n) : other;
    }
    default:
      return std::unexpected(r.invalid_type_error("variant identifier"));
  }
}

// The catch-all variants carry nothing of their own.
constexpr auto no_fields = [](auto&, auto&) {};

constexpr std::string_view kSourceTypes[] = {"base64", "url"};
constexpr auto base64_fields = [](auto& v, auto& o) {
  v("media_type", o.media_type);
  v("data", o.data);
};
constexpr auto url_fields = [](auto& v, auto& o) { v("url", o.url); };
constexpr sj::Fields kBase64{"struct variant ImageSource::Base64", base64_fields};
constexpr sj::Fields kUrl{"struct variant ImageSource::Url", url_fields};
constexpr sj::Fields kSourceOther{"struct variant ImageSource::Other", no_fields};

// A block keeps the members of every kind; each kind's list names its own.
constexpr std::string_view kBlockTypes[] = {"text",        "image",    "tool_use",
                                            "tool_result", "thinking", "redacted_thinking"};
constexpr auto text_block_fields = [](auto& v, auto& o) { v("text", o.text); };
constexpr auto image_block_fields = [](auto& v, auto& o) { v("source", o.source); };
constexpr auto tool_use_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("name", o.name);
  v("input", o.input, sj::defaulted);
};
constexpr auto tool_result_fields = [](auto& v, auto& o) {
  v("tool_use_id", o.tool_use_id);
  v("content", o.content, sj::defaulted);
  v("is_error", o.is_error, sj::defaulted);
};
constexpr auto thinking_block_fields = [](auto& v, auto& o) {
  v("signature", o.signature, sj::defaulted);
};
constexpr sj::Fields kTextBlock{"struct variant ContentBlock::Text", text_block_fields};
constexpr sj::Fields kImageBlock{"struct variant ContentBlock::Image", image_block_fields};
constexpr sj::Fields kToolUseBlock{"struct variant ContentBlock::ToolUse", tool_use_fields};
constexpr sj::Fields kToolResultBlock{"struct variant ContentBlock::ToolResult",
                                      tool_result_fields};
constexpr sj::Fields kThinkingBlock{"struct variant ContentBlock::Thinking", thinking_block_fields};
constexpr sj::Fields kRedactedBlock{"struct variant ContentBlock::RedactedThinking", no_fields};
constexpr sj::Fields kOtherBlock{"struct variant ContentBlock::Other", no_fields};

constexpr auto message_fields = [](auto& v, auto& o) {
  v("role", o.role);
  v("content", o.content);
};
constexpr auto system_block_fields = [](auto& v, auto& o) {
  v("type", o.type);
  v("text", o.text, sj::optional);
};
constexpr auto tool_definition_fields = [](auto& v, auto& o) {
  v("name", o.name);
  v("description", o.description, sj::optional);
  v("input_schema", o.input_schema, sj::optional);
};
constexpr auto tool_choice_fields = [](auto& v, auto& o) {
  v("type", o.type);
  v("name", o.name, sj::optional);
  v("disable_parallel_tool_use", o.disable_parallel_tool_use, sj::defaulted);
};
constexpr auto thinking_fields = [](auto& v, auto& o) {
  v("type", o.type);
  v("budget_tokens", o.budget_tokens, sj::optional);
};
constexpr auto output_config_fields = [](auto& v, auto& o) { v("effort", o.effort, sj::optional); };
constexpr auto request_fields = [](auto& v, auto& o) {
  v("model", o.model, sj::optional);
  v("messages", o.messages, sj::defaulted);
  v("system", o.system, sj::optional);
  v("tools", o.tools, sj::optional);
  v("tool_choice", o.tool_choice, sj::optional);
  v("stream", o.stream, sj::defaulted);
  v("thinking", o.thinking, sj::optional);
  v("output_config", o.output_config, sj::optional);
};
constexpr sj::Fields kMessage{"struct Message", message_fields};
constexpr sj::Fields kSystemBlock{"struct SystemBlock", system_block_fields};
constexpr sj::Fields kToolDefinition{"struct ToolDefinition", tool_definition_fields};
constexpr sj::Fields kToolChoice{"struct ToolChoice", tool_choice_fields};
constexpr sj::Fields kThinking{"struct Thinking", thinking_fields};
constexpr sj::Fields kOutputConfig{"struct OutputConfig", output_config_fields};
constexpr sj::Fields kRequest{"struct MessagesRequest", request_fields};

// The text form or the blocks form of a content union, told apart by the value itself.
template <class Block>
Status read_text_or_blocks(Reader& r, std::string_view name, std::optional<std::string>& text,
                           std::vector<Block>& blocks) {
  return r.read_untagged(name, 2, [&](Reader& v, std::size_t form) -> Status {
    if (form == 0) {
      if (v.peek() != sj::Kind::string) return std::unexpected(v.invalid_type_error("a string"));
      std::string t;
      if (auto s = v.read(t); !s) return s;
      text = std::move(t);
      blocks.clear();
      return {};
    }
    text.reset();
    return v.read(blocks);
  });
}

}  // namespace

Status read_json(Reader& r, ImageSource& out) {
  return r.read_tagged_with(
      "type", "internally tagged enum ImageSource",
      [](Reader& tag) { return read_open_tag(tag, kSourceTypes); },
      [&](Reader& m, std::size_t variant) -> Status {
        out = ImageSource{};
        switch (variant) {
          case 0:
            out.kind = ImageSource::Kind::base64;
            return kBase64.read(m, out);
          case 1:
            out.kind = ImageSource::Kind::url;
            return kUrl.read(m, out);
          default:
            return kSourceOther.read(m, out);
        }
      });
}

Status read_json(Reader& r, ContentBlock& out) {
  using K = ContentBlock::Kind;
  return r.read_tagged_with(
      "type", "internally tagged enum ContentBlock",
      [](Reader& tag) { return read_open_tag(tag, kBlockTypes); },
      [&](Reader& m, std::size_t variant) -> Status {
        out = ContentBlock{};
        out.kind = static_cast<K>(variant);
        switch (out.kind) {
          case K::text:
            return kTextBlock.read(m, out);
          case K::image:
            return kImageBlock.read(m, out);
          case K::tool_use:
            return kToolUseBlock.read(m, out);
          case K::tool_result:
            return kToolResultBlock.read(m, out);
          case K::thinking:
            return kThinkingBlock.read(m, out);
          case K::redacted_thinking:
            return kRedactedBlock.read(m, out);
          default:
            return kOtherBlock.read(m, out);
        }
      });
}

Status read_json(Reader& r, ToolResultContent& out) {
  return read_text_or_blocks(r, "ToolResultContent", out.text, out.blocks);
}

Status read_json(Reader& r, Content& out) {
  return read_text_or_blocks(r, "Content", out.text, out.blocks);
}

Status read_json(Reader& r, Message& out) {
  return kMessage.read(r, out);
}

Status read_json(Reader& r, SystemBlock& out) {
  return kSystemBlock.read(r, out);
}

Status read_json(Reader& r, SystemPrompt& out) {
  return read_text_or_blocks(r, "SystemPrompt", out.text, out.blocks);
}

Status read_json(Reader& r, ToolDefinition& out) {
  return kToolDefinition.read(r, out);
}

Status read_json(Reader& r, ToolChoice& out) {
  return kToolChoice.read(r, out);
}

Status read_json(Reader& r, Thinking& out) {
  return kThinking.read(r, out);
}

Status read_json(Reader& r, OutputConfig& out) {
  return kOutputConfig.read(r, out);
}

Status read_json(Reader& r, MessagesRequest& out) {
  return kRequest.read(r, out);
}

strict_json::Result<MessagesRequest> parse_messages_request(std::string_view body) {
  return strict_json::parse<MessagesRequest>(body, kBodyJsonOptions);
}

strict_json::Result<ToolResultContent> read_tool_result_content(const Json& value) {
  return strict_json::from_document<ToolResultContent>(value);
}

}  // namespace dorv::messages_api
