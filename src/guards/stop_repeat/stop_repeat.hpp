#pragma once
// The Stop-hook repetition guard: when a Stop hook keeps sending the agent back to an unreachable
// goal, the agent answers the same thing and every continuation re-sends the whole session. It
// adds a one-time system message when two consecutive continuations give the same answer and ends
// the turn when the continuations reach a budget; SessionEnd deletes the session's state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::stop_repeat {

struct StopRepeatState {
  std::uint64_t hash = 0;
  std::uint32_t count = 0;
  std::uint32_t total = 0;
  bool halted = false;
};

// For every hook event: the answer line to print on standard output (without its newline), or
// none, from the event's payload as the hook read it. Acts only on "Stop" and "SessionEnd".
std::optional<std::string> check_stop_repeat(std::string_view event_name,
                                             const nlohmann::ordered_json& payload);
std::optional<std::string> stop_decision(const std::filesystem::path& state_dir,
                                         std::string_view payload_text, std::uint32_t budget);
void write_stop_state(const std::filesystem::path& path, const StopRepeatState& state);
std::filesystem::path stop_state_path(const std::filesystem::path& state_dir,
                                      std::string_view session_id);
std::optional<std::string> payload_session_id(std::string_view payload_text);
std::uint32_t stop_loop_budget(const std::optional<std::string>& text);

}  // namespace dorv::stop_repeat
