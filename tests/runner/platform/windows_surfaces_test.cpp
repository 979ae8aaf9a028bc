// The Windows console surfaces kept as pure logic: virtual-terminal modes and their restore, the
// terminal host of the drop target, the drop-target texts, the native reader's key translation
// and input mode; and the runtime-cache hop.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "runner/platform/windows/console_input.hpp"
#include "runner/platform/windows/console_modes.hpp"
#include "runner/platform/windows/trampoline.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::platform::windows;
namespace fs = std::filesystem;

namespace {

// Stands in for a console handle and logs each attempted mode. The closures from api() hold this
// object's address, so it must outlive them and must not be moved.
struct FakeConsole {
  std::uint32_t mode = 0;
  std::uint32_t refuse_bits = 0;  // a set that contains these fails
  std::vector<std::uint32_t> sets;
  ConsoleHandleApi api() {
    return {[this] { return std::optional<std::uint32_t>(mode); },
            [this](std::uint32_t m) {
              // Logged before the refusal check, so refused attempts show up in the list too,
              // while mode keeps its old value.
              sets.push_back(m);
              if (m & refuse_bits) return false;
              mode = m;
              return true;
            }};
  }
};

}  // namespace

TEST(ConsoleModes, VirtualTerminalModesAndTheirRestore) {
  // Input gains 0x200, which gives 0x3F7; output gains 0x4 and 0x8, so 0x3 becomes 0xF.
  FakeConsole in{0x1F7}, out{0x3};
  auto ia = in.api(), oa = out.api();
  auto saved = enable_console_vt_modes_on(&ia, &oa);
  EXPECT_EQ(saved, (SavedConsoleModes{true, 0x1F7, true, 0x3}));
  EXPECT_EQ(in.mode, 0x1F7u | 0x200u);
  EXPECT_EQ(out.mode, 0xFu);
  restore_console_modes_on(saved, &ia, &oa);
  EXPECT_EQ(in.mode, 0x1F7u);
  EXPECT_EQ(out.mode, 0x3u);

  // An output console that rejects DISABLE_NEWLINE_AUTO_RETURN still gets VT processing.
  FakeConsole picky{0x1, kDisableNewlineAutoReturn};
  auto pa = picky.api();
  saved = enable_console_vt_modes_on(nullptr, &pa);
  // The first try, 0x1 + 0x4 + 0x8 = 0xD, holds the refused bit; the second drops just that bit
  // and gives 0x5.
  EXPECT_EQ(picky.sets, (std::vector<std::uint32_t>{0xD, 0x5}));
  EXPECT_TRUE(saved.output_saved);
  // The saved mode is the one from before both tries. A null input handle leaves the input side
  // marked as not saved.
  EXPECT_EQ(saved.output_mode, 0x1u);
  EXPECT_FALSE(saved.input_saved);
  // No console here: nothing is saved, nothing restored.
  EXPECT_EQ(enable_console_vt_modes(), SavedConsoleModes{});
}

TEST(ConsoleModes, TerminalHostByEnvironmentAndParentChain) {
  std::map<std::string, std::string> vars{{"WT_SESSION", "x"}};
  // Reads vars by reference, so each edit of the map below changes what the next call sees.
  EnvLookup env = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Entries hold name, pid and parent pid. From 10 the walk goes to 9, 8 and 7, passes
  // OpenConsole.exe and matches the terminal's name in spite of its case.
  const std::vector<ProcessEntry> snap{{"dorv.exe", 10, 9},
                                       {"pwsh.exe", 9, 8},
                                       {"OpenConsole.exe", 8, 7},
                                       {"windowsterminal.EXE", 7, 1},
                                       {"explorer.exe", 1, 1}};
  EXPECT_EQ(detect_terminal_host(env, 10, snap),
            (TerminalHost{TerminalHost::Kind::WindowsTerminal, 7}));
  // A pid that the snapshot lacks gives no chain to follow, so WT_SESSION alone does not settle
  // the host.
  EXPECT_EQ(detect_terminal_host(env, 99, snap).kind, TerminalHost::Kind::Unknown);
  vars["TERM_PROGRAM"] = "WezTerm";
  // A variable of another terminal outweighs WT_SESSION and a parent chain that still leads to
  // Windows Terminal.
  EXPECT_EQ(detect_terminal_host(env, 10, snap).kind, TerminalHost::Kind::OtherHost);
  vars.erase("TERM_PROGRAM");
  vars.erase("WT_SESSION");
  // The chain alone is not enough either: pid 7 is still in it, but WT_SESSION is gone.
  EXPECT_EQ(detect_terminal_host(env, 10, snap).kind, TerminalHost::Kind::Unknown);
  vars["WEZTERM_PANE"] = "";
  // An empty value counts as not set.
  EXPECT_FALSE(is_wezterm_or_vscode(env));
  // A process that is its own parent ends the walk.
  vars["WT_SESSION"] = "x";
  EXPECT_EQ(detect_terminal_host(env, 5, {{"a.exe", 5, 5}}).kind, TerminalHost::Kind::Unknown);
}

