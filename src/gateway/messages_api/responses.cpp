/*
 * Converts request records to ordered JSON and reads input items back through a strict reader.
 * Writing runs top down: the request's to_json calls the overload for each item, tool, choice and
 * reasoning value, and an item's calls the one for its content parts or tool output. Reading
 * mirrors this for items and parts: a tag gives a variant number, the number picks a case, and a
 * record table names the members that case reads, while a tool output carries no tag. Name tables,
 * record tables and cases are tied by position, so their orders have to change together.
 */
#include "gateway/messages_api/responses.hpp"

#include <fmt/format.h>

#include <limits>

#include "strict_json/document.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;
using sj::Field;
using sj::Reader;
using sj::Record;
using sj::Status;

// Merges several lambdas into one callable by inheriting from each and lifting their call
// operators into one overload set, so std::visit picks the lambda by the alternative's type. A
// variant alternative that no lambda accepts is a compile error, which catches a forgotten to_json
// branch.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 deduces no aggregate's arguments by itself

// Position carries meaning: read_part_tag returns the index of the matching word and read_json for
// ContentPart switches on it. "output_text" gives 2, which lands in the default case, so a fourth
// word would be read as output text until it had a case of its own.
constexpr std::string_view kPartTypes[] = {"input_text", "input_image", "output_text"};
constexpr Field kTextField[] = {{"text"}};
constexpr Field kImageUrlField[] = {{"image_url"}};
constexpr Record kInputTextPart{"struct variant ContentPart::InputText", kTextField};
constexpr Record kInputImagePart{"struct variant ContentPart::InputImage", kImageUrlField};
constexpr Record kOutputTextPart{"struct variant ContentPart::OutputText", kTextField};

// The position becomes the variant number in read_json for InputItem: "function_call_output" is 2,
// and "compaction", being last, falls to the default case.
constexpr std::string_view kItemTypes[] = {"message", "function_call", "function_call_output",
                                           "reasoning", "compaction"};
// In these field tables a field's position is the number handed to the read_record callback.
// Swapping role and content here without swapping them in the callback would read each into the
// other's member.
constexpr Field kMessageItemFields[] = {{"role"}, {"content"}};
constexpr Field kFunctionCallFields[] = {{"call_id"}, {"name"}, {"arguments"}};
constexpr Field kFunctionCallOutputFields[] = {{"call_id"}, {"output"}};
constexpr Field kReasoningFields[] = {{"summary"}, {"encrypted_content"}};
constexpr Record kMessageItem{"struct variant InputItem::Message", kMessageItemFields};
constexpr Record kFunctionCallItem{"struct variant InputItem::FunctionCall", kFunctionCallFields};
constexpr Record kFunctionCallOutputItem{"struct variant InputItem::FunctionCallOutput",
                                         kFunctionCallOutputFields};
constexpr Record kReasoningItem{"struct variant InputItem::Reasoning", kReasoningFields};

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
  // Reads up to the 64-bit maximum, so an index such as 7 is still taken as a number and then
  // refused below with the message that states the valid range.
  std::uint64_t n = 0;
  if (auto s = r.read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "variant identifier");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Indexes 0 to 2 pass: 2 means output_text, 3 is refused. The bound follows the table's size,
  // but the range in the message is fixed text and has to be edited along with the table.
  if (n >= std::size(kPartTypes)) {
    return std::unexpected(
        r.invalid_value_error(fmt::format("integer `{}`", n), "variant index 0 <= i < 3"));
  }
  return static_cast<std::size_t>(n);
}

// Handles each member in a callback instead of a fixed record table, because members with unknown
// names must be kept. For {"encrypted_content":"x","id":"c1"} the first goes to its own field and
// extra becomes {"id":"c1"}. A second encrypted_content is refused as a duplicate.
Status read_compaction(Reader& m, CompactionItem& out) {
  bool seen = false;
  auto s = m.read_object(
      [&](Reader& v, std::string_view key) -> Status {
        if (key == "encrypted_content") {
          if (seen) return std::unexpected(v.duplicate_field(key));
          seen = true;
          return v.read(out.encrypted_content);
        }
        // Any other member is read whole, whatever its type, and stored under its own key, from
        // where to_json writes it back.
        Json value;
        if (auto st = v.read(value); !st) return st;
        sj::set_member(out.extra, key, std::move(value));
        return {};
      },
      "struct variant InputItem::Compaction");
  // A read error is returned first, since only an object read to its end can be said to lack the
  // member. An empty string counts as present: seen records the key, not the value.
  if (!s) return s;
  if (!seen) return std::unexpected(m.missing_field("encrypted_content"));
  return {};
}

}  // namespace

