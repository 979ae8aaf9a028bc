#pragma once
// The process-level entry of the hook command: the bounded standard-input reader, the answer
// dialect of the invocation and the translated run for Antigravity.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/block_bad_cmd/hook_invocation.hpp"

namespace dorv::loop_plan_mode {
struct SessionFlagClient;
}  // namespace dorv::loop_plan_mode

namespace dorv::block_bad_cmd {

// The services one hook call reaches outside this process, built by the entry and passed down
// the hook road (a test passes its fakes the same way). A new service is one member here.
struct HookServices {
  // The daemon's session flags: the session's scheduling state.
  const loop_plan_mode::SessionFlagClient& session_flags;
};

struct HookStdin {
  std::string text;  // lossy UTF-8, leading U+FEFF removed
  std::vector<std::string> diagnostics;
  // "deadline", "idle" or "max_bytes" when the read stopped before the end of input.
  std::optional<std::string_view> incomplete_reason;
  // The text read as JSON, when the entry already read it so; absent when it is none.
  std::shared_ptr<nlohmann::ordered_json> payload;
};

inline constexpr std::size_t kHookStdinMaxBytes = 1'048'575;

// Runs one hook event; 0 answered or let through, 2 blocked. Translated runs always give 0.
int run_hook(const HookInvocation& inv, const HookServices& services);

// Reads the payload within the limits of DORV_HOOK_STDIN_IDLE_TIMEOUT_SEC (0.25 s) and
// DORV_HOOK_STDIN_DEADLINE_SEC (2 s), or takes the preloaded input.
HookStdin read_hook_stdin();

// The variable as seconds, else the default; at least 0.01 s.
std::chrono::nanoseconds env_seconds(std::string_view name, double default_secs);
// A limit in seconds as the refusals show it ("{:g}": "10", "0.25").
std::string seconds_text(std::chrono::nanoseconds limit);

// Set once per process by the stray-payload guard; read_hook_stdin then returns it unchanged.
void set_preloaded_hook_input(std::string text);

}  // namespace dorv::block_bad_cmd
