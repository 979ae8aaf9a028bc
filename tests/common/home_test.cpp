/*
 * Finds the user's home folder from USERPROFILE, then HOME, then, if the caller allows it, the
 * passwd entry of the effective user. An empty variable counts as unset.
 */
#include "common/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

using common::HomeSource;
using dorv::test::ScopedEnv;

TEST(HomeDir, UserprofileThenHomeWithEmptyValuesUnset) {
  {
    ScopedEnv u("USERPROFILE", "/profile"), h("HOME", "/home/x");
    EXPECT_EQ(common::home_dir(HomeSource::environment), "/profile");
  }
  {
    ScopedEnv u("USERPROFILE", ""), h("HOME", "/home/x");
    EXPECT_EQ(common::home_dir(HomeSource::environment), "/home/x");
  }
  ScopedEnv u("USERPROFILE", std::nullopt), h("HOME", "");
  EXPECT_EQ(common::home_dir(HomeSource::environment), std::nullopt);
  // Only the passwd lookup is left; it names this user's own folder.
  const passwd* pw = ::getpwuid(::geteuid());
  // A user id may have no passwd entry, and then there is nothing to compare with.
  if (pw && pw->pw_dir && *pw->pw_dir) {
    EXPECT_EQ(common::home_dir(HomeSource::environment_or_passwd), pw->pw_dir);
  }
}

TEST(HomeDir, CurrentUserEntryMatchesThePasswdFile) {
  const passwd* pw = ::getpwuid(::geteuid());
  auto u = common::current_user_entry();
  // Both must agree on absence too. The return below keeps a null pw from being read.
  ASSERT_EQ(u.has_value(), pw != nullptr);
  if (!pw) return;
  EXPECT_EQ(u->name, pw->pw_name);
  EXPECT_EQ(u->home, pw->pw_dir);
  EXPECT_EQ(u->shell, pw->pw_shell);
}

}  // namespace