TEST(ConsoleModes, DropTargetTexts) {
  EXPECT_EQ(describe_drop_target_error(register_console_drop_target()),
            "console drop target is Windows-only");
  // The first number picks the text; the second is printed as eight lower-case hex digits.
  EXPECT_EQ(describe_drop_target_error({3, 0x80004005}),
            "OleInitialize failed (HRESULT 0x80004005)");
  EXPECT_EQ(describe_drop_target_error({4, 0x8000ffff}),
            "RegisterDragDrop failed (HRESULT 0x8000ffff)");
  EXPECT_EQ(describe_drop_target_error({5}), "failed to spawn drag-drop refresh worker thread");
}

TEST(NativeConsoleInput, KeyTranslationAndInputMode) {
  using ravelproc::terminal_input::TerminalInputEvent;
  auto key = [](std::uint16_t vk, std::uint16_t repeat, bool shift, bool ctrl, bool alt) {
    TerminalInputEvent e;
    e.vk = vk;
    e.repeat = repeat;
    e.shift = shift;
    e.ctrl = ctrl;
    e.alt = alt;
    e.bytes = vk == 13 ? "\r" : "\x16";
    return e;
  };
  int attempts = 0;
  console_input::ImagePaste none = [&](bool) -> std::optional<std::string> {
    ++attempts;
    return std::nullopt;
  };
  console_input::ImagePaste image = [](bool) { return std::optional<std::string>("[img]"); };
  // Shift alone turns Enter into ESC and CR, once per repeat; with Ctrl or Alt added the key's own
  // bytes pass, and a repeat of 0 counts as 1.
  EXPECT_EQ(console_input::translate_key_event(key(13, 3, true, false, false), false, none),
            "\x1b\r\x1b\r\x1b\r");
  EXPECT_EQ(console_input::translate_key_event(key(13, 1, true, true, false), false, none), "\r");
  EXPECT_EQ(console_input::translate_key_event(key(13, 1, true, false, true), false, none), "\r");
  EXPECT_EQ(console_input::translate_key_event(key(13, 0, true, false, false), false, none),
            "\x1b\r");
  // Each of the 2 repeats asks for an image. With none to paste, the key's bytes come out once,
  // not twice.
  EXPECT_EQ(console_input::translate_key_event(key(86, 2, false, true, false), false, none),
            "\x16");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(console_input::translate_key_event(key(86, 2, true, true, false), false, image),
            "[img][img]");
  // Clears 0x47 and sets 0x8: 0x1F7 - 0x47 + 0x8 = 0x1B8.
  EXPECT_EQ(console_input::native_input_mode(0x1F7), 0x1B8u);
  auto started = console_input::start(false);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "native console input requires an attached Windows console stdin");
}

TEST(RuntimeCache, TheCopyIsMadeOnceAndACopyNeverHopsAgain) {
  dorv::test::TempHome home;
  const fs::path exe = home.path() / "bin" / "dorv";
  home.write(exe, "#!/bin/sh\nexit 0\n");
  {
    // The inner block ends this override before the variable is set again further down.
    dorv::test::ScopedEnv off("DORV_USE_RUNTIME_CACHE", std::nullopt);
    EXPECT_EQ(trampoline::hop_to_runtime_cache(std::nullopt, {}).value(), std::nullopt);
  }
  auto cached = trampoline::ensure_cached_executable(exe);
  ASSERT_TRUE(cached.has_value()) << cached.error().message();
  EXPECT_EQ(*cached, home.path() / ".dorv" / "runtime" / "dorv-2.8.78" / "dorv");
  EXPECT_EQ(dorv::test::TempHome::read(*cached), "#!/bin/sh\nexit 0\n");
  // Present: returned as it is, nothing copied again.
  home.write(exe, "changed");
  EXPECT_EQ(dorv::test::TempHome::read(*trampoline::ensure_cached_executable(exe)),
            "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(trampoline::is_running_from_runtime_cache(*cached));
  home.write(home.path() / ".dorv" / "runtime" / "dorv-1.0.0" / "dorv", "old");
  // A copy in another version's folder counts too; the test is on the place, not on the current
  // version.
  EXPECT_TRUE(trampoline::is_running_from_runtime_cache(home.path() / ".dorv" / "runtime" /
                                                        "dorv-1.0.0" / "dorv"));
  EXPECT_FALSE(trampoline::is_running_from_runtime_cache(exe));
  // The daemon and the worker never hop, even when asked to.
  dorv::test::ScopedEnv on("DORV_USE_RUNTIME_CACHE", "");
  EXPECT_EQ(trampoline::hop_to_runtime_cache("__daemon", {}).value(), std::nullopt);
  EXPECT_EQ(trampoline::hop_to_runtime_cache("__worker", {}).value(), std::nullopt);
}

// The relay gives the copy's exit code back for the caller to end with; a copy that cannot start
// is an error.
TEST(RuntimeCache, TheRelayReturnsTheCopysExitCode) {
  dorv::test::TempHome home;
  const fs::path exe = home.path() / "bin" / "dorv";
  // The script ends with its first argument as exit code, so the checks cover both the passing of
  // arguments and the way back of the code.
  home.write(exe, "#!/bin/sh\nexit \"$1\"\n");
  // Without the execute bit the script could not be started.
  fs::permissions(exe, fs::perms::owner_all);
  EXPECT_EQ(trampoline::run_relaying_stdio(exe, {"7"}).value(), 7);
  EXPECT_EQ(trampoline::run_relaying_stdio(exe, {"0"}).value(), 0);
  EXPECT_FALSE(trampoline::run_relaying_stdio(home.path() / "missing", {}).has_value());
}
