#include "gateway/codex_translate/translate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "common/ascii.hpp"
#include "common/base64.hpp"

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "strict_json/document.hpp"
#include "tools/tool_result_cap.hpp"

namespace dorv::codex_translate {
namespace {

namespace ma = messages_api;
using Block = ma::ContentBlock;

constexpr std::size_t kMaxToolIdBytes = 64;
constexpr std::size_t kToolIdPrefixBytes = 47;

constexpr std::string_view kShellTools[] = {"Bash",  "bash",         "Shell",
                                            "shell", "exec_command", "shell_command"};

ma::ContentPart text_part(bool assistant, std::string text) {
  if (assistant) return ma::ContentPart{ma::OutputText{std::move(text)}};
  return ma::ContentPart{ma::InputText{std::move(text)}};
}

std::optional<std::string> image_url(const ma::ImageSource& source) {
  switch (source.kind) {
    case ma::ImageSource::Kind::base64:
      return fmt::format("data:{};base64,{}", source.media_type, source.data);
    case ma::ImageSource::Kind::url:
      return source.url;
    default:
      return std::nullopt;
  }
}

// A tool call's arguments as the JSON object text the backend wants.
std::string call_arguments(const strict_json::OptionalJson& given) {
  if (!given || given->is_null()) return "{}";
  const Json& input = *given;
  if (input.is_string()) {
    const auto& text = input.get_ref<const std::string&>();
    auto doc = strict_json::parse_document(text);
    if (doc && doc->is_object()) return text;
  }
  return strict_json::to_text(input);
}

common::Result<std::string> capped(std::string text, bool shell, const SpillSettings& spill) {
  if (!shell || spill.tool_result_cap == 0 || text.size() <= spill.tool_result_cap) return text;
  auto out = spill.spill_dir.empty()
                 ? tool_result_cap::spill(text, spill.tool_result_cap)
                 : tool_result_cap::spill_into(text, spill.tool_result_cap, spill.spill_dir);
  if (!out) return common::fail("could not spill shell tool output: " + out.error().message());
  return std::move(*out);
}

common::Result<ma::FunctionCallOutput> tool_output(const Block& block, bool shell,
                                                   const SpillSettings& spill) {
  const std::string prefix = block.is_error ? "ERROR: " : "";
  if (!block.content) return ma::FunctionCallOutput{prefix};
  if (block.content->text) {
    return ma::FunctionCallOutput{DORV_TRY(capped(prefix + *block.content->text, shell, spill))};
  }
  std::vector<ma::ContentPart> parts;
  for (const auto& inner : block.content->blocks) {
    if (inner.kind == Block::Kind::text) {
      parts.push_back(
          ma::ContentPart{ma::InputText{DORV_TRY(capped(prefix + inner.text, shell, spill))}});
    } else if (inner.kind == Block::Kind::image) {
      if (auto url = image_url(inner.source))
        parts.push_back(ma::ContentPart{ma::InputImage{*url}});
    }
  }
  if (parts.empty()) return ma::FunctionCallOutput{std::string()};
  return ma::FunctionCallOutput{std::move(parts)};
}

}  // namespace

std::string clamp_tool_id(std::string_view id) {
  if (id.size() <= kMaxToolIdBytes) return std::string(id);
  const std::size_t keep = common::utf8::boundary_before(id, kToolIdPrefixBytes);
  const auto digest = common::sha256::digest(id);
  return fmt::format("{}_{}", id.substr(0, keep), common::sha256::to_hex(digest).substr(0, 16));
}

std::string client_call_id(std::string_view id) {
  if (id.empty()) return "call";
  std::string clean(id);
  bool replaced = false;
  for (char& c : clean) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
    replaced = replaced || !ok;
  }
  if (!replaced) return clamp_tool_id(clean);
  // Two ids that differ only in replaced bytes stay apart: the digest is of the id as it came.
  clean.resize(std::min(clean.size(), kToolIdPrefixBytes));
  return clean + "_" + common::sha256::to_hex(common::sha256::digest(id)).substr(0, 16);
}

bool is_encrypted_reasoning(std::string_view s) {
  if (s.size() <= 4 || !s.starts_with("gAAAA") || common::ascii::is_space(s.back())) return false;
  for (auto alphabet : {common::base64::Alphabet::url, common::base64::Alphabet::standard}) {
    auto n = common::base64::decoded_size(
        s, {alphabet, common::base64::PadRule::optional, common::base64::Tail::loose});
    // "gA" decodes to a first byte of 0x80; Fernet tokens are 57 + 16k bytes long.
    if (n && *n > 72 && *n % 16 == 9) return true;
  }
  return false;
}

ShellCallIds collect_shell_call_ids(const std::vector<ma::Message>& messages) {
  ShellCallIds ids;
  for (const auto& m : messages) {
    if (m.content.text) continue;
    for (const auto& b : m.content.blocks) {
      if (b.kind != Block::Kind::tool_use) continue;
      for (auto name : kShellTools) {
        if (b.name == name) {
          ids.insert(b.id);
          break;
        }
      }
    }
  }
  return ids;
}

SpillSettings current_spill_settings() {
  return SpillSettings{tool_result_cap::max_bytes(), {}};
}

