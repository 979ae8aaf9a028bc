#include "remote/remote_connect/peer_record.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect::transport {
namespace {

std::string record(std::string_view peer, std::int64_t ago) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return "{\"peer\":\"" + std::string(peer) + "\",\"seen\":" + std::to_string(now - ago) + "}";
}

TEST(RemotePeerRecord, PathOnlyForTheServiceOn443) {
  const std::filesystem::path home = "/h";
  auto path = [&](const char* u) { return peer_record_path(*parse_url(u), home); };
  EXPECT_EQ(path("wss://help.tovi.dev/ws/client"), home / ".dorv/cache/remote-peer.json");
  EXPECT_TRUE(path("https://help.tovi.dev:443/"));
  EXPECT_FALSE(path("https://help.tovi.dev:8443/"));
  EXPECT_FALSE(path("http://help.tovi.dev/"));
  EXPECT_FALSE(path("https://other.test/"));
  EXPECT_FALSE(peer_record_path(*parse_url("https://help.tovi.dev/"), std::nullopt));
}

TEST(RemotePeerRecord, ReadChecksAgePortSizeAndLinks) {
  test::TempDir dir("remote-peer");
  const auto p = dir.path() / "remote-peer.json";
  auto read = [&](const std::string& text) {
    test::write_file(p, text);
    auto r = read_peer_record(p);
    return r ? r->text() : std::string("none");
  };
  const std::int64_t day = 86400;
  EXPECT_EQ(read(record("203.0.113.7:443", 3 * day)), "203.0.113.7:443");
  EXPECT_EQ(read(record("[2001:db8::1]:443", 0)), "[2001:db8::1]:443");
  EXPECT_EQ(read(record("[fe80::1%2]:443", 0)), "[fe80::1%2]:443");
  EXPECT_EQ(read(record("203.0.113.7:443", 8 * day)), "none");
  EXPECT_EQ(read(record("203.0.113.7:443", -3600)), "none");
  EXPECT_EQ(read(record("203.0.113.7:8443", 0)), "none");
  EXPECT_EQ(read(record("example.test:443", 0)), "none");
  std::string extra = record("203.0.113.7:443", 0);
  extra.insert(1, "\"x\":[1,2],");
  EXPECT_EQ(read(extra), "203.0.113.7:443");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(read("[\"203.0.113.7:443\"," + std::to_string(now) + "]"), "203.0.113.7:443");
  std::string twice = record("203.0.113.7:443", 0);
  twice.insert(1, "\"peer\":\"198.51.100.1:443\",");
  EXPECT_EQ(read(twice), "none");
  std::string big = record("203.0.113.7:443", 0);
  big.insert(1, "\"pad\":\"" + std::string(257 - big.size(), 'x') + "\",");
  EXPECT_EQ(read(big), "none");
  EXPECT_EQ(read("{\"peer\":\"203.0.113.7:443\"}"), "none");
  EXPECT_EQ(read("not json"), "none");

  const auto target = dir.path() / "real.json";
  test::write_file(target, record("203.0.113.7:443", 0));
  std::filesystem::remove(p);
  std::filesystem::create_symlink(target, p);
  EXPECT_FALSE(read_peer_record(p));
}

TEST(RemotePeerRecord, WriteThenReadAndNeverThroughALink) {
  test::TempDir dir("remote-peer");
  const auto p = dir.path() / "cache" / "remote-peer.json";
  auto peer = *SocketAddress::parse("203.0.113.7:443");
  write_peer_record(p, peer);
  EXPECT_EQ(read_peer_record(p), peer);
  EXPECT_EQ(test::slurp(p).rfind("{\"peer\":\"203.0.113.7:443\",\"seen\":", 0), 0u);
  const auto other = dir.path() / "other.txt";
  test::write_file(other, "keep");
  std::filesystem::remove(p);
  std::filesystem::create_symlink(other, p);
  write_peer_record(p, peer);
  EXPECT_EQ(test::slurp(other), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(p));
  EXPECT_EQ(read_peer_record(p), peer);
}

}  // namespace
}  // namespace dorv::remote_connect::transport
