#include "remote/remote_connect/connection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/remote_connect/python_service.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect::transport {
namespace {

using namespace std::chrono_literals;

RemoteSession session_for(int port, bool require_e2e = false) {
  RemoteSession s;
  s.origin = *parse_remote_origin("http://127.0.0.1:" + std::to_string(port));
  s.session.session_id = "s-1";
  s.session.keyword = "ABCDE-FGH23";
  s.session.client_token = "hc_" + std::string(20, 'a');
  s.session.ws_url =
      "ws://127.0.0.1:" + std::to_string(port) + "/ws/client?token=" + s.session.client_token;
  s.require_e2e = require_e2e;
  return s;
}

// The next message, polling the non-blocking connection up to a generous deadline.
common::Result<Message> next(RemoteConnection& c) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto m = receive(c);
    if (!m) return std::unexpected(m.error());
    if (*m) return std::move(**m);
    std::this_thread::sleep_for(5ms);
  }
  return common::fail(std::string("nothing arrived"));
}

template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RemoteConnection, PlaintextGreetingIsTheFirstMessage) {
  test_service::PythonService svc("ws_service.py", "plain");
  ASSERT_GT(svc.port(), 0) << "python3-websockets is needed";
  auto c = connect_remote(session_for(svc.port()));
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->encrypted());
  auto hello = next(**c);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->data, R"({"type": "hello"})");
  // Larger than one 16-bit length frame.
  const std::string big(70000, 'x');
  ASSERT_TRUE(send(**c, Message{Message::Kind::text, big, std::nullopt}));
  auto echo = next(**c);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->data, "echo:" + big);
  close_with_budget(**c, 1000, "", 2s);
  EXPECT_TRUE(eventually([&] {
    for (auto& l : svc.log())
      if (l.contains("close_code")) return l["close_code"] == 1000;
    return false;
  }));
  auto path = svc.log().at(0)["path"].get<std::string>();
  EXPECT_TRUE(path.ends_with("&resume=1&e2e=1")) << path;
}

TEST(RemoteConnection, EncryptedBothWaysAndATamperedFrameEndsWith4400) {
  test_service::PythonService svc("ws_service.py", "e2e");
  ASSERT_GT(svc.port(), 0);
  auto c = connect_remote(session_for(svc.port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->encrypted());
  ASSERT_TRUE(send(**c, Message{Message::Kind::text, "hi", std::nullopt}));
  auto echo = next(**c);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->kind, Message::Kind::text);
  EXPECT_EQ(echo->data, "echo:hi");
  ASSERT_TRUE(send(**c, Message{Message::Kind::text, "tamper", std::nullopt}));
  auto bad = next(**c);
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ(bad->kind, Message::Kind::close);
  EXPECT_EQ(bad->close_code, 4400);
  EXPECT_EQ(bad->data, "e2e");
  EXPECT_FALSE((*c)->encrypted()) << "keys dropped";
  auto after = send(**c, Message{Message::Kind::text, "more", std::nullopt});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "already closed");
  EXPECT_TRUE(eventually([&] {
    for (auto& l : svc.log())
      if (l.contains("close_code")) return l["close_code"] == 4400 && l["close_reason"] == "e2e";
    return false;
  }));
  // The service saw plaintext only after decrypting with keys it derived itself.
  bool saw = false;
  for (auto& l : svc.log())
    if (l.contains("received") && l["received"][1] == "hi") saw = true;
  EXPECT_TRUE(saw);
}

TEST(RemoteConnection, RefusalsAndRequiredEncryption) {
  {
    test_service::PythonService svc("ws_service.py", "reject");
    auto c = connect_remote(session_for(svc.port()));
    ASSERT_FALSE(c);
    EXPECT_TRUE(std::holds_alternative<Rejected>(c.error()));
  }
  {
    test_service::PythonService svc("ws_service.py", "busy");
    auto c = connect_remote(session_for(svc.port()));
    ASSERT_FALSE(c);
    ASSERT_TRUE(std::holds_alternative<Transient>(c.error()));
    EXPECT_EQ(std::get<Transient>(c.error()).message, "could not connect remote session");
  }
  {
    test_service::PythonService svc("ws_service.py", "plain");
    auto c = connect_remote(session_for(svc.port(), true));
    ASSERT_FALSE(c);
    ASSERT_TRUE(std::holds_alternative<Fatal>(c.error()));
    EXPECT_EQ(std::get<Fatal>(c.error()).message,
              "help.tovi.dev did not offer end-to-end encryption; refusing to continue in "
              "plaintext");
  }
  {
    auto s = session_for(1);
    auto c = connect_remote(s);
    ASSERT_FALSE(c);
    ASSERT_TRUE(std::holds_alternative<Transient>(c.error()));
    EXPECT_EQ(std::get<Transient>(c.error()).message, "cannot reach remote host");
  }
}

TEST(RemoteConnection, FirstEncryptedConnectionCarriesTheIdentityAndRequiresEncryption) {
  test::ScopedEnv window("DORV_REMOTE_STARTUP_WINDOW_SECS", "30");
  test_service::PythonService svc("ws_service.py", "e2e");
  ASSERT_GT(svc.port(), 0);
  auto s = session_for(svc.port());
  s.client_info = nlohmann::ordered_json{{"host", "h"}, {"user", "u"}, {"cwd", "/c"}};
  auto c = connect_within_startup_window(s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(s.require_e2e);
  EXPECT_FALSE(s.client_info) << "sent once";
  EXPECT_TRUE(eventually([&] {
    for (auto& l : svc.log())
      if (l.contains("received"))
        return l["received"][1] ==
               R"({"type":"client_info","client":{"host":"h","user":"u","cwd":"/c"}})";
    return false;
  }));
  // A rejected upgrade is not retried.
  test_service::PythonService reject("ws_service.py", "reject");
  auto r = session_for(reject.port());
  auto refused = connect_within_startup_window(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not connect remote session");
  EXPECT_EQ(reject.log().size(), 1u);
}

TEST(RemoteConnection, FrameEncodingIsMaskedWithTheRightLengths) {
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    std::string f = encode_frame(2, std::string(n, 'z'));
    const std::size_t head = n < 126 ? 2 : n <= 65535 ? 4 : 10;
    EXPECT_EQ(f.size(), head + 4 + n) << n;
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x82);
    EXPECT_TRUE(static_cast<unsigned char>(f[1]) & 0x80) << "client frames are masked";
  }
}

}  // namespace
}  // namespace dorv::remote_connect::transport
