#pragma once
// The chooser an interactive `-c` opens: this directory's earlier sessions newest first, and for
// a session with compact checkpoints a second screen offering the whole session, one checkpoint
// or a recent-history recovery. Drawn inline on the terminal and erased again when it ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "core/selector/selector.hpp"
#include "sessions/session_history/recovery.hpp"
#include "sessions/session_history/transcript.hpp"

namespace dorv::session_history::picker {

using recover::SessionChoice;

struct PickerState {
  enum class Level { List, Choices } level = Level::List;
  std::size_t highlighted = 0;
  std::size_t chosen = 0;
  std::size_t highlighted_choice = 0;
  std::vector<transcript::SessionEntryDetail> sessions;
};

struct Choice {
  std::string label;
  SessionChoice::Kind kind = SessionChoice::Kind::Full;
  std::string checkpoint;
};
std::vector<Choice> checkpoint_choices(const std::vector<transcript::CompactCheckpoint>& cps);

struct Done {
  SessionChoice choice;
};
struct Cancelled {};
struct Redraw {};
struct Nothing {};
using KeyOutcome = std::variant<Done, Cancelled, Redraw, Nothing>;
KeyOutcome handle_key(PickerState& state, const selector::SelectorKey& key);
selector::ListView build_view(const PickerState& state);

std::string format_activity_time(const std::optional<std::string>& timestamp);
std::string compact_token_count(std::uint64_t n);

// The loop on the terminal `in` (keys, raw mode) drawing to `out`: a choice, none for Esc, or an
// error (an interrupt is the interrupted-kind "selection cancelled").
common::Result<std::optional<SessionChoice>, common::IoError> run_picker(int in, int out,
                                                                         PickerState state);
// Standard input and output; an interrupt counts as a cancellation.
common::Result<std::optional<SessionChoice>, common::IoError> pick_session(
    std::vector<transcript::SessionEntryDetail> sessions);

}  // namespace dorv::session_history::picker
