#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "common/read_file.hpp"
#include "runner/runner/ctrl_c_press.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace session = dorv::session;

namespace {
void reset_recorder() {
  auto& r = session::ctrl_c_recorder();
  r.last_press_at_ms = 0;
  r.elapsed_since_prior_ms = 0;
  r.press_outcome = -1;
  r.last_console_ctrl_code = -1;
}
}  // namespace

TEST(CtrlCSwitches, WindowAndDoublePress) {
  struct Case {
    const char* value;
    std::uint64_t window;
  } windows[] = {{"49", 1500},     {"50", 50},
                 {"10000", 10000}, {"10001", 1500},
                 {"+200", 200},    {" 300 ", 300},
                 {"-5", 1500},     {"+", 1500},
                 {"", 1500},       {"99999999999999999999999", 1500}};
  for (const auto& c : windows) {
    dorv::test::ScopedEnv env("DORV_CTRL_C_WINDOW_MS", c.value);
    EXPECT_EQ(session::ctrl_c_window_ms(), c.window) << c.value;
  }
  struct Bool {
    const char* value;
    bool required;
  } doubles[] = {{"TRUE", false}, {" yes ", false}, {"1", false}, {"on", false},
                 {"0", true},     {"y", true},      {"", true}};
  for (const auto& c : doubles) {
    dorv::test::ScopedEnv env("DORV_NO_DOUBLE_CTRL_C", c.value);
    EXPECT_EQ(session::double_ctrl_c_required(), c.required) << c.value;
  }
}

TEST(CtrlCPress, SoftFirstPressThenInterrupt) {
  reset_recorder();
  std::atomic<bool> interrupted{false};
  testing::internal::CaptureStderr();
  auto first = dorv::runner::on_ctrl_c_press(false, true, interrupted);
  auto second = dorv::runner::on_ctrl_c_press(false, true, interrupted);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first.interrupt);
  EXPECT_TRUE(second.interrupt);
  EXPECT_EQ(first.window_ms, 1500u);
  EXPECT_TRUE(interrupted.load());
  EXPECT_NE(err.find("[dorv] Ctrl+C \u2014 press again within 1500ms to exit"), std::string::npos);
  EXPECT_GE(session::ctrl_c_recorder().elapsed_since_prior_ms.load(), 1u);
  EXPECT_EQ(session::ctrl_c_recorder().press_outcome.load(), 1);

  // A press long after the previous one is soft again.
  dorv::test::ScopedEnv env("DORV_CTRL_C_WINDOW_MS", "50");
  interrupted = false;
  std::this_thread::sleep_for(80ms);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dorv::runner::on_ctrl_c_press(false, true, interrupted).interrupt);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(interrupted.load());

  dorv::test::ScopedEnv off("DORV_NO_DOUBLE_CTRL_C", "1");
  reset_recorder();
  EXPECT_TRUE(dorv::runner::on_ctrl_c_press(false, true, interrupted).interrupt);
}

TEST(CtrlCPress, SignalsReachTheHandlerThread) {
  reset_recorder();
  std::atomic<bool> interrupted{false};
  {
    dorv::runner::ConsoleCtrlHandler handler(interrupted, false, true);
    testing::internal::CaptureStderr();
    ::raise(SIGINT);
    for (int i = 0; i < 100 && session::ctrl_c_recorder().press_outcome.load() == -1; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(interrupted.load()) << "a first press is soft";
    ::raise(SIGINT);
    for (int i = 0; i < 100 && !interrupted.load(); ++i) std::this_thread::sleep_for(10ms);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(interrupted.load());
    interrupted = false;
    ::raise(SIGTERM);
    for (int i = 0; i < 100 && !interrupted.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(interrupted.load()) << "termination interrupts at once";
    EXPECT_EQ(session::last_console_ctrl_kind(), dorv::ctrlc_forensics::CtrlEventKind::Term);
  }
}

TEST(CtrlCRecords, WrittenOnlyAfterAPressWithWhatHappened) {
  dorv::test::TempDir dir;
  reset_recorder();
  session::write_ctrl_c_event(dir.path(), dorv::ctrlc_forensics::CtrlCLaunchKind::Direct, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ctrl_c_events")) << "no press, no record";

  std::atomic<bool> interrupted{false};
  testing::internal::CaptureStderr();
  dorv::runner::on_ctrl_c_press(false, true, interrupted);
  testing::internal::GetCapturedStderr();
  session::note_ctrl_c_handoff(false, "daemon_unreachable");
  session::record_console_ctrl_code(3);
  session::write_ctrl_c_event(dir.path(), dorv::ctrlc_forensics::CtrlCLaunchKind::Direct, 130);
  auto events = session::load_recent_ctrl_c_events(dir.path(), 20);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exit_code, 130);
  EXPECT_EQ(events[0].handed_off, false);
  EXPECT_EQ(events[0].handoff_reason, "daemon_unreachable");
  EXPECT_EQ(events[0].ctrl_event_kind, dorv::ctrlc_forensics::CtrlEventKind::Unknown);
  EXPECT_EQ(events[0].press_kind, dorv::ctrlc_forensics::CtrlCPressKind::FirstSoft);
  EXPECT_FALSE(events[0].elapsed_since_prior_ms.has_value());
}
