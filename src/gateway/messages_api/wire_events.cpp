#include "gateway/messages_api/wire_events.hpp"

#include <fmt/format.h>

#include <limits>

#include "strict_json/document.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;
using sj::Reader;
using sj::Status;

constexpr std::string_view kCodexTypes[] = {"thread.started"};
constexpr sj::Field kThreadFields[] = {{"thread_id"}};
constexpr sj::Record kThreadStarted{"struct variant CodexWireEvent::ThreadStarted", kThreadFields};

constexpr std::string_view kClaudeTypes[] = {"system"};
constexpr std::string_view kClaudeSubtypes[] = {"init"};
constexpr sj::Field kSessionFields[] = {{"session_id"}};
constexpr sj::Record kClaudeInit{"struct variant ClaudeSystemEvent::Init", kSessionFields};

constexpr std::string_view kAntigravityEvents[] = {"init", "result"};
constexpr sj::Field kConversationFields[] = {{"conversation_id"}};
constexpr sj::Field kResultFields[] = {{"result"}};
constexpr sj::Record kAntigravityInit{"struct variant AntigravityWireEvent::Init",
                                      kConversationFields};
constexpr sj::Record kAntigravityResult{"struct variant AntigravityWireEvent::Result",
                                        kResultFields};

// The subtype's tag: its one word, or its number 0.
sj::Result<std::size_t> read_subtype(Reader& r) {
  if (r.peek() == sj::Kind::string) {
    std::string word;
    if (auto s = r.read(word); !s) return std::unexpected(std::move(s.error()));
    if (word == kClaudeSubtypes[0]) return 0;
    return std::unexpected(r.unknown_variant(word, kClaudeSubtypes));
  }
  if (r.peek() != sj::Kind::number) {
    return std::unexpected(r.invalid_type_error("variant identifier"));
  }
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
  return r.read_tagged(
      "type", kCodexTypes, "internally tagged enum CodexWireEvent", [&](Reader& m, std::size_t) {
        return m.read_record(kThreadStarted,
                             [&](Reader& f, std::size_t) { return f.read(out.thread_id); });
      });
}

Status read_json(Reader& r, ClaudeSystemEvent& out) {
  return r.read_tagged_with(
      "subtype", "internally tagged enum ClaudeSystemEvent",
      [](Reader& tag) { return read_subtype(tag); },
      [&](Reader& m, std::size_t) {
        return m.read_record(kClaudeInit,
                             [&](Reader& f, std::size_t) { return f.read(out.session_id); });
      });
}

Status read_json(Reader& r, ClaudeWireEvent& out) {
  return r.read_tagged(
      "type", kClaudeTypes, "internally tagged enum ClaudeWireEvent",
      [&](Reader& m, std::size_t) -> Status {
        // The system event is read from named members only.
        if (m.peek() != sj::Kind::object) {
          return std::unexpected(m.invalid_type_error("struct variant ClaudeWireEvent::System"));
        }
        return m.read(out.system);
      });
}

Status read_json(Reader& r, AntigravityWireEvent& out) {
  return r.read_tagged("event", kAntigravityEvents, "internally tagged enum AntigravityWireEvent",
                       [&](Reader& m, std::size_t variant) -> Status {
                         if (variant == 0) {
                           out.kind = AntigravityWireEvent::Kind::init;
                           return m.read_record(kAntigravityInit, [&](Reader& f, std::size_t) {
                             return f.read(out.conversation_id);
                           });
                         }
                         out.kind = AntigravityWireEvent::Kind::result;
                         return m.read_record(kAntigravityResult, [&](Reader& f, std::size_t) {
                           return f.read(out.result);
                         });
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
