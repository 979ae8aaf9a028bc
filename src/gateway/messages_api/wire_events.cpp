/*
 * Recognises the conversation-naming events of three agent CLIs in JSON values that are already
 * parsed. Each read function hands the value to from_document, which uses the read_json overload
 * for the event type; that overload checks the tag and then reads the remaining members through a
 * field description. A Claude event passes two tags in turn, first type and then subtype. A tag
 * outside the tables gives an error result, not an empty event.
 */
#include "gateway/messages_api/wire_events.hpp"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;
using sj::Reader;
using sj::Status;

constexpr std::string_view kCodexTypes[] = {"thread.started"};
constexpr auto thread_fields = [](auto& v, auto& o) { v("thread_id", o.thread_id); };
constexpr sj::Fields kThreadStarted{"struct variant CodexWireEvent::ThreadStarted", thread_fields};

constexpr std::string_view kClaudeTypes[] = {"system"};
constexpr std::string_view kClaudeSubtypes[] = {"init"};
constexpr auto session_fields = [](auto& v, auto& o) { v("session_id", o.session_id); };
constexpr sj::Fields kClaudeInit{"struct variant ClaudeSystemEvent::Init", session_fields};

constexpr std::string_view kAntigravityEvents[] = {"init", "result"};
constexpr auto conversation_fields = [](auto& v, auto& o) {
  v("conversation_id", o.conversation_id);
};
constexpr auto result_fields = [](auto& v, auto& o) { v("result", o.result); };
constexpr sj::Fields kAntigravityInit{"struct variant AntigravityWireEvent::Init",
                                      conversation_fields};
constexpr sj::Fields kAntigravityResult{"struct variant AntigravityWireEvent::Result",
                                        result_fields};

// The subtype's tag: its one word, or its number 0.
sj::Result<std::size_t> read_subtype(Reader& r) {
  // Kept separate from the plain word lookup because the subtype may also be a number: "init" and
  // 0 both give variant 0, while "other", 1 or true each give an error.
  if (r.peek() == sj::Kind::string) {
    std::string word;
    if (auto s = r.read(word); !s) return std::unexpected(std::move(s.error()));
    if (word == kClaudeSubtypes[0]) return 0;
    return std::unexpected(r.unknown_variant(word, kClaudeSubtypes));
  }
  if (r.peek() != sj::Kind::number) {
    return std::unexpected(r.invalid_type_error("variant identifier"));
  }
  // Read with the full 64-bit range, so a wrong index such as 5 is refused by the check below,
  // whose message names the valid range.
  std::uint64_t n = 0;
  if (auto s = r.read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "variant identifier");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (n != 0) {
    return std::unexpected(
        r.invalid_value_error(fmt::format("integer `{}`", n), "variant index 0 <= i < 1"));
  }
  return 0;
}

}  // namespace

Status read_json(Reader& r, CodexWireEvent& out) {
  // The table has one word, so the variant number can only be 0 and is ignored.
  return r.read_tagged("type", kCodexTypes, "internally tagged enum CodexWireEvent",
                       [&](Reader& m, std::size_t) { return kThreadStarted.read(m, out); });
}

Status read_json(Reader& r, ClaudeSystemEvent& out) {
  return r.read_tagged_with(
      "subtype", "internally tagged enum ClaudeSystemEvent",
      [](Reader& tag) { return read_subtype(tag); },
      [&](Reader& m, std::size_t) { return kClaudeInit.read(m, out); });
}

Status read_json(Reader& r, ClaudeWireEvent& out) {
  return r.read_tagged(
      "type", kClaudeTypes, "internally tagged enum ClaudeWireEvent",
      [&](Reader& m, std::size_t) -> Status {
        // The system event is read from named members only.
        if (m.peek() != sj::Kind::object) {
          return std::unexpected(m.invalid_type_error("struct variant ClaudeWireEvent::System"));
        }
        // Starts the second stage: the same object, without a new nesting level, is read as a
        // ClaudeSystemEvent, where subtype is checked and session_id taken.
        return m.read(out.system);
      });
}

Status read_json(Reader& r, AntigravityWireEvent& out) {
  return r.read_tagged("event", kAntigravityEvents, "internally tagged enum AntigravityWireEvent",
                       [&](Reader& m, std::size_t variant) -> Status {
                         // Position in kAntigravityEvents: 0 is init, 1 is result. kind is set
                         // before the members are read and tells the caller which of
                         // conversation_id and result was filled; the other keeps its default.
                         if (variant == 0) {
                           out.kind = AntigravityWireEvent::Kind::init;
                           return kAntigravityInit.read(m, out);
                         }
                         out.kind = AntigravityWireEvent::Kind::result;
                         return kAntigravityResult.read(m, out);
                       });
}

sj::Result<CodexWireEvent> read_codex_wire_event(const nlohmann::ordered_json& value) {
  return sj::from_document<CodexWireEvent>(value);
}
sj::Result<ClaudeWireEvent> read_claude_wire_event(const nlohmann::ordered_json& value) {
  return sj::from_document<ClaudeWireEvent>(value);
}
sj::Result<AntigravityWireEvent> read_antigravity_wire_event(const nlohmann::ordered_json& value) {
  return sj::from_document<AntigravityWireEvent>(value);
}

}  // namespace dorv::messages_api
