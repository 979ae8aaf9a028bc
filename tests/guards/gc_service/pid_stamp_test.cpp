/*
 * Checks that a name made of two numbers joined by `__` parses into a 32-bit and a 64-bit unsigned
 * value, and that malformed or overflowing names give nullopt.
 */
#include "guards/gc_service/pid_stamp.hpp"

#include <gtest/gtest.h>

namespace dorv::daemon::gc_service {
namespace {

TEST(PidStampName, Parses) {
  EXPECT_EQ(parse_pid_stamp_name("1234__1700000000000"),
            std::make_pair(1234u, std::uint64_t{1700000000000}));
  // One leading plus is accepted on either number.
  EXPECT_EQ(parse_pid_stamp_name("+7__+8"), std::make_pair(7u, std::uint64_t{8}));
  EXPECT_EQ(parse_pid_stamp_name("4294967295__18446744073709551615"),
            std::make_pair(4294967295u, UINT64_MAX));
  for (const char* bad : {"1234__", "__5", "1__2__3", "4294967296__1", "1__18446744073709551616",
                          "-1__2", "+__2", "12", "a__1"})
    EXPECT_EQ(parse_pid_stamp_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace dorv::daemon::gc_service
