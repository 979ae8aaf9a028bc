// The real Claude Code's interactive interface through a plain `dorv` in a real terminal,
// offline against the scripted loopback Messages upstream: the prompt typed into dorv's terminal
// reaches the agent, the model's answer comes back on the screen intact, and the agent's exit
// ends dorv with its code.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ravelproc/pty.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kClaude = dorv::test::real_claude_path();
constexpr const char* kKey = "sk-ant-api03-offline-test-key-000000";

// The text a terminal shows for the bytes, roughly: escape sequences dropped, cursor moves to
// the right (by a count, or to a column of the line) shown as spaces, since the agent's renderer
// draws the spaces between words that way.
std::string visible(std::string_view bytes) {
  std::string out;
  std::size_t col = 0;  // characters since the last carriage return or line feed
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    if (ch != '\x1b') {
      out += ch;
      if (ch == '\r' || ch == '\n')
        col = 0;
      else if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
        ++col;
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
      if (j < bytes.size() && (bytes[j] == 'C' || bytes[j] == 'G')) {
        const std::string digits(bytes.substr(i + 2, j - i - 2));
        const std::size_t n = digits.empty() ? 1 : std::stoul("0" + digits);
        const std::size_t to = bytes[j] == 'C' ? col + n : (n > 0 ? n - 1 : 0);
        const std::size_t pad = to > col ? to - col : 1;
        out.append(pad, ' ');
        col += pad;
      }
      i = j;
    } else if (i + 1 < bytes.size() && bytes[i + 1] == ']') {
      std::size_t j = bytes.find('\x07', i);
      i = j == std::string_view::npos ? bytes.size() : j;
    } else {
      ++i;
    }
  }
  return out;
}

struct Screen {
  ravelproc::NativePtyProcess& pty;
  std::string text;
  bool wait_for(std::string_view what, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (visible(text).find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto c = pty.read_chunk(0.1);
      if (!c) return visible(text).find(what) != std::string::npos;
      if (*c) text += **c;
    }
    return true;
  }
  void type(std::string_view bytes) {
    for (char ch : bytes) {
      (void)pty.write(std::string(1, ch), false);
      std::this_thread::sleep_for(20ms);
    }
  }
};

}  // namespace

TEST(RealClaudeUi, APromptTypedIntoDorvsTerminalIsAnsweredOnScreen) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_symlink(kClaude, bin / "claude");
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  const std::string key = kKey;
  // A user who has been through Claude Code's first-run questions for this folder and key.
  std::ofstream(home / ".claude.json")
      << R"({"hasCompletedOnboarding":true,"theme":"dark","bypassPermissionsModeAccepted":true,)"
      << R"("customApiKeyResponses":{"approved":[")" << key.substr(key.size() - 20)
      << R"("],"rejected":[]},"projects":{")" << work.string()
      << R"(":{"hasTrustDialogAccepted":true,"hasCompletedProjectOnboarding":true}}})";
  dorv::test::FakeMessagesUpstream upstream(
      // Every request gets the same answer: the agent also asks for a session title.
      dir.path(), R"([{"text":"Plain answer from the scripted model."},)"
                  R"({"text":"Plain answer from the scripted model."},)"
                  R"({"text":"Plain answer from the scripted model."}])");
  ASSERT_TRUE(upstream.ready());

  std::vector<std::pair<std::string, std::string>> env{
      {"HOME", home.string()},       {"PATH", bin.string() + ":/usr/bin:/bin"},
      {"TERM", "xterm-256color"},    {"ANTHROPIC_BASE_URL", upstream.base_url()},
      {"ANTHROPIC_API_KEY", key},    {"IS_SANDBOX", "1"},
      {"DISABLE_TELEMETRY", "1"},    {"DISABLE_AUTOUPDATER", "1"},
      {"DORV_DAEMON_TEST_MODE", "1"}};
  auto created =
      ravelproc::NativePtyProcess::create({DORV_EXE, "--no-daemon"}, work.string(), env, 40, 120);
  ASSERT_TRUE(created.has_value());
  auto& pty = **created;
  ASSERT_TRUE(pty.start().has_value());
  Screen s{pty, {}};
  ASSERT_TRUE(s.wait_for("bypass permissions", 60s)) << s.text.substr(0, 4000);
  std::this_thread::sleep_for(1s);
  s.type("say something");
  std::this_thread::sleep_for(300ms);
  s.type("\r");
  EXPECT_TRUE(s.wait_for("Plain answer from the scripted model.", 60s))
      << s.text.substr(s.text.size() > 6000 ? s.text.size() - 6000 : 0);
  EXPECT_NE(upstream.requests().find("say something"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  // Ctrl+D twice on an empty prompt ends the agent.
  s.type("\x04");
  std::this_thread::sleep_for(300ms);
  s.type("\x04");
  // dorv ends with the agent; what it still prints (the reaper's report) is read on the way.
  std::optional<std::int32_t> code;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!code && std::chrono::steady_clock::now() < end) {
    if (auto c = pty.read_chunk(0.2); c && *c) s.text += **c;
    if (auto w = pty.wait(0.1)) code = *w;
  }
  ASSERT_TRUE(code.has_value()) << visible(s.text).substr(0, 6000);
  EXPECT_EQ(*code, 0);
}
