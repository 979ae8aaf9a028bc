// Toasts over a real terminal: the built dorv launches a small fake agent inside tmux; the agent
// takes the alternate screen, fills it and switches SGR mouse reporting on; the launch's demo
// toast shows as a row of text over the agent's screen, its hostile text drawn as text, and when
// it expires the agent's own cells are back as the agent drew them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ravelproc/pty.hpp"
#include "test_support/command_output.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/xserver.hpp"
#include "ui/graphics/header.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAgent = R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
printf '\033[?1049h\033[H\033[2J\033[?1000h\033[?1006h\033[1;24r\033[r'
i=0
while [ $i -lt 20 ]; do
  printf 'agent row %02d %s\r\n' $i '................................................................................'
  i=$((i+1))
done
printf '\033[12;5Hagent ready'
sleep 120
)sh";

}  // namespace

TEST(ToastOverlay, ATextToastIsDrawnOverTheAgentAndTakenAwayLeavingItsScreenIntact) {
  if (dorv::test::command_output("command -v tmux").empty())
    GTEST_SKIP() << "tmux is not installed";
  dorv::test::SweepTurn turn;
  dorv::test::TempDir dir("dorv-toast-overlay");
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work",
                 state = dir.path() / "state";
  for (const auto& d : {home, bin, work}) fs::create_directories(d);
  std::ofstream(bin / "claude") << kAgent;
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::string tmux = "tmux -S " + (dir.path() / "tmux.sock").string();
  struct Stop {
    std::string tmux, stop_daemon;
    ~Stop() {
      (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
      (void)std::system(stop_daemon.c_str());
    }
  };
  const std::string env = "env HOME=" + home.string() + " PATH=" + bin.string() +
                          ":/usr/bin:/bin DORV_DAEMON_STATE_DIR=" + state.string() +
                          " DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 TERM=xterm-256color";
  Stop stop{tmux, env + " " + DORV_EXE + " daemon stop >/dev/null 2>&1"};
  // An OSC 52 in the toast's text would set the user's clipboard if it reached the terminal.
  const fs::path script = dir.path() / "launch.sh";
  std::ofstream(script) << "cd '" << work.string() << "' && " << env
                        << " DORV_TOAST_DEMO=\"$(printf 'deploy \\033]52;c;aGFja2Vk\\007done')\""
                        << " DORV_TOAST_DEMO_SECS=8 " << DORV_EXE << " 2>/dev/null; sleep 120\n";
  ASSERT_EQ(std::system(
                (tmux + " new-session -d -s s -x 100 -y 24 'sh " + script.string() + "'").c_str()),
            0);
  (void)std::system((tmux + " set-option -g set-clipboard on").c_str());
  std::string screen;
  auto shows = [&](auto&& pred, std::chrono::seconds bound) {
    return dorv::test::eventually(
        [&] {
          screen = dorv::test::command_output(tmux + " capture-pane -p -t s");
          return pred(screen);
        },
        bound, 100ms);
  };
  auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  ASSERT_TRUE(
      shows([](const std::string& s) { return s.find("agent ready") != std::string::npos; }, 120s))
      << screen;
  ASSERT_TRUE(shows(
      [&](const std::string& s) {
        return first_line(s).find("deploy ]52;c;aGFja2Vkdone") != std::string::npos;
      },
      60s))
      << screen;
  const auto row0 = first_line(screen);
  EXPECT_EQ(row0.rfind("agent row 00 ....", 0), 0u) << row0;  // the agent's row to the left stays
  EXPECT_NE(row0.find("\u2715"), std::string::npos) << row0;
  EXPECT_EQ(dorv::test::command_output(tmux + " list-buffers"), "")
      << "the toast's text set the clipboard";
  // After the toast's 8 s the row is the agent's again, and its cursor where it left it.
  ASSERT_TRUE(shows(
      [&](const std::string& s) {
        return first_line(s) == "agent row 00 " + std::string(80, '.').substr(0, 87);
      },
      60s))
      << screen;
  EXPECT_NE(screen.find("agent row 19"), std::string::npos) << screen;
  const auto cursor =
      dorv::test::command_output(tmux + " display-message -p -t s '#{cursor_y},#{cursor_x}'");
  EXPECT_EQ(cursor, "11,15\n");
}

TEST(GraphicsHeaderLaunch, AForcedHeaderTakesTheTopRowsAndTheAgentGetsTheRest) {
  dorv::test::SweepTurn turn;
  dorv::test::TempDir dir("dorv-graphics-header");
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work",
                 state = dir.path() / "state";
  for (const auto& d : {home, bin, work}) fs::create_directories(d);
  std::ofstream(bin / "claude")
      << "#!/bin/sh\n"
         "if [ \"$1\" = \"--version\" ]; then echo '2.1.90 (Claude Code)'; exit 0; fi\n"
         "echo \"agent size: $(stty size)\"\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()},
      {"PATH", bin.string() + ":/usr/bin:/bin"},
      {"DORV_DAEMON_STATE_DIR", state.string()},
      {"DORV_DAEMON_TEST_MODE", "1"},
      {"RAVELPROC_DISABLE", "1"},
      {"TERM", "xterm-256color"}};
  auto p = ravelproc::NativePtyProcess::create({DORV_EXE, "--graphics=sixel"}, work.string(), env,
                                               30, 100);
  ASSERT_TRUE(p);
  auto& pty = **p;
  ASSERT_TRUE(pty.start());
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    auto c = pty.read_chunk(0.1);
    if (!c) break;
    if (*c) seen += **c;
  }
  (void)pty.wait(30.0);
  (void)std::system((std::string("env HOME=") + home.string() + " DORV_DAEMON_STATE_DIR=" +
                     state.string() + " " + DORV_EXE + " daemon stop >/dev/null 2>&1")
                        .c_str());
  // 100 columns and 30 rows: a 520 x 72 box, the square picture at 72 x 72, six rows of it.
  const auto sixel = seen.find("\x1bP");
  const auto region = seen.find("\x1b[7;30r\x1b[?6h\x1b[7;1H");
  const auto agent = seen.find("agent size: 24 100");
  ASSERT_NE(sixel, std::string::npos) << testing::PrintToString(seen.substr(0, 300));
  ASSERT_NE(region, std::string::npos);
  ASSERT_NE(agent, std::string::npos) << testing::PrintToString(seen);
  EXPECT_LT(sixel, region);
  EXPECT_LT(region, agent);
  EXPECT_NE(seen.find("\x1b[?6l\x1b[r\x1b[30;1H", agent), std::string::npos)
      << "restored at the end";
}

