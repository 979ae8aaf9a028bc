#include "install/self_install/windows_user_path.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace dorv::self_install::transaction {
namespace {

TEST(WindowsUserPath, PrependAndCompare) {
  EXPECT_EQ(prepend_install_dir("C:\\u\\bin", ""), "C:\\u\\bin");
  EXPECT_EQ(prepend_install_dir("C:\\u\\bin", "C:\\x"), "C:\\u\\bin;C:\\x");
  EXPECT_EQ(prepend_install_dir("C:\\u\\bin", "c:\\U\\BIN\\;C:\\x"), "c:\\U\\BIN\\;C:\\x");
  EXPECT_EQ(prepend_install_dir("C:\\u\\bin", "C:\\x;C:\\u\\bin"), "C:\\u\\bin;C:\\x;C:\\u\\bin");
  EXPECT_TRUE(same_windows_path("C:/Users/u/AppData/Local\\Programs",
                                "c:\\users\\U\\appdata\\local\\programs\\"));
  EXPECT_FALSE(same_windows_path("C:\\a", "C:\\ab"));
}

TEST(WindowsUserPath, Utf16Codec) {
  const std::string text = "C:\\Üser\\😀";
  auto enc = encode_user_path(text);
  EXPECT_EQ(enc.size() % 2, 0u);
  EXPECT_EQ(*decode_user_path(enc), text);
  EXPECT_EQ(decode_user_path("abc").error().message(), "User Path has malformed UTF-16 bytes");
  EXPECT_EQ(decode_user_path(std::string("a\0\0\0b\0", 6)).error().message(),
            "User Path contains an embedded NUL");
  EXPECT_TRUE(decode_user_path(std::string("\x00\xd8", 2))
                  .error()
                  .message()
                  .starts_with("User Path is not UTF-16: "));
}

TEST(WindowsUserPath, PlanDescribeAndApplyWithRollback) {
  auto plan = plan_windows_user_path("C:\\u\\bin", std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->new_value.kind, kRegExpandSz);
  EXPECT_EQ(describe_windows_user_path_plan("C:\\u\\bin", *plan),
            "write HKCU\\Environment\\Path (REG_EXPAND_SZ) from \"\" to \"C:\\u\\bin\"; prepend "
            "C:\\u\\bin; broadcast Environment change; verify OS-built User environment");
  EXPECT_FALSE(plan_windows_user_path("C:\\a;b", std::nullopt));
  const UserPathValue kept{encode_user_path("C:\\U\\BIN\\;C:\\x"), kRegSz};
  auto keep = plan_windows_user_path("C:\\u\\bin", kept);
  EXPECT_TRUE(describe_windows_user_path_plan("C:\\u\\bin", *keep).starts_with("keep "));
  EXPECT_FALSE(
      plan_windows_user_path("C:\\u\\bin", UserPathValue{std::string(70000, 'a'), kRegSz}));

  std::optional<UserPathValue> reg;
  int broadcasts = 0;
  UserPathStore store{[&]() -> common::Result<std::optional<UserPathValue>> { return reg; },
                      [&](const std::optional<UserPathValue>& v) -> common::Result<void> {
                        reg = v;
                        return {};
                      },
                      [&] { ++broadcasts; }};
  // A failed verification deletes the value it wrote again.
  auto r = apply_windows_user_path_plan(
      store, *plan, [] { return common::Result<void>(common::fail("not found")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not found");
  EXPECT_FALSE(reg);
  EXPECT_EQ(broadcasts, 2);
  EXPECT_TRUE(apply_windows_user_path_plan(store, *plan, [] { return common::Result<void>(); }));
  EXPECT_EQ(reg, plan->new_value);
  // The value changed since the plan: nothing is written.
  reg = UserPathValue{encode_user_path("C:\\other"), kRegSz};
  auto changed = apply_windows_user_path_plan(store, *plan, [] { return common::Result<void>(); });
  EXPECT_EQ(changed.error().message(), "User Path changed after consent");
  EXPECT_EQ(*decode_user_path(reg->data), "C:\\other");
}

TEST(WindowsUserPath, TerminalActivationCommands) {
  const std::string dir = "C:\\Users\\o'neil\\AppData\\Local\\Programs\\dorv\\bin";
  auto c = windows_terminal_activation_commands(dir);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->size(), 3u);
  const std::string q = "C:\\Users\\o''neil\\AppData\\Local\\Programs\\dorv\\bin";
  const std::string ps = "if (-not ([string]$env:Path).StartsWith('" + q +
                         ";', [StringComparison]::OrdinalIgnoreCase)) { $env:Path = '" + q +
                         ";' + $env:Path }";
  EXPECT_EQ((*c)[0], std::pair(std::string("PowerShell"), ps));
  EXPECT_EQ((*c)[1].first, "Command Prompt (new shell in this terminal)");
  std::string utf16 = encode_user_path(ps + "; & \"$env:SystemRoot\\System32\\cmd.exe\" /D /V:OFF");
  utf16.resize(utf16.size() - 2);
  EXPECT_EQ((*c)[1].second,
            "powershell.exe -NoLogo -NoProfile -EncodedCommand " + common::base64::encode(utf16));
  EXPECT_EQ((*c)[2], std::pair(std::string("Git Bash"),
                               std::string("export PATH=\"$(cygpath -u -- 'C:\\Users\\o'\\''neil"
                                           "\\AppData\\Local\\Programs\\dorv\\bin'):$PATH\"; "
                                           "hash -r")));
  const std::pair<std::string, std::string> refused[] = {
      {"", "missing install directory"},
      {"C:\\a;b", "install directory cannot be represented in a Windows Path"},
      {"C:\\a\nb", "install directory cannot be represented in a Windows Path"},
      {"C:\\\xff", "install directory is not UTF-8"}};
  for (const auto& [bad, why] : refused)
    EXPECT_EQ(windows_terminal_activation_commands(bad).error().message(), why) << bad;
  // RFC 4648's vectors.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : vectors) EXPECT_EQ(common::base64::encode(in), out);
}

TEST(WindowsUserPath, FreshProbeOutput) {
  auto same = [](std::string_view a, std::string_view b) { return same_windows_path(a, b); };
  const std::string exe = "C:\\Users\\u\\.local\\bin\\dorv.exe";
  EXPECT_TRUE(check_fresh_probe_output("  c:\\users\\u\\.local\\bin\\dorv.exe\r\ndorv 2.8.79\r\n",
                                       exe, "2.8.79", same));
  auto other = check_fresh_probe_output("C:\\Tools\\dorv.exe\ndorv 2.8.79", exe, "2.8.79", same);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "fresh User environment resolves dorv to C:\\Tools\\dorv.exe, expected " + exe);
  auto old = check_fresh_probe_output(exe + "\ndorv 2.8.78", exe, "2.8.79", same);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "fresh User environment returned dorv 2.8.78, expected dorv 2.8.79");
  EXPECT_EQ(check_fresh_probe_output(exe, exe, "2.8.79", same).error().message(),
            "fresh User environment returned , expected dorv 2.8.79");
}

}  // namespace
}  // namespace dorv::self_install::transaction
