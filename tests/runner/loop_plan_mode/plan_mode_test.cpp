// Scheduling events derived from hook payloads, the daemon's transitions of the session flag, and
// the refusal and prompt answers read from it (through a scripted flag client).
#include "runner/loop_plan_mode/plan_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support/temp_dir.hpp"

namespace dorv::loop_plan_mode {
namespace {

// Malformed text throws here, so a typing error in a test's JSON fails that test at once.
Json J(const char* text) {
  return Json::parse(text);
}

// The hook hands the observer the payload it read; a text that is no JSON never reaches it.
void observe_text(std::string_view event, const std::string& text, const SessionFlagClient& flags) {
  // With exceptions turned off, a parse failure yields a discarded value, which is tested before
  // the observer is called.
  Json payload = Json::parse(text, nullptr, false);
  if (!payload.is_discarded()) loop_plan_mode::observe_hook_event(event, payload, flags);
}

TEST(LoopPlanEvents, DerivedFromHookPayloads) {
  // An empty want means that the payload yields no event. For prompts, leading blanks are allowed,
  // but /loop must be lower case, come first and end there or at white space, so /loops does not
  // count.
  struct Case {
    const char* event;
    const char* payload;
    std::optional<LoopPlanModeEvent> want;
  };
  const std::string long_id(129, 'a');
  // The tool rows hold the finer rules. A numeric id is not passed over in favour of a valid
  // jobId: 42 with j3 gives no event. An ID containing a slash is refused. Only a JSON true in
  // stop ends the wakeup, so the string "true" still gives Wakeup{true}. A missing tool_response,
  // or one marked is_error, gives no event, because the call is not known to have succeeded.
  const std::vector<Case> cases = {
      {"UserPromptSubmit", R"({"prompt":"/loop"})", event::Prompt{}},
      {"UserPromptSubmit", R"({"prompt":"   /loop"})", event::Prompt{}},
      {"UserPromptSubmit", R"({"prompt":"/loop\tcheck CI every 5m"})", event::Prompt{}},
      {"UserPromptSubmit", R"({"prompt":"/loops"})", std::nullopt},
      {"UserPromptSubmit", R"({"prompt":"/LOOP"})", std::nullopt},
      {"UserPromptSubmit", R"({"prompt":"please /loop"})", std::nullopt},
      {"UserPromptSubmit", R"({"prompt":7})", std::nullopt},
      {"PostToolUse", R"({"tool_name":"CronCreate","tool_response":{"id":"j1"}})",
       event::Created{"j1"}},
      {"PostToolUse", R"({"tool_name":"CronCreate","tool_response":{"jobId":"j2"}})",
       event::Created{"j2"}},
      {"PostToolUse", R"({"tool_name":"CronCreate","tool_response":{"id":42,"jobId":"j3"}})",
       std::nullopt},
      {"PostToolUse", R"({"tool_name":"CronDelete","tool_input":{"id":"a/b"},"tool_response":{}})",
       std::nullopt},
      {"PostToolUse",
       R"({"tool_name":"CronDelete","tool_input":{"jobId":"j1"},"tool_response":{}})",
       event::Deleted{"j1"}},
      {"PostToolUse",
       R"({"tool_name":"ScheduleWakeup","tool_input":{"stop":true},"tool_response":{}})",
       event::Wakeup{false}},
      {"PostToolUse",
       R"({"tool_name":"ScheduleWakeup","tool_input":{"stop":"true"},"tool_response":{}})",
       event::Wakeup{true}},
      {"PostToolUse", R"({"tool_name":"ScheduleWakeup","tool_response":{"is_error":true}})",
       std::nullopt},
      {"PostToolUse", R"({"tool_name":"ScheduleWakeup"})", std::nullopt},
      {"Stop", R"({"session_crons":[{"id":"b"},{"id":"a"},{"id":"a"},{},{"id":"x y"}]})",
       event::Inventory{{"a", "b"}}},
      {"Stop", R"({"session_crons":[]})", event::Inventory{}},
      {"Stop", R"({})", std::nullopt},
      {"SessionEnd", R"({})", event::End{}},
  };
  // In the long Stop row, b, a, a, an entry without an ID and "x y" reduce to a and b: duplicates
  // and unusable IDs are dropped. An empty list is a real inventory, while a missing list is no
  // event.
  for (const auto& c : cases)
    EXPECT_EQ(derive_event(c.event, J(c.payload)), c.want) << c.event << " " << c.payload;
  // 128 characters is the longest ID accepted; one more is refused, not cut short.
  EXPECT_EQ(scheduling_id(Json(long_id)), std::nullopt);
  EXPECT_EQ(scheduling_id(Json(std::string(128, 'a'))), std::string(128, 'a'));
}

TEST(LoopPlanEvents, TransitionsAndJsonForms) {
  // An empty optional stands for a session without stored state.
  std::optional<Json> flag;
  flag = apply_event(flag, event::Prompt{});
  EXPECT_EQ(flag->dump(), R"({"pending":true,"dynamic":false,"jobs":[]})");
  // The jobs are added as b, a and come out sorted, which keeps the stored text stable. Pending is
  // cleared once real scheduling has been seen.
  flag = apply_event(flag, event::Created{"b"});
  flag = apply_event(flag, event::Created{"a"});
  flag = apply_event(flag, event::Wakeup{true});
  EXPECT_EQ(flag->dump(), R"({"pending":false,"dynamic":true,"jobs":["a","b"]})");
  // A new prompt does not set pending while something is already scheduled, and deleting an
  // unknown job changes nothing.
  flag = apply_event(flag, event::Prompt{});
  flag = apply_event(flag, event::Deleted{"zz"});
  EXPECT_EQ(flag->dump(), R"({"pending":false,"dynamic":true,"jobs":["a","b"]})");
  // The inventory is taken as complete, so an empty one clears the dynamic mark as well as the
  // jobs.
  flag = apply_event(flag, event::Inventory{});
  EXPECT_EQ(flag->dump(), R"({"pending":false,"dynamic":false,"jobs":[]})");
  // The end of a session yields no state at all, which tells the store to remove the entry.
  EXPECT_EQ(apply_event(flag, event::End{}), std::nullopt);
  // A stored value that cannot be read as a state starts the next event from the empty state.
  EXPECT_EQ(apply_event(J(R"({"pending":true,"dynamic":true})"), event::Created{"j"})->dump(),
            R"({"pending":false,"dynamic":false,"jobs":["j"]})");

  // Each kind of event must survive the trip through JSON, since it is sent to the daemon in that
  // form.
  for (const LoopPlanModeEvent& e :
       {LoopPlanModeEvent{event::Prompt{}}, LoopPlanModeEvent{event::End{}},
        LoopPlanModeEvent{event::Created{"x"}}, LoopPlanModeEvent{event::Deleted{"y"}},
        LoopPlanModeEvent{event::Wakeup{false}}, LoopPlanModeEvent{event::Inventory{{"a", "b"}}}})
    EXPECT_EQ(event_from_json(event_to_json(e)), e) << event_to_json(e).dump();
  EXPECT_EQ(event_to_json(event::Inventory{{"b", "a"}}).dump(), R"({"Inventory":["a","b"]})");
  // An event that carries a value is not readable from its bare name, and an object naming two
  // events is refused as ambiguous.
  EXPECT_EQ(event_from_json(J(R"("Wakeup")")), std::nullopt);
  EXPECT_EQ(event_from_json(J(R"({"Created":"a","Deleted":"b"})")), std::nullopt);
}

// A scripted client in place of the daemon: one stored flag per session, events applied as the
// daemon applies them.
struct FakeFlags {
  std::map<std::string, Json> flags;
  std::vector<std::string> sent;
  // Both callbacks capture this, so the FakeFlags object has to outlive the client made from it.
  SessionFlagClient client() {
    return {
        [this](const std::string&, const std::string& id, const Json& e) -> common::Result<void> {
          sent.push_back(id + " " + e.dump());
          std::optional<Json> cur;
          if (flags.count(id)) cur = flags[id];
          auto ev = event_from_json(e);
          // An empty result removes the session, so a later read finds nothing where it might
          // otherwise find an empty state.
          if (auto next = apply_event(cur, *ev))
            flags[id] = *next;
          else
            flags.erase(id);
          return {};
        },
        [this](const std::string&, const std::string& id,
               const std::string&) -> common::Result<std::optional<Json>> {
          // An unknown session is a successful read with no value, which is different from a
          // failed read.
          if (!flags.count(id)) return std::optional<Json>{};
          return std::optional<Json>{flags[id]};
        }};
  }
};

// Redirects descriptor 1 itself, so it catches output whichever way the code writes it. The first
// flush keeps earlier buffered text out of the file; the second pushes out what f printed before
// the descriptor is restored.
std::string capture_stdout(const std::function<void()>& f) {
  std::fflush(stdout);
  char path[] = "/tmp/dorv-plan-out-XXXXXX";
  // mkstemp fills in the X characters in place, so path has to be a writable array.
  const int fd = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

TEST(LoopPlanHooks, RefusalAndPromptContextFollowTheSessionFlag) {
  test::TempDir dir{"dorv-plan"};
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", dir.path().string());
  // Both variables are cleared so that the surrounding environment cannot decide the outcome.
  test::ScopedEnv allow("DORV_ALLOW_PLAN_MODE", std::nullopt);
  test::ScopedEnv unsafe("DORV_UNSAFE_MODE", std::nullopt);
  FakeFlags fake;
  const SessionFlagClient flags = fake.client();
  EXPECT_EQ(enter_plan_mode_block_reason("s1", flags), std::nullopt);
  // The prompt alone marks the session as pending, which is enough for a refusal before any job
  // exists.
  observe_text("UserPromptSubmit", R"({"session_id":"s1","prompt":"/loop 5m check"})", flags);
  ASSERT_EQ(fake.sent, std::vector<std::string>{"s1 \"Prompt\""});
  EXPECT_EQ(enter_plan_mode_block_reason("s1", flags), std::string(kRefusal));
  // The lengths pin both texts, so a change of wording has to be repeated here.
  EXPECT_EQ(kRefusal.size(), 202u);
  EXPECT_EQ(kContext.size(), 239u);
  // "go on" is no scheduling event, so nothing is sent; the context is printed because s1 is still
  // pending and the prompt comes in plan mode.
  const auto out = capture_stdout([&] {
    observe_text("UserPromptSubmit",
                 R"({"session_id":"s1","prompt":"go on","permission_mode":"plan"})", flags);
  });
  EXPECT_EQ(
      out,
      std::string(
          R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":")") +
          std::string(kContext) + "\"}}\n");
  // The mode is compared with its case, so "Plan" prints nothing.
  EXPECT_EQ(capture_stdout([&] {
              observe_text("UserPromptSubmit",
                           R"({"session_id":"s1","prompt":"go","permission_mode":"Plan"})", flags);
            }),
            "");
  {
    // While plan mode is allowed, the SessionEnd is not recorded either, so s1 is still pending
    // for the checks that follow.
    test::ScopedEnv allowed("DORV_ALLOW_PLAN_MODE", "1");
    EXPECT_EQ(enter_plan_mode_block_reason("s1", flags), std::nullopt);
    observe_text("SessionEnd", R"({"session_id":"s1"})", flags);
    EXPECT_EQ(fake.sent.size(), 1u) << "nothing is recorded while plan mode is allowed";
  }
  {
    // "true" does not switch the permission on as "1" does.
    test::ScopedEnv yes("DORV_ALLOW_PLAN_MODE", "true");
    EXPECT_EQ(enter_plan_mode_block_reason("s1", flags), std::string(kRefusal));
  }
  // The empty inventory clears the pending mark, which lifts the refusal. This is the second event
  // sent.
  observe_text("Stop", R"({"session_id":"s1","session_crons":[]})", flags);
  EXPECT_EQ(enter_plan_mode_block_reason("s1", flags), std::nullopt);
  // A session ID of 129 characters is not sent, so the count stays at 2.
  const std::string long_id(129, 's');
  observe_text("UserPromptSubmit", R"({"session_id":")" + long_id + R"(","prompt":"/loop"})",
               flags);
  EXPECT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(enter_plan_mode_block_reason(long_id, flags), std::nullopt);
  // A stored value without "jobs" reads as no scheduling.
  fake.flags["s2"] = J(R"({"pending":true,"dynamic":true})");
  EXPECT_EQ(enter_plan_mode_block_reason("s2", flags), std::nullopt);
}

TEST(LoopPlanHooks, AFailedRecordingIsOneLineAndTheHookGoesOn) {
  test::TempDir dir{"dorv-plan"};
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", dir.path().string());
  test::ScopedEnv allow("DORV_ALLOW_PLAN_MODE", std::nullopt);
  test::ScopedEnv unsafe("DORV_UNSAFE_MODE", std::nullopt);
  // A client made without callbacks reports an error on recording, and the hook turns it into one
  // line on stderr.
  const SessionFlagClient unavailable;
  testing::internal::CaptureStderr();
  observe_text("UserPromptSubmit", R"({"session_id":"s1","prompt":"/loop"})", unavailable);
  // This text is dropped before the observer sees it, so the expected line comes from the call
  // above.
  observe_text("UserPromptSubmit", R"(not json)", unavailable);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv loop] could not record scheduling state: the daemon client is not available in "
            "this build\n");
}

}  // namespace
}  // namespace dorv::loop_plan_mode
