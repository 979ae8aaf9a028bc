#include "install/self_install/windows_user_path.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dorv::self_install::transaction
