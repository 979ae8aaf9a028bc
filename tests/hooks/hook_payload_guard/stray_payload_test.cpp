// A hook payload piped into plain `dorv` is answered as a hook call, never launched.
#include <gtest/gtest.h>

#include "hooks/hook_payload_guard.hpp"
#include "test_support/run_dorv.hpp"

namespace hpg = dorv::hook_payload_guard;

namespace {

TEST(StrayPayload, Detection) {
  const std::string payload = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
  EXPECT_EQ(hpg::detect_complete_payload(payload + "\r\n"), payload + "\r\n");
  EXPECT_EQ(hpg::detect_complete_payload(payload.substr(0, 10)), std::nullopt);
  EXPECT_EQ(hpg::detect_complete_payload(R"({"hook_event_name":5})"), std::nullopt);
  EXPECT_EQ(hpg::detect_complete_payload("{\"hook_event_name\":\"x\xff\"}"), std::nullopt);
  EXPECT_FALSE(hpg::looks_like_hook_payload("{}"));
  EXPECT_EQ(hpg::parse_hook_format("AGY"), dorv::block_bad_cmd::HookFormat::Antigravity);
  EXPECT_EQ(hpg::parse_hook_format("codex"), dorv::block_bad_cmd::HookFormat::Auto);
  EXPECT_TRUE(hpg::passthrough_is_noninteractive({"--mode", "m", "-p"}));
  EXPECT_FALSE(hpg::passthrough_is_noninteractive({"--mode", "-p"}));
  EXPECT_TRUE(hpg::passthrough_is_noninteractive({"--print=yes"}));
}

TEST(StrayPayload, PlainDorvRunsTheHook) {
  dorv::test::HookRunner h;
  const std::string payload = R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
                              R"("tool_input":{"command":"find / -name x"},"cwd":"/tmp"})";
  auto r = h.run({}, payload);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("[dorv] a hook payload reached plain `dorv`, so its dorv-cmd-scan alias "
                       "lost its name; scanned it without launching. Run `dorv doctor`."),
            std::string::npos);
  EXPECT_NE(r.out.find("\"permissionDecision\":\"deny\""), std::string::npos);
  // Piped text that is no payload is the launch's prompt: the launch goes on to start the agent.
  auto text = h.run({}, "fix the tests\n");
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.err.find("claude not found on PATH"), std::string::npos) << text.err;
}

}  // namespace
