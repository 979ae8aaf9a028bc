#include "gateway/messages_api/messages_request.hpp"

#include <array>
#include <limits>
#include <span>

#include "strict_json/document.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;
using sj::Field;
using sj::Presence;
using sj::Reader;
using sj::Record;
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

constexpr std::string_view kSourceTypes[] = {"base64", "url"};
constexpr Field kBase64Fields[] = {{"media_type"}, {"data"}};
constexpr Field kUrlFields[] = {{"url"}};
constexpr Record kBase64{"struct variant ImageSource::Base64", kBase64Fields};
constexpr Record kUrl{"struct variant ImageSource::Url", kUrlFields};
constexpr Record kSourceOther{"struct variant ImageSource::Other", {}};

constexpr std::string_view kBlockTypes[] = {"text",        "image",    "tool_use",
                                            "tool_result", "thinking", "redacted_thinking"};
constexpr Field kTextFields[] = {{"text"}};
constexpr Field kImageFields[] = {{"source"}};
constexpr Field kToolUseFields[] = {{"id"}, {"name"}, {"input", Presence::defaulted}};
constexpr Field kToolResultFields[] = {
    {"tool_use_id"}, {"content", Presence::defaulted}, {"is_error", Presence::defaulted}};
constexpr Field kThinkingFields[] = {{"signature", Presence::defaulted}};
constexpr Record kTextBlock{"struct variant ContentBlock::Text", kTextFields};
constexpr Record kImageBlock{"struct variant ContentBlock::Image", kImageFields};
constexpr Record kToolUseBlock{"struct variant ContentBlock::ToolUse", kToolUseFields};
constexpr Record kToolResultBlock{"struct variant ContentBlock::ToolResult", kToolResultFields};
constexpr Record kThinkingBlock{"struct variant ContentBlock::Thinking", kThinkingFields};
constexpr Record kRedactedBlock{"struct variant ContentBlock::RedactedThinking", {}};
constexpr Record kOtherBlock{"struct variant ContentBlock::Other", {}};

constexpr Field kMessageFields[] = {{"role"}, {"content"}};
constexpr Record kMessage{"struct Message", kMessageFields};
constexpr Field kSystemBlockFields[] = {{"type"}, {"text", Presence::optional}};
constexpr Record kSystemBlock{"struct SystemBlock", kSystemBlockFields};
constexpr Field kToolDefinitionFields[] = {
    {"name"}, {"description", Presence::optional}, {"input_schema", Presence::optional}};
constexpr Record kToolDefinition{"struct ToolDefinition", kToolDefinitionFields};
constexpr Field kToolChoiceFields[] = {
    {"type"}, {"name", Presence::optional}, {"disable_parallel_tool_use", Presence::defaulted}};
constexpr Record kToolChoice{"struct ToolChoice", kToolChoiceFields};
constexpr Field kThinkingRecordFields[] = {{"type"}, {"budget_tokens", Presence::optional}};
constexpr Record kThinking{"struct Thinking", kThinkingRecordFields};
constexpr Field kOutputConfigFields[] = {{"effort", Presence::optional}};
constexpr Record kOutputConfig{"struct OutputConfig", kOutputConfigFields};
constexpr Field kRequestFields[] = {
    {"model", Presence::optional},       {"messages", Presence::defaulted},
    {"system", Presence::optional},      {"tools", Presence::optional},
    {"tool_choice", Presence::optional}, {"stream", Presence::defaulted},
    {"thinking", Presence::optional},    {"output_config", Presence::optional}};
constexpr Record kRequest{"struct MessagesRequest", kRequestFields};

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
            return m.read_record(kBase64, [&](Reader& f, std::size_t i) {
              return f.read(i == 0 ? out.media_type : out.data);
            });
          case 1:
            out.kind = ImageSource::Kind::url;
            return m.read_record(kUrl, [&](Reader& f, std::size_t) { return f.read(out.url); });
          default:
            return m.read_record(kSourceOther, [](Reader&, std::size_t) -> Status { return {}; });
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
            return m.read_record(kTextBlock,
                                 [&](Reader& f, std::size_t) { return f.read(out.text); });
          case K::image:
            return m.read_record(kImageBlock,
                                 [&](Reader& f, std::size_t) { return f.read(out.source); });
          case K::tool_use:
            return m.read_record(kToolUseBlock, [&](Reader& f, std::size_t i) -> Status {
              if (i == 0) return f.read(out.id);
              if (i == 1) return f.read(out.name);
              return f.read(out.input);
            });
          case K::tool_result:
            return m.read_record(kToolResultBlock, [&](Reader& f, std::size_t i) -> Status {
              if (i == 0) return f.read(out.tool_use_id);
              if (i == 1) return f.read(out.content);
              return f.read(out.is_error);
            });
          case K::thinking:
            return m.read_record(kThinkingBlock,
                                 [&](Reader& f, std::size_t) { return f.read(out.signature); });
          case K::redacted_thinking:
            return m.read_record(kRedactedBlock, [](Reader&, std::size_t) -> Status { return {}; });
          default:
            return m.read_record(kOtherBlock, [](Reader&, std::size_t) -> Status { return {}; });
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
  return r.read_record(kMessage, [&](Reader& f, std::size_t i) -> Status {
    return i == 0 ? f.read(out.role) : f.read(out.content);
  });
}

Status read_json(Reader& r, SystemBlock& out) {
  return r.read_record(kSystemBlock, [&](Reader& f, std::size_t i) -> Status {
    return i == 0 ? f.read(out.type) : f.read(out.text);
  });
}

Status read_json(Reader& r, SystemPrompt& out) {
  return read_text_or_blocks(r, "SystemPrompt", out.text, out.blocks);
}

Status read_json(Reader& r, ToolDefinition& out) {
  return r.read_record(kToolDefinition, [&](Reader& f, std::size_t i) -> Status {
    if (i == 0) return f.read(out.name);
    if (i == 1) return f.read(out.description);
    return f.read(out.input_schema);
  });
}

Status read_json(Reader& r, ToolChoice& out) {
  return r.read_record(kToolChoice, [&](Reader& f, std::size_t i) -> Status {
    if (i == 0) return f.read(out.type);
    if (i == 1) return f.read(out.name);
    return f.read(out.disable_parallel_tool_use);
  });
}

Status read_json(Reader& r, Thinking& out) {
  return r.read_record(kThinking, [&](Reader& f, std::size_t i) -> Status {
    return i == 0 ? f.read(out.type) : f.read(out.budget_tokens);
  });
}

Status read_json(Reader& r, OutputConfig& out) {
  return r.read_record(kOutputConfig, [&](Reader& f, std::size_t) { return f.read(out.effort); });
}

Status read_json(Reader& r, MessagesRequest& out) {
  return r.read_record(kRequest, [&](Reader& f, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return f.read(out.model);
      case 1:
        return f.read(out.messages);
      case 2:
        return f.read(out.system);
      case 3:
        return f.read(out.tools);
      case 4:
        return f.read(out.tool_choice);
      case 5:
        return f.read(out.stream);
      case 6:
        return f.read(out.thinking);
      default:
        return f.read(out.output_config);
    }
  });
}

strict_json::Result<MessagesRequest> parse_messages_request(std::string_view body) {
  return strict_json::parse<MessagesRequest>(body, kBodyJsonOptions);
}

strict_json::Result<ToolResultContent> read_tool_result_content(const Json& value) {
  return strict_json::from_document<ToolResultContent>(value);
}

}  // namespace dorv::messages_api
