#include <gtest/gtest.h>

#include "shims/shim_telemetry/environment.hpp"

TEST(ShimTelemetry, DorvEnvironment) {
  char a[] = "DORV_=1", b[] = "dorv_x=2", c[] = "DORVX=3", d[] = "DORV_DAEMON_HTTP_TOKEN=s",
       e[] = "DORV_DAEMON_HTTP_TOKEN2=t", f[] = "DORV_MODE=\xff";
  char* env[] = {a, b, c, d, e, f, nullptr};
  auto pairs = dorv::shim_telemetry::dorv_environment(env);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "DORV_");
  EXPECT_EQ(pairs[1].first, "DORV_DAEMON_HTTP_TOKEN2");
  EXPECT_EQ(pairs[2].second, "\xff");
}
