// The session picker's screens and keys, and its two display forms.
#include "sessions/session_history/picker.hpp"

#include <gtest/gtest.h>

namespace pk = dorv::session_history::picker;
namespace tr = dorv::session_history::transcript;
using dorv::selector::KeyKind;
using dorv::selector::SelectorKey;

namespace {

tr::SessionEntryDetail session(std::string id, std::optional<std::string> title,
                               std::size_t checkpoints, std::uint64_t tokens = 999) {
  tr::SessionEntryDetail d;
  d.entry.session_id = std::move(id);
  d.entry.title = std::move(title);
  d.entry.route = dorv::launch_plan::RouteViaClaude{"Kimi"};
  d.entry.last_activity = "2025-03-04T09:15:27.123Z";
  for (std::size_t i = 0; i < checkpoints; ++i)
    d.checkpoints.push_back(
        {"cp" + std::to_string(i + 1), "s", "2025-03-0" + std::to_string(i + 1) + "T10:00:00Z", i});
  d.tokens_since_compact = tokens;
  return d;
}

SelectorKey key(KeyKind k, char32_t ch = 0) {
  return {k, ch};
}

}  // namespace

TEST(PickerDisplay, TimesAndTokenCounts) {
  EXPECT_EQ(pk::format_activity_time("2025-03-04T09:15:27.123Z"), "2025-03-04 09:15");
  EXPECT_EQ(pk::format_activity_time("2025-03-04T09:15"), "2025-03-04 09:15");
  EXPECT_EQ(pk::format_activity_time(std::nullopt), "unknown time");
  EXPECT_EQ(pk::format_activity_time("yesterday"), "yesterday");
  EXPECT_EQ(pk::format_activity_time(""), "");
  EXPECT_EQ(pk::compact_token_count(999), "999");
  EXPECT_EQ(pk::compact_token_count(12345), "12k");
  EXPECT_EQ(pk::compact_token_count(1234567), "1.2M");
}

TEST(PickerScreens, ListChoicesAndBack) {
  pk::PickerState st;
  st.sessions = {session("a", std::nullopt, 0), session("b", "Two", 2, 12345)};
  auto v = pk::build_view(st);
  EXPECT_EQ(v.title, "Continue a session in this directory");
  EXPECT_EQ(v.hints, std::vector<std::string>{"Up/Down choose, Enter select, Esc cancel"});
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(v.entries[0].marker, "[x]");
  EXPECT_EQ(v.entries[0].label, "(untitled session)");
  EXPECT_EQ(v.entries[0].description, "2025-03-04 09:15 · Kimi via Claude · ~999 tokens");
  EXPECT_EQ(v.entries[1].marker, "[ ]");
  EXPECT_EQ(v.entries[1].description,
            "2025-03-04 09:15 · Kimi via Claude · ~12k tokens · 2 checkpoints");

  EXPECT_TRUE(std::holds_alternative<pk::Redraw>(pk::handle_key(st, key(KeyKind::Up))));
  EXPECT_EQ(st.highlighted, 0u);
  EXPECT_TRUE(std::holds_alternative<pk::Nothing>(pk::handle_key(st, key(KeyKind::Space))));
  pk::handle_key(st, key(KeyKind::Char, U'j'));
  pk::handle_key(st, key(KeyKind::Down));
  EXPECT_EQ(st.highlighted, 1u) << "Down on the last session keeps it";
  pk::handle_key(st, key(KeyKind::Enter));
  ASSERT_EQ(st.level, pk::PickerState::Level::Choices);
  v = pk::build_view(st);
  EXPECT_EQ(v.title, "Resume \"Two\"");
  std::vector<std::string> labels;
  for (const auto& e : v.entries) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Full session", "Compact checkpoint 2 (2025-03-02 10:00)",
                        "Compact checkpoint 1 (2025-03-01 10:00)", "Recent-history recovery"}));
  EXPECT_EQ(v.footer, std::vector<std::string>{"Checkpoint and recent-history choices start a new "
                                               "session with a truncated history"});
  pk::handle_key(st, key(KeyKind::Esc));
  EXPECT_EQ(st.level, pk::PickerState::Level::List);
  EXPECT_EQ(st.highlighted, 1u);
  pk::handle_key(st, key(KeyKind::Enter));
  pk::handle_key(st, key(KeyKind::Char, U'j'));
  auto done = pk::handle_key(st, key(KeyKind::Enter));
  ASSERT_TRUE(std::holds_alternative<pk::Done>(done));
  EXPECT_EQ(std::get<pk::Done>(done).choice,
            (pk::SessionChoice{"b", pk::SessionChoice::Kind::Checkpoint, "cp2"}));
  st.level = pk::PickerState::Level::List;
  st.highlighted = 0;
  auto whole = pk::handle_key(st, key(KeyKind::Enter));
  EXPECT_EQ(std::get<pk::Done>(whole).choice,
            (pk::SessionChoice{"a", pk::SessionChoice::Kind::Full, {}}));
  EXPECT_TRUE(std::holds_alternative<pk::Cancelled>(pk::handle_key(st, key(KeyKind::Esc))));
}

TEST(PickerScreens, AnAntigravitySessionShowsOnlyItsTimeAndRoute) {
  pk::PickerState st;
  st.sessions = {session("g", "G", 0, 0), session("one", "O", 1)};
  st.sessions[0].entry.route = dorv::launch_plan::RouteAntigravity{};
  const auto v = pk::build_view(st);
  EXPECT_EQ(v.entries[0].description, "2025-03-04 09:15 · Antigravity");
  EXPECT_TRUE(v.entries[1].description.ends_with(" · 1 checkpoint"));
}
