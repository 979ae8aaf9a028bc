// The answers of a failed Codex turn: statuses and texts of upstream failures with their waits,
// which failures need the user, and the one notice per process.
#include "gateway/codex_bridge/turn_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace dorv::codex_bridge {
namespace {

using namespace std::chrono_literals;

// Builds the failure that an upstream HTTP status gives. Tests set waits and request ids on the
// result where they need them.
PipelineError status_error(std::uint16_t status, FailureClass c = FailureClass::Unknown) {
  PipelineError e;
  e.kind = FailureKind::status;
  e.status.status = status;
  e.status.failure_class = c;
  return e;
}

TEST(TurnErrors, WaitDurations) {
  // The text keeps at most two units and drops the rest without rounding. 90 seconds become "1m",
  // as seconds are not shown once there is a minute, and 90061 seconds (a day, an hour, a minute
  // and a second) become "1d 1h".
  for (const auto& [s, text] :
       std::vector<std::pair<std::uint64_t, std::string>>{{0, "0s"},
                                                          {59, "59s"},
                                                          {60, "1m"},
                                                          {90, "1m"},
                                                          {3661, "1h 1m"},
                                                          {86399, "23h 59m"},
                                                          {90061, "1d 1h"}}) {
    EXPECT_EQ(format_wait_duration(s), text) << s;
  }
}

TEST(TurnErrors, UpstreamStatusesAndTexts) {
  // The client is answered with 502, while the message still names the 503 that the upstream sent.
  auto unavailable = status_error(503, FailureClass::Transient);
  EXPECT_EQ(pipeline_error_status(unavailable), 502);
  EXPECT_EQ(pipeline_error_message(unavailable), "upstream provider returned status 503");

  // The same 429 reads differently by class. A transient one is a rate limit, and its wait of 90
  // seconds is printed by the rule above as "1m".
  auto rate = status_error(429, FailureClass::Transient);
  rate.status.retry_after = 90s;
  rate.status.x_request_id = "req_1";
  EXPECT_EQ(pipeline_error_message(rate),
            "upstream rate limited this request; retry in 1m (request-id req_1)");

  // An exhausted quota takes its wait from `resets_in`, not from `retry_after`, and keeps the
  // status 429.
  auto quota = status_error(429, FailureClass::Exhausted);
  quota.status.resets_in = 90061s;
  EXPECT_EQ(pipeline_error_status(quota), 429);
  EXPECT_EQ(pipeline_error_message(quota),
            "upstream account quota exhausted -- check your plan usage, or switch providers with "
            "--claude; retry in 1d 1h");

  // A policy refusal is not a model refusal.
  EXPECT_EQ(pipeline_error_message(status_error(400, FailureClass::PolicyRejected)),
            "upstream provider returned status 400");
}

TEST(TurnErrors, WhatNeedsTheUser) {
  // These three failures share one kind and differ only in their detail, so it is the text that
  // decides whether the user has to act. Rewording such a message can change the outcome.
  PipelineError login;
  login.kind = FailureKind::credentials;
  login.detail = "the Codex login has expired -- run `dorv auth login codex`";
  PipelineError passing = login;
  passing.detail = "Codex credential refresh is temporarily unavailable";
  PipelineError invalid = login;
  invalid.detail = "Codex credential refresh returned an invalid response";
  // A failure reported inside the stream is judged by its type: a billing problem needs the user,
  // an overload passes by itself.
  PipelineError billing;
  billing.kind = FailureKind::provider_in_band;
  billing.in_band_type = "billing_error";
  PipelineError overloaded = billing;
  overloaded.in_band_type = "overloaded_error";
  EXPECT_TRUE(turn_error_needs_user_action(login));
  EXPECT_FALSE(turn_error_needs_user_action(passing));
  EXPECT_FALSE(turn_error_needs_user_action(invalid));
  // The status is 429 in both lines; only the failure class tells a used-up plan from a short rate
  // limit.
  EXPECT_TRUE(turn_error_needs_user_action(status_error(429, FailureClass::Exhausted)));
  EXPECT_FALSE(turn_error_needs_user_action(status_error(429, FailureClass::Transient)));
  EXPECT_TRUE(turn_error_needs_user_action(billing));
  EXPECT_FALSE(turn_error_needs_user_action(overloaded));

  // Two expired logins print one notice, with a bell first.
  rearm_account_notice_for_tests();
  // The capture has to begin before the first notice, since only what is written to stderr after
  // this point is compared.
  testing::internal::CaptureStderr();
  // The passing failure comes first on purpose: it must print nothing and must not use up the
  // single notice that the expired login needs.
  notify_codex_account_problem(passing);
  notify_codex_account_problem(login);
  notify_codex_account_problem(login);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\a[dorv] codex bridge: the Codex login has expired -- run `dorv auth login codex`\n");
}

}  // namespace
}  // namespace dorv::codex_bridge
