#pragma once
// Continuing a saved Antigravity conversation: the directory's conversations listed newest first,
// one picked at the terminal (or the N-th without asking), and `--conversation <id>` added to the
// agent's command.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/command/loop_task.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

struct AntigravitySession {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> updated;
  friend bool operator==(const AntigravitySession&, const AntigravitySession&) = default;
};

namespace pick {
struct Conversation {
  std::string id;
};
struct NoConversation {};
struct Cancelled {};
struct Error {
  std::string text;
};
}  // namespace pick
using PickResult =
    std::variant<pick::Conversation, pick::NoConversation, pick::Cancelled, pick::Error>;

// The conversation the command line asks for: --continue (with -c N, the N-th without asking),
// --resume with or without a conversation.
struct ConversationRequest {
  bool continue_session = false;
  std::optional<std::optional<std::string>> resume;
  std::optional<std::uint64_t> continue_index;
};

// What the pick reads of its surroundings; `current()` is this process.
struct PickIo {
  // The saved conversations of a directory: (program, cwd, page limit) -> sessions or error.
  std::function<common::Result<std::vector<AntigravitySession>>(const std::string&,
                                                                const std::string&, std::uint32_t)>
      list_sessions;
  // The CLI fallback listing, run with a 30-second limit.
  std::function<common::Result<std::vector<AntigravitySession>>(const std::string&)>
      list_through_cli;
  bool stdin_tty = false;
  std::function<void(std::string_view)> write_err;
  std::function<std::optional<std::string>()> read_line;  // nothing on a read error
  std::function<std::optional<std::string>()> cwd;
  static PickIo current();
};

// Sorted newest first by the last-updated text (trailing "Z"s removed, compared as bytes),
// sessions without one last; equal keys keep their order; then one entry per id.
std::vector<AntigravitySession> order_antigravity_sessions(std::vector<AntigravitySession> list);
// The last-update time and two spaces when there is one, then the title ("Untitled
// conversation" without one).
std::string conversation_display_text(const AntigravitySession& s);
PickResult pick_antigravity_conversation(const ConversationRequest& options,
                                         const std::string& program,
                                         const PickIo& io = PickIo::current());
// Inserts "--conversation <id>" after the program word, unless the command already names one;
// the loop prompt's recorded position moves with it.
void add_conversation_arg(launch_plan::LaunchPlan& plan, command::loop_task::LoopRecord* loop,
                          const std::string& id);
// "agy · <soul banner> · dorv ui", or "agy · dorv ui" without a soul.
std::string antigravity_overlay_label(const std::optional<std::string>& soul_banner);

}  // namespace dorv::runner
