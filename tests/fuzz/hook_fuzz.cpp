// Arbitrary payload bytes through the whole hook decision: the first byte picks the event, the
// rest is the payload as the hook entry would have read it. Every input must end in an exit
// code of 0 or 2 (or the not-available code of an unbuilt event) without crashing.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "hooks/block_bad_cmd/dispatch.hpp"
#include "runner/loop_plan_mode/plan_mode.hpp"

namespace {

// A private home and an empty project keep the hook log, guard state and project hooks of the
// machine out of reach of the payloads.
void isolate() {
  char tmpl[] = "/tmp/dorv-hook-fuzz-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) __builtin_trap();
  const std::string h(home);
  std::filesystem::create_directories(h + "/project");
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("DORV_DAEMON_STATE_DIR", (h + "/state").c_str(), 1);
  ::setenv("CLAUDE_PROJECT_DIR", (h + "/project").c_str(), 1);
  ::unsetenv("DORV_HOOK_ROOTS");
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (isolate(), true);
  (void)ready;
  static constexpr std::string_view kEvents[] = {"PreToolUse", "PostToolUse", "Stop",
                                                 "UserPromptSubmit", "CwdChanged"};
  if (size == 0) return 0;
  const std::string_view event = kEvents[data[0] % std::size(kEvents)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  dorv::block_bad_cmd::HookStdin in;
  in.text = common::utf8::lossy(bytes);
  // No daemon: the session-flag calls answer that they are not available.
  static const dorv::loop_plan_mode::SessionFlagClient no_daemon;
  const int code = dorv::block_bad_cmd::dispatch_hook_event(
      event, true, std::move(in), dorv::block_bad_cmd::HookServices{no_daemon});
  if (code != 0 && code != 2) __builtin_trap();
  return 0;
}
