/*
 * Exercises what a launch sets up to show its status: a publisher writing a per-process state
 * file, a status line command placed in the launch's settings, and toasts posted at start. The
 * first two tests run start_launch_status inside an inner scope, so that leaving the scope ends
 * the publisher and the state file must vanish. One launch brings a settings file, the other gets
 * one made for it and receives usage through a gateway callback. The last two call the toast and
 * label helpers directly, with a fake environment lookup and a fixed time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "runner/runner/launch_status.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/toast/statusline/command.hpp"
#include "ui/toast/statusline/state.hpp"

namespace dorv::runner {
namespace {

namespace sl = toast::statusline;

// HOME and the state folder point into the temporary folder, so the settings looked up and the
// files written stay inside the test.
TEST(LaunchStatus, PublisherAndStatusLineOfAClaudeLaunch) {
  test::TempDir root("dorv-launch-status");
  test::ScopedEnv home("HOME", root.path().string());
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (root.path() / "state").string());
  test::ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
  const auto project = root.path() / "proj";
  // The project has a status line command of its own. The launch replaces it in its settings but
  // must carry it along, which the chain check below proves.
  test::write_file(project / ".claude" / "settings.local.json",
                   R"({"statusLine":{"type":"command","command":"printf mine"}})");
  const auto settings_file = root.path() / "launch-settings.json";
  test::write_file(settings_file, R"({"hooks":{}})");

  launch_plan::LaunchPlan plan;
  plan.command = {"claude"};
  plan.cwd = project.string();
  foreground_runtime::HookTables tables;
  std::atomic<bool> interrupted{false};
  DirectRun run{plan, tables, false, interrupted};
  run.toasts = true;
  run.statusline = true;
  const std::optional<std::filesystem::path> prepared = settings_file;

  // The file is keyed by this process's id, the same id the installed command must carry as
  // --session-pid.
  const auto toast_file =
      sl::toast_file_path(root.path() / "state", static_cast<std::uint32_t>(::getpid()));
  {
    // The status lives just for this block. Its end takes the publisher away, and the toast file
    // has to go with it.
    auto status = start_launch_status(run, prepared);
    ASSERT_TRUE(status.publisher);
    EXPECT_TRUE(status.statusline_installed);
    EXPECT_EQ(sl::read_status_state(toast_file)->provider_label, "claude");
    auto doc = nlohmann::ordered_json::parse(test::slurp(settings_file));
    const auto cmd = doc["statusLine"]["command"].get<std::string>();
    // The text starts with a space, which leaves the program path in front of it open. The state
    // folder must stand in quotes, so a path with spaces stays one argument.
    EXPECT_NE(cmd.find(" statusline --session-pid " + std::to_string(::getpid()) +
                       " --state-dir \"" + (root.path() / "state").string() + "\""),
              std::string::npos)
        << cmd;
    // The 12 is the length of "--chain-b64 " with its space. The rest of the command is decoded to
    // its end, so the chain argument has to come last.
    EXPECT_EQ(sl::decode_chain_command(cmd.substr(cmd.find("--chain-b64 ") + 12)), "printf mine");
    EXPECT_TRUE(doc.contains("hooks"));
    // A "hot" event is published as a toast of severity warn.
    status.publisher->publish_toast(status_toast_update({"hot", "cpu", {}, std::nullopt, 1}));
    EXPECT_EQ(sl::read_status_state(toast_file)->toast->severity, sl::Severity::warn);
  }
  EXPECT_FALSE(std::filesystem::exists(toast_file));

  // Toasts off: no publisher and the settings stay as they were.
  run.toasts = false;
  // The first launch wrote its status line into this file, so it is reset before checking that
  // nothing is added.
  test::write_file(settings_file, R"({"hooks":{}})");
  auto off = start_launch_status(run, prepared);
  EXPECT_FALSE(off.publisher);
  EXPECT_EQ(test::slurp(settings_file), R"({"hooks":{}})");
}

TEST(LaunchStatus, ALaunchWithoutSettingsGetsAFileAndTheGatewayPublishesItsUsage) {
  test::TempDir root("dorv-launch-status");
  test::ScopedEnv home("HOME", root.path().string());
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (root.path() / "state").string());
  test::ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
  launch_plan::LaunchPlan plan;
  plan.command = {"claude"};
  plan.cwd = root.path().string();
  foreground_runtime::HookTables tables;
  std::atomic<bool> interrupted{false};
  DirectRun run{plan, tables, false, interrupted};
  run.toasts = true;
  run.statusline = true;

  foreground_runtime::PreparedBackendLaunch prepared;
  foreground_runtime::GatewayUsageListener listener;
  // Keeps the callback the launch hands over, so the test can play the gateway and call it both
  // during and after the publisher's life.
  prepared.attach_gateway_usage = [&](foreground_runtime::GatewayUsageListener l) {
    listener = std::move(l);
  };
  const auto toast_file =
      sl::toast_file_path(root.path() / "state", static_cast<std::uint32_t>(::getpid()));
  {
    auto status = start_launch_status(run, prepared);
    ASSERT_TRUE(status.publisher);
    // No settings were prepared beforehand, so start_launch_status has to create the file and
    // record it here.
    ASSERT_TRUE(prepared.settings);
    EXPECT_TRUE(status.statusline_installed);
    auto doc = nlohmann::ordered_json::parse(test::slurp(prepared.settings->path));
    EXPECT_NE(doc["statusLine"]["command"].get<std::string>().find(" statusline --session-pid "),
              std::string::npos);
    ASSERT_TRUE(listener);
    // The gateway update and the stored usage order their members differently: "healthy" comes
    // third here, but in StatusUsage it follows 3, 100, 20 and 7.
    listener({"codex", "gpt-x", "healthy", 3, 100, 20, 7, 0});
    const auto usage = sl::read_status_state(toast_file)->usage;
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, (sl::StatusUsage{"codex", "gpt-x", 3, 100, 20, 7, "healthy", 0}));
  }
  // The gateway may outlive the launch's publisher: a late update writes nothing.
  listener({"codex", "gpt-x", "healthy", 4, 100, 20, 7, 0});
  EXPECT_FALSE(std::filesystem::exists(toast_file));
}

TEST(LaunchStatus, StartToastsDemoAndSoul) {
  namespace tc = toast::compositor;
  auto queue = std::make_shared<tc::ToastQueue>();
  const tc::ToastSink sink = tc::SinkOverlay{queue};
  launch_plan::LaunchPlan plan;
  plan.soul_notice = "soul: reviewer";
  const auto now = std::chrono::steady_clock::now();
  // "+5" is read as 5 seconds, while zero, a word and a missing value fall back to 20.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {"+5", 5}, {"0", 20}, {"soon", 20}, {std::nullopt, 20}};
  for (const auto& [secs, expect] : cases) {
    // One queue serves all cases. Looking at it an hour ahead lets the toasts of the previous case
    // expire.
    queue->snapshot(now + std::chrono::hours(1), "cpu");  // empties the queue
    post_start_toasts(
        sink, plan,
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "DORV_TOAST_DEMO") return " build ok ";
          if (name == "DORV_TOAST_DEMO_SECS") return secs;
          return std::nullopt;
        },
        now);
    // Asking with the key "soul" puts that toast in the pinned place, which leaves the demo toast
    // as the other one.
    auto snap = queue->snapshot(now, "soul");
    ASSERT_TRUE(snap.pinned && snap.other);
    // The soul notice keeps its 12 seconds whatever the demo's duration is.
    EXPECT_EQ(snap.pinned->expires_at, now + std::chrono::seconds(12));
    EXPECT_EQ(snap.other->key, "demo");
    EXPECT_EQ(snap.other->text, "build ok");
    EXPECT_EQ(snap.other->expires_at, now + std::chrono::seconds(expect)) << secs.value_or("-");
  }
}

// A plan starts as "claude", the backend changes the label, and a model provider goes before the
// backend: Codex with Kimi gives "kimi".
TEST(LaunchStatus, ProviderLabels) {
  launch_plan::LaunchPlan plan;
  EXPECT_EQ(status_provider_label(plan), "claude");
  plan.backend = launch_plan::HarnessKind::Codex;
  EXPECT_EQ(status_provider_label(plan), "codex");
  plan.model_provider = launch_plan::ModelProvider::Kimi;
  EXPECT_EQ(status_provider_label(plan), "kimi");
}

}  // namespace
}  // namespace dorv::runner
