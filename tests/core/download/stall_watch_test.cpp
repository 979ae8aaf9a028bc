/*
 * Checks how a download's stall limit is read from the environment, how a body that goes silent
 * turns into an error, and how the progress line is formatted. The stall test uses a loopback
 * server and a limit of one second, so it takes real time to run.
 */
#include "core/download/stall_watch.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace {

using dorv::download::install_stall_secs;
using dorv::test::ScopedEnv;

TEST(StallLimit, ReadFromTheVariable) {
  // Surrounding blanks and one plus sign are accepted. Zero, signs without digits, negative
  // numbers, trailing letters, bytes that are not UTF-8 and a number too large for 64 bits give
  // the default of 120.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 120}, {"", 120},    {"  ", 120}, {"+", 120},
      {"0", 120},          {"12x", 120}, {"-5", 120}, {"99999999999999999999", 120},
      {" 300 ", 300},      {"+45", 45},  {"1", 1},    {"\xff", 120}};
  for (const auto& [value, want] : cases) {
    ScopedEnv v(dorv::download::kStallVariable, value);
    EXPECT_EQ(install_stall_secs(), want) << value.value_or("(unset)");
  }
}

TEST(StallWatch, ASilentBodyFailsWithTheStallMessage) {
  ScopedEnv v(dorv::download::kStallVariable, "1");
  // Headers and a first piece, then nothing more while the connection stays open.
  vantor_test::LoopbackServer server([](const vantor_test::SeenRequest&) {
    vantor_test::Reply r;
    r.raw = [](int fd) {
      (void)vantor_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      // Outlasts the one-second limit, so the client gives up before the connection closes.
      std::this_thread::sleep_for(std::chrono::seconds(5));
    };
    return r;
  });
  const std::string url = server.base() + "/script";
  auto req = vantor_api::http::default_get_request(url);
  // The stall limit takes effect as the request's read timeout, so it must be set before the
  // request is executed.
  req.read_timeout = std::chrono::seconds(install_stall_secs());
  auto resp = vantor_api::http::execute_blocking(req);
  ASSERT_TRUE(resp) << resp.error().message();
  dorv::download::StallWatch watch(resp->body(), url);
  bool over = false;
  auto body = dorv::download::read_watched(watch, 1000, over);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "no progress from " + url +
                                   " for 1 s; the install stalled (there is no limit on total "
                                   "install time; set DORV_INSTALL_STALL_SECS to wait longer)");
  // The three bytes of "abc" that arrived before the silence are still counted.
  EXPECT_EQ(watch.total(), 3u);
}

}  // namespace

TEST(StallWatch, ProgressLineFigures) {
  using dorv::download::format_bytes;
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KiB");
  EXPECT_EQ(format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(format_bytes(3ull << 30), "3.0 GiB");
  // GiB is the largest unit, so 5 TiB is shown as 5 * 1024 GiB.
  EXPECT_EQ(format_bytes(5ull << 40), "5120.0 GiB");
  // Not capped at the expected total, and no percentage.
  EXPECT_EQ(dorv::download::progress_line("dl", 1001, 1000, 1.0),
            "dl: 1001 B of 1000 B (1001 B/s)");
  EXPECT_EQ(dorv::download::progress_line("dl", 2048, std::nullopt, 2.0),
            "dl: 2.0 KiB (1.0 KiB/s)");
}
