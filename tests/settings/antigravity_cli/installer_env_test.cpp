#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/antigravity_cli/options.hpp"

TEST(InstallerEnvironment, PairsOnlyForSetUnicodeValues) {
  using dorv::antigravity_cli::env_var_pair;
  const char* name = "DORV_TEST_INSTALLER_PAIR";
  ::unsetenv(name);
  EXPECT_FALSE(env_var_pair(name));
  struct Case {
    const char* value;
    bool pair;
  } cases[] = {{"C:\\Users\\me\\AppData\\Local", true},
               {"", true},
               {"caf\xc3\xa9", true},
               {"\xff", false},
               {"\xed\xa0\x80", false}};  // an encoded surrogate is not Unicode either
  for (const auto& c : cases) {
    ::setenv(name, c.value, 1);
    auto p = env_var_pair(name);
    EXPECT_EQ(p.has_value(), c.pair) << c.value;
    if (p) {
      EXPECT_EQ(*p, (std::pair<std::string, std::string>{name, c.value}));
    }
  }
  ::unsetenv(name);
}
