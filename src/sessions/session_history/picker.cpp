#include "sessions/session_history/picker.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace dorv::session_history::picker {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";

bool char_start(const std::string& s, std::size_t i) {
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

selector::ListEntry item(bool highlighted, std::string label, std::string detail) {
  selector::ListEntry e;
  e.cursor = highlighted;
  e.marker = highlighted ? "[x]" : "[ ]";
  e.label = std::move(label);
  e.description = std::move(detail);
  return e;
}

std::string session_detail(const transcript::SessionEntryDetail& d) {
  const auto& s = d.entry;
  const std::string when = format_activity_time(s.last_activity);
  const std::string route = launch_plan::route_label(s.route);
  if (std::holds_alternative<launch_plan::RouteAntigravity>(s.route) &&
      d.tokens_since_compact == 0 && d.checkpoints.empty())
    return when + kDot + route;
  std::string suffix;
  if (d.checkpoints.size() == 1) suffix = std::string(kDot) + "1 checkpoint";
  if (d.checkpoints.size() > 1)
    suffix = fmt::format("{}{} checkpoints", kDot, d.checkpoints.size());
  return fmt::format("{}{}{}{}~{} tokens{}", when, kDot, route, kDot,
                     compact_token_count(d.tokens_since_compact), suffix);
}

}  // namespace

std::string format_activity_time(const std::optional<std::string>& t) {
  if (!t) return "unknown time";
  const std::string& s = *t;
  if (s.size() >= 16 && char_start(s, 10) && char_start(s, 11) &&
      (s.size() == 16 || char_start(s, 16)))
    return s.substr(0, 10) + " " + s.substr(11, 5);
  return s;
}

std::string compact_token_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fmt::format("{}k", n / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
}

std::vector<Choice> checkpoint_choices(const std::vector<transcript::CompactCheckpoint>& cps) {
  std::vector<Choice> out{{"Full session", SessionChoice::Kind::Full, {}}};
  for (std::size_t i = cps.size(); i-- > 0;)
    out.push_back(
        {fmt::format("Compact checkpoint {} ({})", i + 1, format_activity_time(cps[i].timestamp)),
         SessionChoice::Kind::Checkpoint, cps[i].uuid});
  out.push_back({"Recent-history recovery", SessionChoice::Kind::RecentHistory, {}});
  return out;
}

selector::ListView build_view(const PickerState& st) {
  selector::ListView v;
  v.blank_before_entries = true;
  if (st.level == PickerState::Level::List) {
    v.title = "Continue a session in this directory";
    v.hints = {"Up/Down choose, Enter select, Esc cancel"};
    for (std::size_t i = 0; i < st.sessions.size(); ++i)
      v.entries.push_back(item(i == st.highlighted,
                               st.sessions[i].entry.title.value_or("(untitled session)"),
                               session_detail(st.sessions[i])));
    return v;
  }
  const auto& d = st.sessions[st.chosen];
  v.title = fmt::format("Resume \"{}\"", d.entry.title.value_or("(untitled session)"));
  v.hints = {"Up/Down choose, Enter resume, Esc back"};
  const auto choices = checkpoint_choices(d.checkpoints);
  for (std::size_t i = 0; i < choices.size(); ++i)
    v.entries.push_back(item(i == st.highlighted_choice, choices[i].label, {}));
  v.footer = {"Checkpoint and recent-history choices start a new session with a truncated history"};
  return v;
}

