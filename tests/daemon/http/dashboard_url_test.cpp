/*
 * Checks that the dashboard URL carries the port and token given.
 */
#include <gtest/gtest.h>

#include "daemon/http/dashboard_url.hpp"

TEST(DaemonHttp, DashboardUrl) {
  EXPECT_EQ(dorv::daemon::http::dashboard_url(8080, "t"), "http://127.0.0.1:8080/?token=t");
}
