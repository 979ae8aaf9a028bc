/*
 * Loads shared libraries at run time and fills function pointers by symbol name. A failed open
 * returns an error, while failed lookups are gathered in the binder, to be asked for after the
 * binds.
 */
#include "common/dl_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DlLibrary, AMissingLibraryIsAnErrorNamingIt) {
  auto h = common::dl::open_local("libdorv-no-such-library.so.0");
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().message().find("cannot load libdorv-no-such-library.so.0: "),
            std::string::npos)
      << h.error().message();
}

TEST(DlLibrary, TheBinderFillsFoundSlotsAndNamesTheFirstMissingOne) {
  auto h = common::dl::open_local("libc.so.6");
  ASSERT_TRUE(h) << h.error().message();
  common::dl::Binder bind(*h);
  decltype(&std::strlen) len = nullptr;
  // Starts non-null so the check below proves that a failed bind clears the slot.
  void (*absent)() = reinterpret_cast<void (*)()>(1);
  void (*absent2)() = nullptr;
  bind(len, "strlen");
  EXPECT_TRUE(bind.complete());
  bind(absent, "dorv_no_such_symbol");
  bind(absent2, "dorv_no_such_symbol_either");
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("four"), 4u);
  EXPECT_EQ(absent, nullptr);
  EXPECT_FALSE(bind.complete());
  EXPECT_EQ(bind.missing(), "dorv_no_such_symbol");
}

}  // namespace