KeyOutcome handle_key(PickerState& st, const selector::SelectorKey& key) {
  using K = selector::KeyKind;
  auto kind = key.kind;
  if (kind == K::Char && key.ch == U'k') kind = K::Up;
  if (kind == K::Char && key.ch == U'j') kind = K::Down;
  if (st.level == PickerState::Level::List) {
    switch (kind) {
      case K::Up:
        if (st.highlighted > 0) --st.highlighted;
        return Redraw{};
      case K::Down:
        if (st.highlighted + 1 < st.sessions.size()) ++st.highlighted;
        return Redraw{};
      case K::Enter: {
        const auto& d = st.sessions[st.highlighted];
        if (d.checkpoints.empty()) return Done{{d.entry.session_id, SessionChoice::Kind::Full, {}}};
        st.level = PickerState::Level::Choices;
        st.chosen = st.highlighted;
        st.highlighted_choice = 0;
        return Redraw{};
      }
      case K::Esc:
        return Cancelled{};
      default:
        return Nothing{};
    }
  }
  const auto& d = st.sessions[st.chosen];
  const auto choices = checkpoint_choices(d.checkpoints);
  switch (kind) {
    case K::Up:
      if (st.highlighted_choice > 0) --st.highlighted_choice;
      return Redraw{};
    case K::Down:
      if (st.highlighted_choice + 1 < choices.size()) ++st.highlighted_choice;
      return Redraw{};
    case K::Enter: {
      const auto& c = choices[st.highlighted_choice];
      return Done{{d.entry.session_id, c.kind, c.checkpoint}};
    }
    case K::Esc:
      st.level = PickerState::Level::List;
      return Redraw{};
    default:
      return Nothing{};
  }
}

common::Result<std::optional<SessionChoice>, common::IoError> run_picker(int in, int out,
                                                                         PickerState st) {
  using R = common::Result<std::optional<SessionChoice>, common::IoError>;
  auto raw = selector::RawMode::enable(in);
  if (!raw) return std::unexpected(raw.error());
  if (auto w = selector::write_all(out, selector::kHideCursor); !w) {
    raw->restore();
    return std::unexpected(w.error());
  }
  std::size_t drawn = 0;
  auto erase = [&]() -> common::Result<void, common::IoError> {
    if (drawn == 0) return {};
    auto w = selector::write_all(out, selector::erase_previous(drawn));
    drawn = 0;
    return w;
  };
  auto draw = [&]() -> common::Result<void, common::IoError> {
    auto n = selector::write_rendered_list(out, build_view(st), selector::terminal_rows(out),
                                           selector::terminal_columns(out));
    if (!n) return std::unexpected(n.error());
    drawn = *n;
    return {};
  };
  auto loop = [&]() -> R {
    if (auto d = selector::drain_pending_input(in); !d) return std::unexpected(d.error());
    if (auto d = draw(); !d) return std::unexpected(d.error());
    for (;;) {
      auto key = selector::read_key_event(in);
      if (!key) return std::unexpected(key.error());
      if (key->kind == selector::KeyKind::Interrupt) {
        if (auto e = erase(); !e) return std::unexpected(e.error());
        return std::unexpected(selector::selection_cancelled());
      }
      auto outcome = handle_key(st, *key);
      if (auto* done = std::get_if<Done>(&outcome)) return std::optional(std::move(done->choice));
      if (std::holds_alternative<Cancelled>(outcome)) return std::optional<SessionChoice>{};
      if (std::holds_alternative<Redraw>(outcome)) {
        if (auto e = erase(); !e) return std::unexpected(e.error());
        if (auto d = draw(); !d) return std::unexpected(d.error());
      }
    }
  };
  R result = loop();
  if (result)
    if (auto e = erase(); !e) result = std::unexpected(e.error());
  auto shown = selector::write_all(out, selector::kShowCursor);
  raw->restore();
  if (result && !shown) return std::unexpected(shown.error());
  return result;
}

common::Result<std::optional<SessionChoice>, common::IoError> pick_session(
    std::vector<transcript::SessionEntryDetail> sessions) {
  PickerState st;
  st.sessions = std::move(sessions);
  auto r = run_picker(STDIN_FILENO, STDOUT_FILENO, std::move(st));
  if (!r && r.error().interrupted()) return std::optional<SessionChoice>{};
  return r;
}

}  // namespace dorv::session_history::picker
