#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "settings/config/command.hpp"
#include "settings_support/pty_child.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::config;
using dorv::test::TempHome;

namespace {
struct Cwd {
  std::filesystem::path old = std::filesystem::current_path();
  explicit Cwd(const std::filesystem::path& p) { std::filesystem::current_path(p); }
  ~Cwd() { std::filesystem::current_path(old); }
};
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(const char* n, const char* v) : name(n) {
    if (auto* o = ::getenv(n)) old = o;
    if (v)
      ::setenv(n, v, 1);
    else
      ::unsetenv(n);
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};
}  // namespace

TEST(ConfigSet, AssignmentsTable) {
  struct Case {
    const char* assignment;
    const char* pointer;  // nullptr: refused with `error`
    const char* value;
    const char* error;
  } cases[] = {
      {"context.quorix.enabled=true", "/context/quorix/enabled", "true", nullptr},
      {"launch.model=gpt-5", "/launch/model", "\"gpt-5\"", nullptr},
      {"launch.model=\"quoted\"", "/launch/model", "\"quoted\"", nullptr},
      {"a.b=", "/a/b", "\"\"", nullptr},
      {"a.b=two words", "/a/b", "\"two words\"", nullptr},
      {"a.b=x=y", "/a/b", "\"x=y\"", nullptr},
      {"a.b={\"k\": [1, 2]}", "/a/b", "{\"k\":[1,2]}", nullptr},
      {"context.quorix.enabled=yes", nullptr, nullptr,
       "context.quorix.enabled must be true or false"},
      {"a..b=1", nullptr, nullptr, "settings keys must be dot-separated names"},
      {"=1", nullptr, nullptr, "settings keys must be dot-separated names"},
      {"a.b c=1", nullptr, nullptr, "settings keys must be dot-separated names"},
      {"a.b", nullptr, nullptr, "expected KEY=VALUE, for example context.quorix.enabled=true"},
  };
  for (const auto& c : cases) {
    auto p = parse_config_assignment(c.assignment);
    if (c.pointer) {
      ASSERT_TRUE(p) << c.assignment << ": " << p.error().message();
      EXPECT_EQ(p->pointer, c.pointer);
      EXPECT_EQ(p->value, c.value) << c.assignment;
    } else {
      ASSERT_FALSE(p) << c.assignment;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  // Too deep for the reader is still JSON, not a text: it goes on as written, to be refused by the
  // approved change, rather than being stored as a string.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(parse_config_assignment("a.b=" + deep)->value, deep);
  EXPECT_EQ(parse_config_assignment("context.quorix.enabled=" + deep).error().message(),
            "context.quorix.enabled must be true or false");
  EXPECT_EQ(parse_config_assignment("context.quorix.enabled=true")->reason,
            "Set context.quorix.enabled using dorv config set");
}

TEST(ConfigSet, DryRunProposesWithoutAWindow) {
  TempHome h;
  testing::internal::CaptureStdout();
  EXPECT_EQ(dispatch_config_command(true, ConfigCommand{ConfigCommand::Set{"a.b=1"}}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[dorv] dry-run: would propose a.b=1\n");
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
}

TEST(ConfigShow, OutsideARepositoryAndUnknownKeysWarnOnce) {
  TempHome h;
  h.write_settings(R"({"foo":1,"bar":2,"codex":{}})");
  auto dir = h.path() / "plain";
  std::filesystem::create_directories(dir);
  Cwd cwd(dir);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_config_command(false, ConfigCommand{ConfigCommand::Show{false}}), 0);
  auto out = testing::internal::GetCapturedStdout();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.starts_with("global: " + h.settings().string() +
                              "\nlocal: (not inside a git repository)\n\nmerged:\n{\n"))
      << out;
  EXPECT_EQ(out.find("\nlocal:\n"), std::string::npos);
  EXPECT_NE(out.find("\nglobal:\n{"), std::string::npos);
  // The file now holds the defaults; only the user's own strays are named, in order.
  EXPECT_EQ(err,
            "[dorv] warning: global settings contain unknown top-level keys (foo, bar); "
            "preserving them\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_config_command(false, ConfigCommand{ConfigCommand::Show{true}}), 0);
  auto json = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // once per process
  auto view = dorv::settings::Document::parse(json);
  EXPECT_TRUE(view["paths"]["local"].is_null());
  EXPECT_TRUE(view["local"].is_null());
  EXPECT_EQ(view.begin().key(), "paths");
}

TEST(ConfigShow, InsideARepositoryWithoutLocalFile) {
  TempHome h;
  auto repo = h.path() / "repo";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(repo / "src");
  Cwd cwd(repo / "src");
  testing::internal::CaptureStdout();
  EXPECT_EQ(dispatch_config_command(false, ConfigCommand{ConfigCommand::Show{false}}), 0);
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("local: " + (repo / ".dorv" / "settings.json").string() + " (not found)\n"),
            std::string::npos)
      << out;
}

TEST(ConfigEdit, EditorChoiceAndSplitting) {
  EnvVar v("VISUAL", "   ");
  EnvVar e("EDITOR", "code --wait");
  EXPECT_EQ(*choose_editor_command(std::string("  ")),
            (std::vector<std::string>{"code", "--wait"}));
  EXPECT_EQ(*choose_editor_command(std::string("'my editor' -x")),
            (std::vector<std::string>{"my editor", "-x"}));
  EXPECT_EQ(choose_editor_command(std::string("\"open")).error().message(),
            "failed to parse editor command `\"open`: missing closing quote");
  EXPECT_EQ(choose_editor_command(std::string("\"\"")).error().message(),
            "editor command is empty");
  EnvVar e2("EDITOR", nullptr);
  EXPECT_EQ(*choose_editor_command(std::nullopt), default_editor_command());
}

TEST(ConfigEdit, LocalFileIsCreatedThenTheEditorRuns) {
  TempHome h;
  auto repo = h.path() / "repo";
  std::filesystem::create_directories(repo / ".git");
  Cwd cwd(repo);
  auto log = h.path() / "editor.log";
  auto script = h.path() / "fake-editor";
  h.write(script, "#!/bin/sh\necho \"$@\" > " + log.string() + "\nexit ${FAKE_EXIT:-0}\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      dispatch_config_command(true, ConfigCommand{ConfigCommand::Edit{true, script.string()}}), 0);
  auto local = repo / ".dorv" / "settings.json";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[dorv] dry-run: would open " + local.string() + "\n");
  EXPECT_NE(TempHome::read(local).find("\"daemon\""), std::string::npos);
  EXPECT_EQ(dispatch_config_command(
                false, ConfigCommand{ConfigCommand::Edit{true, script.string() + " --wait"}}),
            0);
  EXPECT_EQ(TempHome::read(log), "--wait " + local.string() + "\n");
  EnvVar fail("FAKE_EXIT", "2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      dispatch_config_command(false, ConfigCommand{ConfigCommand::Edit{false, script.string()}}),
      1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: editor exited with 2\n");
  testing::internal::CaptureStderr();
  std::filesystem::remove_all(repo / ".git");
  EXPECT_EQ(dispatch_config_command(false, ConfigCommand{ConfigCommand::Edit{true, std::nullopt}}),
            1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: not inside a git repository; `dorv config edit --local` writes repo "
            ".dorv/settings.json\n");
}

TEST(ConfigEdit, EditorSharesOurStandardStreamsAndStartFailuresAreNamed) {
  TempHome h;
  auto log = h.path() / "fds.log";
  auto script = h.path() / "fd-editor";
  // The editor must get our terminal: its stdin and stderr are the very files ours are.
  h.write(script,
          "#!/bin/sh\nreadlink /proc/$$/fd/0 /proc/$$/fd/2 > " + log.string() + "\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(run_editor({script.string(), "file"}));
  // A stream this process does not have (a closed stdin under CI) is left out on both sides.
  std::string expected;
  for (const char* fd : {"/proc/self/fd/0", "/proc/self/fd/2"}) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd, ec);
    if (!ec) expected += target.string() + "\n";
  }
  EXPECT_EQ(TempHome::read(log), expected);

  EXPECT_EQ(run_editor({(h.path() / "no-such-editor").string(), "f"}).error().message(),
            "failed to start editor: No such file or directory (os error 2)");
  h.write(h.path() / "killed", "#!/bin/sh\nkill -9 $$\n");
  std::filesystem::permissions(h.path() / "killed", std::filesystem::perms::owner_all);
  auto killed = run_editor({(h.path() / "killed").string()});
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().message().starts_with("editor exited with "))
      << killed.error().message();
}

// On a real terminal the editor reads it: it stays in the terminal's foreground group (a child
// of its own group would stop on its first read) and its input is what the user types.
TEST(ConfigEdit, EditorReadsTheTerminalUnderARealPty) {
  TempHome h;
  auto log = h.path() / "typed.log";
  auto script = h.path() / "reading-editor";
  h.write(script, "#!/bin/sh\nread line\nprintf 'got:%s for %s\\n' \"$line\" \"$1\" > " +
                      log.string() + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string home = "HOME=" + h.path().string();
  std::string state = "DORV_DAEMON_STATE_DIR=" + (h.path() / "state").string();
  auto run = dorv::test::run_in_pty(
      [&](int slave) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        std::vector<std::string> argv = {DORV_EXE, "config", "edit", "--editor", script.string()};
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {home.data(), state.data(), path, nullptr};
        ::execve(DORV_EXE, cargv.data(), envp);
        return 127;
      },
      {"hello\r"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(TempHome::read(log),
            "got:hello for " + (h.path() / ".dorv" / "settings.json").string() + "\n");
}

TEST(ConfigQuorix, LocalLayerTurnsItOnForClaudeAndCodexOnly) {
  TempHome h;
  auto repo = h.path() / "repo";
  std::filesystem::create_directories(repo / ".git");
  h.write(repo / ".dorv" / "settings.json", R"({"context":{"quorix":{"enabled":true}}})");
  h.write(h.path() / ".quorix" / "SOUL.md", "be kind");
  auto on = context_quorix_enabled(true, repo);
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(*on);
  EXPECT_NE((*on)->find("Quorix SOUL.md is at " +
                        std::filesystem::canonical(h.path() / ".quorix" / "SOUL.md").string()),
            std::string::npos);
  EXPECT_FALSE(*context_quorix_enabled(false, repo));
  h.write(repo / ".dorv" / "settings.json", R"({"context":{"quorix":{"enabled":"yes"}}})");
  EXPECT_EQ(context_quorix_enabled(true, repo).error().message(),
            "context.quorix.enabled must be true or false");
}

#include "cli/args/args.hpp"

TEST(ConfigQuorix, TheLaunchPersonalityContextByBackend) {
  TempHome h;
  Cwd cwd(h.path());
  h.write_settings(R"({"context":{"quorix":{"enabled":true}}})");
  h.write(h.path() / ".quorix" / "SOUL.md", "x");
  auto none = launch_personality_context(dorv::settings::HarnessKind::OpenCode);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto codex = launch_personality_context(dorv::settings::HarnessKind::Codex);
  ASSERT_TRUE(codex && *codex);
  EXPECT_TRUE((*codex)->starts_with("Optional personality context: Quorix SOUL.md is at "));
  std::filesystem::remove(h.path() / ".quorix" / "SOUL.md");
  auto r = launch_personality_context(dorv::settings::HarnessKind::Claude);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot resolve optional Quorix personality file "));
  EXPECT_TRUE(r.error().message().ends_with(
      "; disable with `dorv config set context.quorix.enabled=false`"));
}
