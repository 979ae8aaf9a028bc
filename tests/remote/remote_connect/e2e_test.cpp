#include "remote/remote_connect/e2e.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect::e2e {
namespace {

using nlohmann::json;

std::string b64(std::string_view s) {
  return common::base64::encode(s);
}
std::string b64(const Key32& k) {
  return b64(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
std::string unb64(const std::string& s) {
  return *common::base64::decode(s);
}

Key32 key_of(std::string_view raw) {
  Key32 k{};
  std::memcpy(k.data(), raw.data(), 32);
  return k;
}

// The X25519 key pair of RFC 7748 section 6.1 ("Bob"), the service's key in these tests.
const std::string kServerSecret = unb64("XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=");
const std::string kServerPublic = unb64("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");

json offer_json() {
  return json{{"type", "e2e_offer"},
              {"v", 1},
              {"suite", std::string(kSuite)},
              {"key", b64(kServerPublic)},
              {"nonce", b64(std::string(32, '\x07'))}};
}

TEST(RemoteE2e, OfferChecksComeInOrder) {
  const std::string unsupported =
      "help.tovi.dev offered an unsupported end-to-end encryption version";
  const std::string malformed = "help.tovi.dev sent a malformed end-to-end encryption offer";
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", [](json&) {}, ""},
      {"v 2", [](json& j) { j["v"] = 2; }, unsupported},
      {"v 1.0", [](json& j) { j["v"] = 1.0; }, unsupported},
      {"v \"1\"", [](json& j) { j["v"] = "1"; }, unsupported},
      {"v -1", [](json& j) { j["v"] = -1; }, unsupported},
      {"other suite", [](json& j) { j["suite"] = "x25519-aes"; }, unsupported},
      {"bad version before bad key", [](json& j) { j["v"] = 2, j["key"] = 5; }, unsupported},
      {"key unpadded",
       [](json& j) {
         auto k = j["key"].get<std::string>();
         j["key"] = k.substr(0, 43);
       },
       malformed},
      {"key url-safe", [](json& j) { j["key"] = b64(std::string(32, '\xfb')).replace(0, 1, "-"); },
       malformed},
      {"key 31 bytes", [](json& j) { j["key"] = b64(std::string(31, 'a')); }, malformed},
      {"nonce 33 bytes", [](json& j) { j["nonce"] = b64(std::string(33, 'a')); }, malformed},
      {"nonce missing", [](json& j) { j.erase("nonce"); }, malformed},
  };
  for (const auto& c : cases) {
    json j = offer_json();
    c.change(j);
    auto r = parse_offer(j);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.what;
      EXPECT_EQ(b64((*r)->key), b64(kServerPublic));
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
  // Not an offer at all: the connection is plaintext.
  for (json j : {json{{"type", "hello"}}, json(nullptr), json("e2e_offer"), json{{"v", 1}}}) {
    auto r = parse_offer(j);
    ASSERT_TRUE(r) << j.dump();
    EXPECT_FALSE(*r) << j.dump();
  }
}

TEST(RemoteE2e, AcceptNamesTheClientKeyAndNonceInOrder) {
  auto keys = generate_client_keys();
  ASSERT_TRUE(keys) << keys.error().message();
  auto a = accept_message(*keys);
  EXPECT_EQ(a.dump().rfind(R"({"type":"e2e_accept","v":1,"key":")", 0), 0u) << a.dump();
  EXPECT_EQ(a["key"].get<std::string>().size(), 44u);
  EXPECT_EQ(unb64(a["nonce"].get<std::string>()),
            std::string(reinterpret_cast<const char*>(keys->nonce.data()), 32));
}

TEST(RemoteE2e, LowOrderServiceKeyIsRefused) {
  auto keys = generate_client_keys();
  ASSERT_TRUE(keys);
  E2eOffer offer{};  // all-zero key
  auto s = derive_keys(*keys, offer, "sess");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "help.tovi.dev sent an invalid encryption key");
}

TEST(RemoteE2e, NoncesAndTranscriptBinding) {
  EXPECT_EQ(nonce_of(0), (std::array<std::uint8_t, 12>{}));
  EXPECT_EQ(nonce_of(1), (std::array<std::uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto keys = generate_client_keys();
  ASSERT_TRUE(keys);
  E2eOffer offer{key_of(kServerPublic), {}};
  EXPECT_NE(transcript_hash(*keys, offer, "session-a"), transcript_hash(*keys, offer, "session-b"));
  auto a = derive_keys(*keys, offer, "session-a");
  auto b = derive_keys(*keys, offer, "session-b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->send_key, b->send_key);
  EXPECT_NE(a->send_key, a->receive_key);
}

TEST(RemoteE2e, CountersNeverWrap) {
  E2eState s;
  s.send_counter = UINT64_MAX;
  auto r = seal_frame(s, 0, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encrypted channel exhausted");
  s.receive_counter = UINT64_MAX;
  EXPECT_FALSE(open_frame(s, std::string(40, '\xe2')));
}

// The service's side written independently in Python derives the same keys: frames sealed here
// open there and the other way round.
json run_peer(const json& request) {
  test::TempDir dir("remote-e2e");
  const auto in = dir.path() / "request.json";
  test::write_file(in, request.dump());
  const std::string cmd = "/usr/bin/python3 " DORV_TEST_SOURCE_DIR
                          "/tests/remote/remote_connect/e2e_peer.py < " +
                          in.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return json::parse(out, nullptr, false);
}

TEST(RemoteE2e, FramesOpenOnAnIndependentPeerAndBack) {
  auto keys = generate_client_keys();
  ASSERT_TRUE(keys);
  const Key32 server_nonce = key_of(std::string(32, '\x07'));
  auto parsed = parse_offer(offer_json());
  ASSERT_TRUE(parsed && *parsed);
  auto state = derive_keys(*keys, **parsed, "sess-01");
  ASSERT_TRUE(state) << state.error().message();

  auto text = seal_frame(*state, 0, "abc");
  auto empty = seal_frame(*state, 1, "");
  ASSERT_TRUE(text && empty);
  EXPECT_EQ(text->size(), 21u);
  EXPECT_EQ(empty->size(), 18u);

  json req{{"labels", {kTranscriptLabel, kClientToServerLabel, kServerToClientLabel}},
           {"session_id", "sess-01"},
           {"server_secret", b64(kServerSecret)},
           {"server_nonce", b64(server_nonce)},
           {"client_key", b64(keys->public_key)},
           {"client_nonce", b64(keys->nonce)},
           {"open", {b64(*text), b64(*empty)}},
           {"seal", {{0, b64("hello")}, {1, b64(std::string("\0\1", 2))}, {2, b64("x")}}}};
  json ans = run_peer(req);
  ASSERT_TRUE(ans.is_object()) << "python3 with cryptography is needed";
  EXPECT_EQ(unb64(ans["server_key"]), kServerPublic);
  EXPECT_EQ(ans["opened"], (json{{0, b64("abc")}, {1, b64("")}}));

  const auto sealed = ans["sealed"];
  auto first = open_frame(*state, unb64(sealed[0]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 0);
  EXPECT_EQ(first->bytes, "hello");
  // A replayed frame meets the next counter and fails its tag.
  EXPECT_FALSE(open_frame(*state, unb64(sealed[0])));

  // A fresh state per check: a refused frame uses up its counter.
  auto fresh = [&] { return std::move(*derive_keys(*keys, **parsed, "sess-01")); };
  {
    E2eState s = fresh();
    ASSERT_TRUE(open_frame(s, unb64(sealed[0])));
    auto second = open_frame(s, unb64(sealed[1]));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, 1);
    EXPECT_EQ(second->bytes, std::string("\0\1", 2));
    EXPECT_FALSE(open_frame(s, unb64(sealed[2]))) << "kind 2";
  }
  {
    E2eState s = fresh();
    std::string tampered = unb64(sealed[0]);
    tampered[3] ^= 1;
    EXPECT_FALSE(open_frame(s, tampered));
    EXPECT_EQ(s.receive_counter, 1u);
  }
  {
    E2eState s = fresh();
    std::string f = unb64(sealed[0]);
    EXPECT_FALSE(open_frame(s, f.substr(0, 17)));
    f[0] = 'x';
    EXPECT_FALSE(open_frame(s, f));
  }
}

}  // namespace
}  // namespace dorv::remote_connect::e2e
