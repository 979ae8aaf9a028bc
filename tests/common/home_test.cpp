#include "common/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets one variable for the test's life, restoring the old value afterwards.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using common::HomeSource;

TEST(HomeDir, UserprofileThenHomeWithEmptyValuesUnset) {
  {
    ScopedVar u("USERPROFILE", "/profile"), h("HOME", "/home/x");
    EXPECT_EQ(common::home_dir(HomeSource::environment), "/profile");
  }
  {
    ScopedVar u("USERPROFILE", ""), h("HOME", "/home/x");
    EXPECT_EQ(common::home_dir(HomeSource::environment), "/home/x");
  }
  ScopedVar u("USERPROFILE", nullptr), h("HOME", "");
  EXPECT_EQ(common::home_dir(HomeSource::environment), std::nullopt);
  // Only the passwd lookup is left; it names this user's own folder.
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw && pw->pw_dir && *pw->pw_dir)
    EXPECT_EQ(common::home_dir(HomeSource::environment_or_passwd), pw->pw_dir);
}

}  // namespace