common::Result<void> translate_message(const ma::Message& message,
                                       std::vector<ma::InputItem>& items,
                                       const ShellCallIds& shell_ids, const SpillSettings& spill) {
  const bool assistant = message.role == "assistant";
  const bool reminder = !assistant && message.role != "user";
  const std::string role = assistant ? "assistant" : "user";
  auto said = [&](const std::string& text) {
    return reminder ? "<system-reminder>" + text + "</system-reminder>" : text;
  };
  if (message.content.text) {
    items.push_back(
        ma::InputItem{ma::MessageItem{role, {text_part(assistant, said(*message.content.text))}}});
    return {};
  }
  std::vector<ma::ContentPart> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    items.push_back(ma::InputItem{ma::MessageItem{role, std::move(pending)}});
    pending.clear();
  };
  for (const auto& b : message.content.blocks) {
    switch (b.kind) {
      case Block::Kind::text:
        pending.push_back(text_part(assistant, said(b.text)));
        break;
      case Block::Kind::image:
        if (auto url = image_url(b.source))
          pending.push_back(ma::ContentPart{ma::InputImage{*url}});
        break;
      case Block::Kind::tool_use:
        flush();
        items.push_back(ma::InputItem{ma::FunctionCallItem{
            clamp_tool_id(b.id), clamp_tool_id(b.name), call_arguments(b.input)}});
        break;
      case Block::Kind::tool_result: {
        flush();
        auto output = DORV_TRY(tool_output(b, shell_ids.contains(b.tool_use_id), spill));
        items.push_back(ma::InputItem{
            ma::FunctionCallOutputItem{clamp_tool_id(b.tool_use_id), std::move(output)}});
        break;
      }
      case Block::Kind::thinking:
        if (b.signature && is_encrypted_reasoning(*b.signature)) {
          flush();
          items.push_back(ma::InputItem{ma::ReasoningItem{{}, *b.signature}});
        }
        break;
      default:
        break;
    }
  }
  flush();
  return {};
}

common::Result<std::vector<Json>> collect_translated_values(
    const std::vector<ma::InputItem>& items) {
  std::vector<Json> values;
  values.reserve(items.size());
  for (const auto& item : items) values.push_back(ma::to_json(item));
  return values;
}

std::size_t new_turn_start(const std::vector<ma::Message>& messages) {
  const std::size_t last = messages.size() - 1;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "assistant") return i < last ? i + 1 : last;
  }
  return last;
}

common::Result<std::vector<Json>> translate_new_turn(std::string_view body,
                                                     const SpillSettings& spill) {
  auto request = ma::parse_messages_request(body);
  if (!request) return common::fail("could not decode request: " + request.error().message());
  if (request->messages.empty()) return common::fail("messages must not be empty");
  const auto shell_ids = collect_shell_call_ids(request->messages);
  std::vector<ma::InputItem> items;
  for (std::size_t i = new_turn_start(request->messages); i < request->messages.size(); ++i) {
    DORV_TRY(translate_message(request->messages[i], items, shell_ids, spill));
  }
  return collect_translated_values(items);
}

namespace {

bool skipped(const TurnContinuation& c, std::uint64_t position) {
  return std::binary_search(c.skip.begin(), c.skip.end(), position);
}

}  // namespace

void drop_skipped_assistant_messages(Json& messages, const TurnContinuation& continuation) {
  if (!messages.is_array()) return;
  Json kept = Json::array();
  std::uint64_t position = 0;
  for (auto& m : messages) {
    const bool assistant = m.is_object() && m.contains("role") && m["role"].is_string() &&
                           m["role"].get_ref<const std::string&>() == "assistant";
    if (!(assistant && skipped(continuation, position))) kept.push_back(std::move(m));
    ++position;
  }
  messages = std::move(kept);
}

common::Result<PreparedTurn> prepare_turn_input(std::string_view body,
                                                const TurnContinuation* continuation,
                                                bool resume_known, std::uint64_t resume_position,
                                                const SpillSettings& spill) {
  auto request = ma::parse_messages_request(body);
  if (!request) return common::fail("could not decode request: " + request.error().message());
  const auto& messages = request->messages;
  if (messages.empty()) return common::fail("messages must not be empty");
  const std::uint64_t count = messages.size();
  const std::uint64_t turn_start = new_turn_start(messages);
  const bool counts =
      continuation && !continuation->skip.empty() && continuation->skip.back() <= count;
  std::optional<TurnContinuation> cursor;
  if (resume_known && resume_position < count) {
    cursor = counts ? *continuation : TurnContinuation{{}, resume_position};
  } else if (counts) {
    cursor = *continuation;
  }
  if (!cursor) {
    PreparedTurn plain;
    plain.body = std::string(body);
    plain.input = DORV_TRY(translate_new_turn(body, spill));
    plain.start_index = turn_start;
    plain.message_count = count;
    return plain;
  }
  const auto shell_ids = collect_shell_call_ids(messages);
  std::vector<ma::InputItem> items;
  PreparedTurn out;
  for (std::uint64_t i = cursor->start; i < count; ++i) {
    if (messages[i].role == "assistant" && skipped(*cursor, i)) continue;
    const auto before = items.size();
    DORV_TRY(translate_message(messages[i], items, shell_ids, spill));
    if (i >= turn_start) continue;
    for (auto k = before; k < items.size(); ++k) {
      if (std::holds_alternative<ma::FunctionCallOutputItem>(items[k].value)) ++out.earlier_outputs;
    }
  }
  auto doc = strict_json::parse_document(body);
  if (!doc) return common::fail(doc.error().message());
  auto m = doc->find("messages");
  if (m == doc->end() || !m->is_array()) return common::fail("messages must be an array");
  drop_skipped_assistant_messages(*m, *cursor);
  out.body = strict_json::to_text(*doc);
  out.input = DORV_TRY(collect_translated_values(items));
  out.start_index = cursor->start;
  out.message_count = count;
  return out;
}

}  // namespace dorv::codex_translate
