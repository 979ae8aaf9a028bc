// The Responses records: each names its keys once, in the field list that its reader and its
// document writer both walk.
#include "gateway/messages_api/responses.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;
using sj::Reader;
using sj::Status;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A member's document value: scalars and untyped values as they are, sequences element by
// element, records through their own writer.
Json document_of(const std::string& v) {
  return Json(v);
}
Json document_of(bool v) {
  return Json(v);
}
Json document_of(const Json& v) {
  return v;
}
Json document_of(const sj::OptionalJson& v) {
  return v ? *v : Json(nullptr);
}
template <class T>
requires requires(const T& v) {
  to_json(v);
}
Json document_of(const T& v) {
  return to_json(v);
}
template <class T>
Json document_of(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(document_of(e));
  return out;
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Walks a field list into the members of a document object, in the list's order; an absent
// member marked omitted is left out, any other absent one is null.
struct ToDocument {
  Json& o;
  template <class M>
  void operator()(std::string_view name, const M& m, sj::FieldOptions options = {}) {
    if constexpr (is_optional_v<M> || std::is_same_v<M, sj::OptionalJson>) {
      if (!m) {
        if (!options.omit_absent) o[name] = nullptr;
        return;
      }
      o[name] = document_of(*m);
    } else {
      o[name] = document_of(m);
    }
  }
};

// Lists a field list's keys, written or left out, in order.
struct KeyNames {
  std::vector<std::string_view> out;
  template <class M>
  void operator()(std::string_view name, const M&, sj::FieldOptions = {}) {
    out.push_back(name);
  }
};

// A tagged object: the tag first, then the variant's members.
template <class List, class T>
Json tagged_document(std::string_view tag, List fields, const T& value) {
  Json o = Json::object();
  o["type"] = tag;
  ToDocument v{o};
  fields(v, value);
  return o;
}

template <class List, class T>
Json document(List fields, const T& value) {
  Json o = Json::object();
  ToDocument v{o};
  fields(v, value);
  return o;
}

constexpr std::string_view kPartTypes[] = {"input_text", "input_image", "output_text"};
constexpr auto text_part_fields = [](auto& v, auto& o) { v("text", o.text); };
constexpr auto image_part_fields = [](auto& v, auto& o) { v("image_url", o.image_url); };
constexpr sj::Fields kInputTextPart{"struct variant ContentPart::InputText", text_part_fields};
constexpr sj::Fields kInputImagePart{"struct variant ContentPart::InputImage", image_part_fields};
constexpr sj::Fields kOutputTextPart{"struct variant ContentPart::OutputText", text_part_fields};

constexpr std::string_view kItemTypes[] = {"message", "function_call", "function_call_output",
                                           "reasoning", "compaction"};
constexpr auto message_item_fields = [](auto& v, auto& o) {
  v("role", o.role);
  v("content", o.content);
};
constexpr auto function_call_fields = [](auto& v, auto& o) {
  v("call_id", o.call_id);
  v("name", o.name);
  v("arguments", o.arguments);
};
constexpr auto function_call_output_fields = [](auto& v, auto& o) {
  v("call_id", o.call_id);
  v("output", o.output);
};
constexpr auto reasoning_fields = [](auto& v, auto& o) {
  v("summary", o.summary);
  v("encrypted_content", o.encrypted_content);
};
// A compaction item keeps every other member beside its blob, so its reader is its own.
constexpr std::string_view kBlobKey = "encrypted_content";
constexpr auto compaction_fields = [](auto& v, auto& o) { v(kBlobKey, o.encrypted_content); };
constexpr sj::Fields kMessageItem{"struct variant InputItem::Message", message_item_fields};
constexpr sj::Fields kFunctionCallItem{"struct variant InputItem::FunctionCall",
                                       function_call_fields};
constexpr sj::Fields kFunctionCallOutputItem{"struct variant InputItem::FunctionCallOutput",
                                             function_call_output_fields};
constexpr sj::Fields kReasoningItem{"struct variant InputItem::Reasoning", reasoning_fields};

// The written-only records.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}
constexpr auto tool_fields = [](auto& v, auto& o) {
  v("type", o.type);
  v("name", o.name);
  v("description", o.description, sj::optional_omitted);
  v("parameters", o.parameters ? *o.parameters : empty_object());
  v("strict", o.strict);
};
constexpr auto named_choice_fields = [](auto& v, auto& o) {
  v("type", o.type);
  v("name", o.name);
};
constexpr auto reasoning_effort_fields = [](auto& v, auto& o) { v("effort", o.effort); };
constexpr auto request_fields = [](auto& v, auto& o) {
  v("model", o.model);
  v("input", o.input);
  v("stream", o.stream);
  v("store", o.store);
  v("include", o.include);
  v("instructions", o.instructions, sj::optional_omitted);
  v("tools", o.tools, sj::optional_omitted);
  v("tool_choice", o.tool_choice, sj::optional_omitted);
  v("parallel_tool_calls", o.parallel_tool_calls, sj::optional_omitted);
  v("reasoning", o.reasoning, sj::optional_omitted);
  v("prompt_cache_key", o.prompt_cache_key, sj::optional_omitted);
  v("service_tier", o.service_tier, sj::optional_omitted);
};

// A content part's tag: one of the three words, or their number.
sj::Result<std::size_t> read_part_tag(Reader& r) {
  if (r.peek() == sj::Kind::string) {
    std::string word;
    if (auto s = r.read(word); !s) return std::unexpected(std::move(s.error()));
    for (std::size_t i = 0; i < std::size(kPartTypes); ++i) {
      if (kPartTypes[i] == word) return i;
    }
    return std::unexpected(r.unknown_variant(word, kPartTypes));
  }
  if (r.peek() != sj::Kind::number)
    return std::unexpected(r.invalid_type_error("variant identifier"));
  std::uint64_t n = 0;
  if (auto s = r.read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "variant identifier");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (n >= std::size(kPartTypes)) {
    return std::unexpected(
        r.invalid_value_error(fmt::format("integer `{}`", n), "variant index 0 <= i < 3"));
  }
  return static_cast<std::size_t>(n);
}

Status read_compaction(Reader& m, CompactionItem& out) {
  bool seen = false;
  auto s = m.read_object(
      [&](Reader& v, std::string_view key) -> Status {
        if (key == kBlobKey) {
          if (seen) return std::unexpected(v.duplicate_field(key));
          seen = true;
          return v.read(out.encrypted_content);
        }
        Json value;
        if (auto st = v.read(value); !st) return st;
        if (!out.extra) out.extra = Json::object();
        sj::set_member(*out.extra, key, std::move(value));
        return {};
      },
      "struct variant InputItem::Compaction");
  if (!s) return s;
  if (!seen) return std::unexpected(m.missing_field(kBlobKey));
  return {};
}

// Reads one variant's record and makes it the value.
template <class Record, class Out, class List>
Status read_variant_record(Reader& m, const sj::Fields<List>& fields, Out& out) {
  Record record;
  auto s = fields.read(m, record);
  out.value = std::move(record);
  return s;
}

}  // namespace

