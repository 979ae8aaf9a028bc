// Picking a saved Antigravity conversation: the order of the listing, the non-interactive and
// interactive choices, and the conversation argument in the agent's command.
#include "runner/runner/antigravity_pick.hpp"

#include <gtest/gtest.h>

namespace dorv::runner {
namespace {

using Sessions = std::vector<AntigravitySession>;

struct FakePick {
  Sessions listed;
  bool tty = true;
  std::optional<std::string> answer;
  std::string shown;
  int lists = 0;
  PickIo io() {
    PickIo io;
    io.list_sessions = [this](const std::string&, const std::string&,
                              std::uint32_t) -> common::Result<Sessions> {
      ++lists;
      return listed;
    };
    io.list_through_cli = [](const std::string&) -> common::Result<Sessions> {
      return std::unexpected(std::string("no cli"));
    };
    io.stdin_tty = tty;
    io.write_err = [this](std::string_view t) { shown += t; };
    io.read_line = [this] { return answer; };
    io.cwd = [] { return std::optional<std::string>("/w"); };
    return io;
  }
};

std::string result_text(const PickResult& r) {
  if (auto* c = std::get_if<pick::Conversation>(&r)) return "id " + c->id;
  if (std::holds_alternative<pick::NoConversation>(r)) return "none";
  if (std::holds_alternative<pick::Cancelled>(r)) return "cancelled";
  return "error " + std::get<pick::Error>(r).text;
}

TEST(AntigravityPick, OrderNewestFirstOneEntryPerId) {
  const Sessions listed = {{"a", "nine", "2026-01-01T09:00:00Z"},
                           {"n", std::nullopt, std::nullopt},
                           {"b", "ten", "2026-01-01T10:00:00Z"},
                           {"a", "old a", "2025-01-01T00:00:00Z"}};
  const auto rows = order_antigravity_sessions(listed);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "b");
  EXPECT_EQ(rows[1].title, "nine");
  EXPECT_EQ(rows[2].id, "n");
  EXPECT_EQ(conversation_display_text(rows[2]), "Untitled conversation");
  EXPECT_EQ(conversation_display_text(rows[0]), "2026-01-01T10:00:00Z  ten");
}

TEST(AntigravityPick, ChoicesAndTheirErrors) {
  struct Case {
    bool cont;
    std::optional<std::uint64_t> n;
    std::optional<std::optional<std::string>> resume;
    bool tty;
    std::optional<std::string> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, std::optional<std::string>("r1"), false, std::nullopt, "id r1"},
      {false, std::nullopt, std::nullopt, false, std::nullopt, "none"},
      {true, std::nullopt, std::nullopt, false, std::nullopt,
       "error history selection needs a terminal; use -c N for a non-interactive selection"},
      {true, 0, std::nullopt, false, std::nullopt, "id new"},
      {true, 5, std::nullopt, false, std::nullopt, "error history choice 5 is out of range (0–1)"},
      {true, std::nullopt, std::nullopt, true, std::string("  "), "cancelled"},
      {true, std::nullopt, std::nullopt, true, std::string("+1"), "id old"},
      {true, std::nullopt, std::nullopt, true, std::string("-1"),
       "error enter a conversation number"},
      {true, std::nullopt, std::nullopt, true, std::string("one"),
       "error enter a conversation number"},
      {false, std::nullopt, std::optional<std::string>(), true, std::string("0"), "id new"},
  };
  for (const auto& c : cases) {
    FakePick fake;
    fake.listed = {{"old", "Old\x1b[31m", "2026-01-01T00:00:00Z"},
                   {"new", "New", "2026-02-01T00:00:00Z"}};
    fake.tty = c.tty;
    fake.answer = c.answer;
    ConversationRequest a;
    a.continue_session = c.cont;
    a.continue_index = c.n;
    a.resume = c.resume;
    EXPECT_EQ(result_text(pick_antigravity_conversation(a, "agy", fake.io())), c.want) << c.want;
  }
  FakePick shown;
  shown.listed = {{"x", "Ti\ttle", std::nullopt}};
  shown.answer = "";
  ConversationRequest a;
  a.continue_session = true;
  (void)pick_antigravity_conversation(a, "agy", shown.io());
  EXPECT_EQ(shown.shown,
            "Recent Antigravity conversations (newest first)\n  0: Title  [x]\n"
            "Choose a conversation number (Enter to cancel): ");
  FakePick empty;
  EXPECT_EQ(result_text(pick_antigravity_conversation(a, "agy", empty.io())),
            "error no saved conversations found");
}

TEST(AntigravityPick, ConversationArgumentAndLabel) {
  launch_plan::LaunchPlan plan;
  plan.command = {"agy", "--print", "task"};
  plan.loop_markers = launch_plan::LoopMarkers{"D", "B", std::nullopt};
  command::loop_task::LoopRecord loop;
  loop.prompt_index = 2;
  add_conversation_arg(plan, &loop, "c1");
  EXPECT_EQ(plan.command,
            (std::vector<std::string>{"agy", "--conversation", "c1", "--print", "task"}));
  EXPECT_EQ(loop.prompt_index, 4u);
  launch_plan::LaunchPlan named;
  named.command = {"agy", "--conversation=keep"};
  add_conversation_arg(named, nullptr, "c1");
  EXPECT_EQ(named.command.size(), 2u);
  EXPECT_EQ(antigravity_overlay_label(std::nullopt), "agy · dorv ui");
  EXPECT_EQ(antigravity_overlay_label("soul x (3 skills)"), "agy · soul x (3 skills) · dorv ui");
}

}  // namespace
}  // namespace dorv::runner