// nlohmann turns a braced list of pairs that start with a string into an object, so each branch
// yields an object with type ahead of its payload.
Json to_json(const ContentPart& part) {
  return std::visit(Overloaded{
                        [](const InputText& p) {
                          return Json{{"type", "input_text"}, {"text", p.text}};
                        },
                        [](const InputImage& p) {
                          return Json{{"type", "input_image"}, {"image_url", p.image_url}};
                        },
                        [](const OutputText& p) {
                          return Json{{"type", "output_text"}, {"text", p.text}};
                        },
                    },
                    part.value);
}

Json to_json(const FunctionCallOutput& output) {
  // Plain text becomes a bare JSON string, not an array with one part. The variant has just one
  // other alternative, so the std::get below finds the part list.
  if (const auto* text = std::get_if<std::string>(&output.value)) return Json(*text);
  Json parts = Json::array();
  for (const auto& p : std::get<std::vector<ContentPart>>(output.value))
    parts.push_back(to_json(p));
  return parts;
}

Json to_json(const InputItem& item) {
  return std::visit(Overloaded{
                        [](const MessageItem& m) {
                          // Built first and moved into place, which spares a second copy of the
                          // parts. A message without parts still writes an empty array.
                          Json content = Json::array();
                          for (const auto& p : m.content) content.push_back(to_json(p));
                          Json o = Json::object();
                          o["type"] = "message";
                          o["role"] = m.role;
                          o["content"] = std::move(content);
                          return o;
                        },
                        [](const FunctionCallItem& c) {
                          Json o = Json::object();
                          o["type"] = "function_call";
                          o["call_id"] = c.call_id;
                          o["name"] = c.name;
                          o["arguments"] = c.arguments;
                          return o;
                        },
                        [](const FunctionCallOutputItem& c) {
                          Json o = Json::object();
                          o["type"] = "function_call_output";
                          o["call_id"] = c.call_id;
                          o["output"] = to_json(c.output);
                          return o;
                        },
                        [](const ReasoningItem& r) {
                          Json o = Json::object();
                          o["type"] = "reasoning";
                          o["summary"] = Json(r.summary);
                          o["encrypted_content"] = r.encrypted_content;
                          return o;
                        },
                        [](const CompactionItem& c) {
                          Json o = Json::object();
                          o["type"] = "compaction";
                          o["encrypted_content"] = c.encrypted_content;
                          // With no other members extra is not an object and nothing is added.
                          // Otherwise its members follow type and encrypted_content in the order
                          // extra holds them.
                          if (c.extra.is_object()) {
                            for (const auto& [k, v] : c.extra.items()) o[k] = v;
                          }
                          return o;
                        },
                    },
                    item.value);
}

Json to_json(const ResponsesTool& tool) {
  Json o = Json::object();
  o["type"] = tool.type;
  o["name"] = tool.name;
  // Tests presence, not content: an empty description is still written, an unset one leaves the
  // key out.
  if (tool.description) o["description"] = *tool.description;
  o["parameters"] = tool.parameters;
  o["strict"] = tool.strict;
  return o;
}

Json to_json(const ResponsesToolChoice& choice) {
  if (const auto* mode = std::get_if<std::string>(&choice.value)) return Json(*mode);
  const auto& named = std::get<NamedToolChoice>(choice.value);
  Json o = Json::object();
  o["type"] = named.type;
  o["name"] = named.name;
  return o;
}

Json to_json(const Reasoning& reasoning) {
  Json o = Json::object();
  o["effort"] = reasoning.effort;
  return o;
}

