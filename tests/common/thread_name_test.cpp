#include "common/thread_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

// The name a thread is given is what it reads back, cut at 63 bytes on a character boundary for
// logs and at 15 for the kernel; a new thread starts unnamed.
TEST(ThreadName, KeptForLogsAndCutForTheKernel) {
  std::thread([] {
    EXPECT_EQ(common::thread_name(), "");
    common::set_thread_name("dorv-reload-gc");
    EXPECT_EQ(common::thread_name(), "dorv-reload-gc");

    const std::string long_name = std::string(62, 'a') + "\xc3\xa9" + "tail";  // é across byte 63
    common::set_thread_name(long_name);
    EXPECT_EQ(common::thread_name(), std::string(62, 'a'));
    EXPECT_EQ(common::kernel_thread_name(long_name), std::string(15, 'a'));
    common::set_thread_name("short");
    EXPECT_EQ(common::thread_name(), "short");
  }).join();
}
