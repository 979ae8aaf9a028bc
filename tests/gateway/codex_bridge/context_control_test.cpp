// The control routes' bodies: which event each route accepts and whose conversation it names.
#include "gateway/codex_bridge/context_control.hpp"

#include <gtest/gtest.h>

namespace dorv::codex_bridge {
namespace {

using E = ContextEvent;

// Each row hands one body to read_context_control together with the event its route stands for and
// the identity taken from the request head. A row with an identity must be accepted under exactly
// that conversation, and a row without one must be refused with 400.
TEST(ContextControl, AcceptedEventsAndIdentities) {
  const ConversationIdentity head{"bridge-i-main", "bridge-i-"};
  // The expected ids come from session_conversation_id itself, so the rows check which id field is
  // used and not how the id is spelled.
  const auto from_session = session_conversation_id(std::string("s1"), std::nullopt);
  const auto from_agent = session_conversation_id(std::nullopt, std::string("a1"));
  struct Case {
    std::string body;
    E event;
    std::optional<ConversationIdentity> identity;  // none: refused with 400
  };
  // An empty body counts as the route's own event for the head's conversation. A body that is
  // present must name the matching hook with its source or trigger, and "Auto" fails because case
  // counts. A session_id of the wrong type, here 5, does not refuse the body: the head's identity
  // is used instead.
  const Case cases[] = {
      {"", E::clear, head},
      {R"({"hook_event_name":"SessionStart","source":"clear"})", E::clear, head},
      {R"({"hook_event_name":"SessionStart","source":"clear"})", E::compact_finished, std::nullopt},
      {R"({"hook_event_name":"SessionStart","source":"compact","session_id":"s1"})",
       E::compact_finished, from_session},
      {R"({"hook_event_name":"PreCompact","trigger":"manual","agent_id":"a1"})", E::compact,
       from_agent},
      {R"({"hook_event_name":"PreCompact","trigger":"auto","session_id":5})", E::compact, head},
      {R"({"hook_event_name":"PreCompact","trigger":"Auto"})", E::compact, std::nullopt},
      {R"({"hook_event_name":"PreCompact"})", E::compact, std::nullopt},
      {R"({"hook_event_name":"SessionStart","source":null})", E::clear, std::nullopt},
      {R"([{"hook_event_name":"SessionStart","source":"clear"}])", E::clear, std::nullopt},
      {"not json", E::clear, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_context_control(c.body, c.event, head);
    if (c.identity) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, *c.identity) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), 400) << c.body;
    }
  }
}

}  // namespace
}  // namespace dorv::codex_bridge