// The tag words are in the order of the variants' alternatives.
static_assert(std::size(kPartTypes) == std::variant_size_v<decltype(ContentPart::value)>);
static_assert(std::size(kItemTypes) == std::variant_size_v<decltype(InputItem::value)>);

Json to_json(const ContentPart& part) {
  const std::string_view tag = kPartTypes[part.value.index()];
  return std::visit(
      Overloaded{
          [&](const InputText& p) { return tagged_document(tag, text_part_fields, p); },
          [&](const InputImage& p) { return tagged_document(tag, image_part_fields, p); },
          [&](const OutputText& p) { return tagged_document(tag, text_part_fields, p); },
      },
      part.value);
}

Json to_json(const FunctionCallOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output.value)) return Json(*text);
  return document_of(std::get<std::vector<ContentPart>>(output.value));
}

std::string_view input_item_type(const InputItem& item) {
  return kItemTypes[item.value.index()];
}

Json to_json(const InputItem& item) {
  const std::string_view tag = input_item_type(item);
  return std::visit(
      Overloaded{
          [&](const MessageItem& m) { return tagged_document(tag, message_item_fields, m); },
          [&](const FunctionCallItem& c) { return tagged_document(tag, function_call_fields, c); },
          [&](const FunctionCallOutputItem& c) {
            return tagged_document(tag, function_call_output_fields, c);
          },
          [&](const ReasoningItem& r) { return tagged_document(tag, reasoning_fields, r); },
          [&](const CompactionItem& c) {
            Json o = tagged_document(tag, compaction_fields, c);
            if (c.extra && c.extra->is_object()) {
              for (const auto& [k, v] : c.extra->items()) o[k] = v;
            }
            return o;
          },
      },
      item.value);
}

Json to_json(const ResponsesTool& tool) {
  return document(tool_fields, tool);
}

Json to_json(const ResponsesToolChoice& choice) {
  if (const auto* mode = std::get_if<std::string>(&choice.value)) return Json(*mode);
  return document(named_choice_fields, std::get<NamedToolChoice>(choice.value));
}

Json to_json(const Reasoning& reasoning) {
  return document(reasoning_effort_fields, reasoning);
}

Json to_json(const ResponsesRequest& request) {
  return document(request_fields, request);
}

std::span<const std::string_view> responses_request_keys() {
  static const std::vector<std::string_view> keys = [] {
    KeyNames names;
    const ResponsesRequest probe;
    request_fields(names, probe);
    return std::move(names.out);
  }();
  return keys;
}

Status read_json(Reader& r, ContentPart& out) {
  return r.read_tagged_with(
      "type", "internally tagged enum ContentPart", [](Reader& tag) { return read_part_tag(tag); },
      [&](Reader& m, std::size_t variant) -> Status {
        switch (variant) {
          case 0:
            return read_variant_record<InputText>(m, kInputTextPart, out);
          case 1:
            return read_variant_record<InputImage>(m, kInputImagePart, out);
          default:
            return read_variant_record<OutputText>(m, kOutputTextPart, out);
        }
      });
}

Status read_json(Reader& r, FunctionCallOutput& out) {
  return r.read_untagged("FunctionCallOutput", 2, [&](Reader& v, std::size_t form) -> Status {
    if (form == 0) {
      if (v.peek() != sj::Kind::string) return std::unexpected(v.invalid_type_error("a string"));
      std::string text;
      if (auto s = v.read(text); !s) return s;
      out.value = std::move(text);
      return {};
    }
    std::vector<ContentPart> parts;
    if (auto s = v.read(parts); !s) return s;
    out.value = std::move(parts);
    return {};
  });
}

Status read_json(Reader& r, InputItem& out) {
  return r.read_tagged(
      "type", kItemTypes, "internally tagged enum InputItem",
      [&](Reader& m, std::size_t variant) -> Status {
        switch (variant) {
          case 0:
            return read_variant_record<MessageItem>(m, kMessageItem, out);
          case 1:
            return read_variant_record<FunctionCallItem>(m, kFunctionCallItem, out);
          case 2:
            return read_variant_record<FunctionCallOutputItem>(m, kFunctionCallOutputItem, out);
          case 3:
            return read_variant_record<ReasoningItem>(m, kReasoningItem, out);
          default: {
            CompactionItem item;
            auto s = read_compaction(m, item);
            out.value = std::move(item);
            return s;
          }
        }
      });
}

}  // namespace dorv::messages_api