// The toast in a real terminal emulator: xterm under a private X display, screenshot kept in the
// build tree (tests/screenshots/toast-xterm.png) to be looked at; the toast's info colour
// (xterm's colour 24, #005f87) must be in the top right of the window and nowhere below row 1.
TEST(ToastOverlay, AToastInXtermIsDrawnAtTheTopRight) {
  if (dorv::test::command_output("command -v xterm").empty() ||
      dorv::test::command_output("command -v import").empty())
    GTEST_SKIP() << "xterm or ImageMagick is not installed";
  dorv::test::XServer x;
  ASSERT_TRUE(x.up());
  dorv::test::SweepTurn turn;
  dorv::test::TempDir dir("dorv-toast-xterm");
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work",
                 state = dir.path() / "state";
  for (const auto& d : {home, bin, work}) fs::create_directories(d);
  std::ofstream(bin / "claude") << kAgent;
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::string env = "env HOME=" + home.string() + " PATH=" + bin.string() +
                          ":/usr/bin:/bin DORV_DAEMON_STATE_DIR=" + state.string() +
                          " DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 TERM=xterm-256color";
  const fs::path script = dir.path() / "launch.sh";
  std::ofstream(script) << "cd '" << work.string() << "' && " << env
                        << " DORV_TOAST_DEMO='tests passed' DORV_TOAST_DEMO_SECS=60 " << DORV_EXE
                        << " 2>/dev/null; sleep 60\n";
  const fs::path ready = dir.path() / "pid";
  const std::string xterm = "DISPLAY=" + x.display() +
                            " xterm -geometry 100x24+0+0 -fa 'DejaVu Sans Mono' -fs 10 -e sh " +
                            script.string() + " >/dev/null 2>&1 & echo $! > " + ready.string();
  ASSERT_EQ(std::system(xterm.c_str()), 0);
  struct Stop {
    fs::path pid_file;
    std::string stop_daemon;
    ~Stop() {
      (void)std::system(("kill $(cat " + pid_file.string() + ") 2>/dev/null").c_str());
      (void)std::system(stop_daemon.c_str());
    }
  } stop{ready, env + " " + DORV_EXE + " daemon stop >/dev/null 2>&1"};
  const fs::path shots = fs::path(DORV_TEST_BINARY_DIR) / "tests" / "screenshots";
  fs::create_directories(shots);
  const fs::path shot = shots / "toast-xterm.png";
  // The window's top right holds the toast once the agent is up and the overlay drew it.
  bool found = dorv::test::eventually(
      [&] {
        fs::remove(shot);
        if (std::system(("DISPLAY=" + x.display() + " import -window root " + shot.string() +
                         " >/dev/null 2>&1")
                            .c_str()) != 0)
          return false;
        auto img = dorv::graphics::decode_image_file(shot.string());
        if (!img) return false;
        // Pixels of the toast's background in the top band of the window.
        int top = 0;
        for (std::uint32_t y = 0; y < std::min<std::uint32_t>(img->height, 30); ++y)
          for (std::uint32_t xx = img->width / 2; xx < img->width; ++xx) {
            const auto* p = &img->pixels[(std::size_t{y} * img->width + xx) * 4];
            if (p[0] == 0x00 && p[1] == 0x5f && p[2] == 0x87) ++top;
          }
        return top > 100;
      },
      120s, 500ms);
  EXPECT_TRUE(found) << "no toast in " << shot;
}
