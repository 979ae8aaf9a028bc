#pragma once
// Rules the user adds to a running /grind session (`<grind dir>/<session>.directives.jsonl`),
// shown once to every grind agent of the run at its next tool call: the hook refuses that call
// with the pending rules as its reason, and a receipt records what each agent has been shown.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::grind_directives {

struct Directive {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string text;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// The agent types of the /grind roles (exact, case-sensitive).
bool is_grind_agent_type(std::string_view agent_type);

// `~/.dorv/tmp/grind`, where the run facts and directives of /grind sessions live.
std::optional<std::filesystem::path> grind_dir();
// The file-name form of an agent id: its first 96 characters, each one outside [A-Za-z0-9_-]
// replaced by "-"; "agent" when that leaves nothing.
std::string agent_key(std::string_view agent_id);
std::filesystem::path directives_path(const std::filesystem::path& dir, std::string_view session);
std::filesystem::path receipts_dir(const std::filesystem::path& dir, std::string_view session);

// The directives on file, in file order; broken or blank lines are skipped. Nothing for an invalid
// session id or a file that is missing or unreadable.
std::vector<Directive> read_directives(const std::filesystem::path& dir, std::string_view session);
// The directives the agent has not been shown yet; nothing when the file is missing, unreadable or
// untouched for 72 hours.
std::vector<Directive> pending_directives(const std::filesystem::path& dir,
                                          std::string_view session, std::string_view agent_id,
                                          std::filesystem::file_time_type now);
std::string format_directive_message(const std::vector<Directive>& pending);
// For a PreToolUse call of a grind agent (not the gate) with pending directives: the refusal
// message, once per agent and directive (a receipt claims the delivery).
std::optional<std::string> pending_directive_message(const block_bad_cmd::HookToolCall& call);
std::optional<std::string> pending_directive_message(const block_bad_cmd::HookToolCall& call,
                                                     const std::filesystem::path& dir);
struct DirectiveError {
  enum class Kind : std::uint8_t { SessionMissing, NoRun, Empty, TooLong, TooMany, Io };
  Kind kind = Kind::Io;
  std::size_t count = 0;  // TooLong
  std::string io;         // Io
  std::string message() const;
};
inline constexpr std::size_t kMaxDirectives = 32;
inline constexpr std::size_t kMaxDirectiveChars = 2000;

// Appends one rule to the run's directives under the session lock.
common::Result<Directive, DirectiveError> record_directive(
    const std::filesystem::path& dir, const std::optional<std::string>& session,
    std::string_view text, std::chrono::system_clock::time_point now);
// The directives file and the receipts; what does not exist is no failure.
common::Result<void> remove_session_directives(const std::filesystem::path& dir,
                                               std::string_view session);
// {"directives":[{"seq","at_ms","text","delivered_to":[agent keys]}...]}
nlohmann::ordered_json directives_report(const std::filesystem::path& dir,
                                         std::string_view session);

}  // namespace dorv::grind_directives