Json to_json(const ResponsesRequest& request) {
  Json o = Json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // text sent.
  o["model"] = request.model;
  Json input = Json::array();
  for (const auto& item : request.input) input.push_back(to_json(item));
  o["input"] = std::move(input);
  o["stream"] = request.stream;
  o["store"] = request.store;
  o["include"] = Json(request.include);
  // From here on the members are optional, and each test asks whether a value is set, not what it
  // is: tools set to an empty list writes [], and parallel_tool_calls set to false writes false.
  if (request.instructions) o["instructions"] = *request.instructions;
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& t : *request.tools) tools.push_back(to_json(t));
    o["tools"] = std::move(tools);
  }
  if (request.tool_choice) o["tool_choice"] = to_json(*request.tool_choice);
  if (request.parallel_tool_calls) o["parallel_tool_calls"] = *request.parallel_tool_calls;
  if (request.reasoning) o["reasoning"] = to_json(*request.reasoning);
  if (request.prompt_cache_key) o["prompt_cache_key"] = *request.prompt_cache_key;
  if (request.service_tier) o["service_tier"] = *request.service_tier;
  return o;
}

// The tag may be a word or an index, as read_part_tag allows; the callback then fills a local part
// of the chosen kind. That part is moved into out before the status is returned, so after an error
// out may hold a half-read value and the status has to be checked first.
Status read_json(Reader& r, ContentPart& out) {
  return r.read_tagged_with(
      "type", "internally tagged enum ContentPart", [](Reader& tag) { return read_part_tag(tag); },
      [&](Reader& m, std::size_t variant) -> Status {
        switch (variant) {
          case 0: {
            InputText p;
            auto s = m.read_record(kInputTextPart,
                                   [&](Reader& f, std::size_t) { return f.read(p.text); });
            out.value = std::move(p);
            return s;
          }
          case 1: {
            InputImage p;
            auto s = m.read_record(kInputImagePart,
                                   [&](Reader& f, std::size_t) { return f.read(p.image_url); });
            out.value = std::move(p);
            return s;
          }
          default: {
            OutputText p;
            auto s = m.read_record(kOutputTextPart,
                                   [&](Reader& f, std::size_t) { return f.read(p.text); });
            out.value = std::move(p);
            return s;
          }
        }
      });
}

// Form 0 takes a string and nothing else; the other form reads a list of content parts. Each reads
// into a local and assigns out only on success, so a form that fails leaves out as it was.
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

// The callback gets the word's position in kItemTypes and reads the matching item. As with content
// parts, the item is stored even when its record fails to read, so out means something only with a
// good status.
Status read_json(Reader& r, InputItem& out) {
  return r.read_tagged(
      "type", kItemTypes, "internally tagged enum InputItem",
      [&](Reader& m, std::size_t variant) -> Status {
        switch (variant) {
          case 0: {
            MessageItem item;
            auto s = m.read_record(kMessageItem, [&](Reader& f, std::size_t i) -> Status {
              // i is the position in kMessageItemFields: 0 is role, 1 is content, whose elements
              // go through the ContentPart reader.
              return i == 0 ? f.read(item.role) : f.read(item.content);
            });
            out.value = std::move(item);
            return s;
          }
          case 1: {
            FunctionCallItem item;
            auto s = m.read_record(kFunctionCallItem, [&](Reader& f, std::size_t i) -> Status {
              if (i == 0) return f.read(item.call_id);
              if (i == 1) return f.read(item.name);
              return f.read(item.arguments);
            });
            out.value = std::move(item);
            return s;
          }
          case 2: {
            FunctionCallOutputItem item;
            auto s =
                m.read_record(kFunctionCallOutputItem, [&](Reader& f, std::size_t i) -> Status {
                  return i == 0 ? f.read(item.call_id) : f.read(item.output);
                });
            out.value = std::move(item);
            return s;
          }
          case 3: {
            ReasoningItem item;
            auto s = m.read_record(kReasoningItem, [&](Reader& f, std::size_t i) -> Status {
              return i == 0 ? f.read(item.summary) : f.read(item.encrypted_content);
            });
            out.value = std::move(item);
            return s;
          }
          // Variant 4, the compaction item, is read by read_compaction, as a fixed field table
          // would have no place for its extra members.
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
