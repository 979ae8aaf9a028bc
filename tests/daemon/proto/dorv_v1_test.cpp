// Golden bytes of the dorv.v1 envelopes, checked against protoc as the oracle.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/client/lines.hpp"
#include "daemon/proto/dorv_v1.hpp"

namespace pb = dorv::proto::dorv_v1;
namespace wire = dorv::daemon::wire;
using wire::DaemonRequest;
using wire::DaemonResponse;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// protoc --decode of `data` as `message`: the text form, or "" when protoc refused it.
std::string protoc_decode(std::string_view message, std::string_view data) {
  namespace fs = std::filesystem;
  fs::path in = fs::temp_directory_path() / ("dorv-proto-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(in, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  std::string cmd = "protoc --proto_path=" DORV_TEST_SOURCE_DIR "/proto --decode=dorv.v1." +
                    std::string(message) + " dorv/v1/daemon.proto < " + in.string() +
                    " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  fs::remove(in);
  return out;
}

std::string request_payload(const DaemonRequest& r, std::string id = "") {
  auto f = dorv::daemon::client::encode_request_frame(r, std::move(id));
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? f->first : std::string();
}

std::string response_payload(const DaemonResponse& r) {
  auto m = pb::response_member(r);
  EXPECT_TRUE(m);
  return pb::encode_daemon_to_client({*m, ""});
}

wire::SessionSnapshot sample_session() {
  wire::SessionSnapshot s;
  s.id = "sess-1-1";
  s.kind = wire::SessionKind::Pty;
  s.command = {"claude", "--x"};
  s.cwd = "/repo";
  s.daemon_pid = 10;
  s.worker_pid = 11;
  s.worker_port = 65535;
  s.root_pid = 12;
  s.exit_code = -1;
  s.ctrl_c = wire::CtrlCProfile{};
  s.ctrl_c->cli_pid = 0;
  s.ctrl_c->fast_path = true;
  return s;
}

}  // namespace

TEST(DorvV1Golden, MemberBodies) {
  namespace rq = wire::request;
  namespace rs = wire::response;
  struct Case {
    const char* name;
    std::string got, want;
  };
  wire::CtrlCProfile fast;
  fast.fast_path = true;
  wire::CtrlCProfile zero_pid;
  zero_pid.cli_pid = 0;
  Case cases[] = {
      {"adopt_kill packed", pb::request_member(rq::AdoptKill{{1, 300}, std::nullopt})->body,
       bytes({0x0A, 0x03, 0x01, 0xAC, 0x02})},
      {"adopt_kill empty reason", pb::request_member(rq::AdoptKill{{}, ""})->body,
       bytes({0x12, 0x00})},
      {"shutdown zero identity",
       pb::request_member(rq::Shutdown{std::nullopt, wire::ProcessIdentity{}})->body,
       bytes({0x12, 0x00})},
      {"exited -1", pb::worker_server_member(wire::worker::Exited{-1})->body,
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"exited 0", pb::worker_server_member(wire::worker::Exited{0})->body, ""},
      {"attach rows 0",
       pb::worker_client_member(wire::worker::Attach{std::nullopt, 0, std::nullopt})->body,
       bytes({0x10, 0x00})},
      {"metrics 0.0", pb::response_member(rs::Metrics{0, 0.0f})->body, ""},
      {"metrics 12.5", pb::response_member(rs::Metrics{0, 12.5f})->body,
       bytes({0x15, 0x00, 0x00, 0x48, 0x41})},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;

  std::string p;
  pb::encode_ctrl_c_profile(fast, p);
  EXPECT_EQ(hex(p), "50 01");
  p.clear();
  pb::encode_ctrl_c_profile(zero_pid, p);
  EXPECT_EQ(hex(p), "08 00");
  auto back = pb::decode_ctrl_c_profile(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cli_pid, std::optional<std::uint32_t>(0));
}

TEST(DorvV1Golden, RequestIdAndEmptyMembers) {
  auto framed = request_payload(wire::request::Metrics{}, "daemon-request");
  EXPECT_EQ(hex(framed), hex(bytes({0x52, 0x00, 0xA2, 0x06, 0x0E}) + "daemon-request"));
  EXPECT_EQ(pb::encode_client_to_daemon({}), "");
  // The empty-oneof envelope, and one from a newer sender with member 15, both miss the request.
  for (std::string payload :
       {std::string(), bytes({0x7A, 0x00}) + bytes({0xA2, 0x06, 0x01}) + "x"}) {
    auto r = pb::decode_client_to_daemon(payload, wire::kProtobufPayload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing daemon request proto-v1 payload");
  }
}

TEST(DorvV1Golden, ProtocAgreesWithTheHandWrittenBytes) {
  namespace rq = wire::request;
  wire::CtrlCProfile prof;
  prof.cli_pid = 42;
  prof.cli_handoff_ms = 7;
  std::string req = request_payload(rq::Interrupt{"sess-9", prof}, "cli-1");
  EXPECT_EQ(protoc_decode("ClientToDaemon", req),
            "interrupt {\n  session_id: \"sess-9\"\n  profile {\n    cli_pid: 42\n    "
            "cli_handoff_ms: 7\n  }\n}\nrequest_id: \"cli-1\"\n");
  std::string created = response_payload(wire::response::Created{sample_session()});
  std::string text = protoc_decode("DaemonToClient", created);
  EXPECT_NE(text.find("kind: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("worker_port: 65535"), std::string::npos);
  EXPECT_NE(text.find("exit_code: -1"), std::string::npos);
  EXPECT_NE(text.find("detachable: false"), std::string::npos);
  EXPECT_NE(text.find("daemon_pid_start: 0"), std::string::npos);
  EXPECT_NE(text.find("ctrl_c {\n      cli_pid: 0\n      fast_path: true"), std::string::npos);
  EXPECT_EQ(text.find("session_json"), std::string::npos);
}

TEST(DorvV1Golden, SessionRoundTripKeepsOptionalsAndDefaults) {
  auto s = sample_session();
  s.attachable = false;
  auto r = pb::decode_daemon_to_client(response_payload(wire::response::Session{s}),
                                       wire::kProtobufPayload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<wire::response::Session>(*r).session, s);

  pb::SessionSnapshotMsg unset;  // four booleans unset
  unset.kind = 1;
  auto rec = pb::session_from_proto("not json", unset);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->attachable);
  EXPECT_FALSE(rec->detachable || rec->background || rec->repeat_running);
  EXPECT_EQ(rec->kind, wire::SessionKind::Subprocess);
}

TEST(DorvV1Golden, SessionConversionErrors) {
  struct Case {
    std::int32_t kind;
    std::uint32_t port;
    const char* want;
  } cases[] = {
      {0, 1, "missing session kind proto-v1 payload"},
      {3, 1, "invalid session kind enum value 3"},
      {-1, 1, "invalid session kind enum value -1"},
      {2, 65536, "session.worker_port value 65536 exceeds u16::MAX"},
      {7, 70000, "invalid session kind enum value 7"},
  };
  for (const auto& c : cases) {
    pb::SessionSnapshotMsg m;
    m.kind = c.kind;
    m.worker_port = c.port;
    auto r = pb::session_from_proto("", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto empty = pb::session_from_proto("", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "json conversion failed: EOF while parsing a value at line 1 column 0");
}

TEST(DorvV1Golden, DecodeRulesAndErrors) {
  // Packed and one-per-key pids decode alike; unknown field 99 is skipped; the last member wins.
  auto packed = pb::decode_client_to_daemon(
      bytes({0x32, 0x07, 0x08, 0x01, 0x08, 0xAC, 0x02, 0x9A, 0x06}) + bytes({0x00}),
      wire::kProtobufPayload);
  ASSERT_FALSE(packed);  // the unknown field's length runs past the member
  auto ok = pb::decode_client_to_daemon(bytes({0x12, 0x03, 0x0A, 0x01, 'a', 0x32, 0x05, 0x08, 0x01,
                                               0x08, 0xAC, 0x02, 0x98, 0x06, 0x05}),
                                        wire::kProtobufPayload);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<wire::request::AdoptKill>(*ok).pids, (std::vector<std::uint32_t>{1, 300}));

  auto no_profile =
      pb::decode_client_to_daemon(bytes({0x2A, 0x03, 0x0A, 0x01, 's'}), wire::kProtobufPayload);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error().message(), "missing ctrl-c profile proto-v1 payload");
  auto no_identity = pb::decode_client_to_daemon(bytes({0x62, 0x00}), wire::kProtobufPayload);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().message(), "missing client process identity proto-v1 payload");
  auto empty_identity =
      pb::decode_client_to_daemon(bytes({0x62, 0x02, 0x0A, 0x00}), wire::kProtobufPayload);
  ASSERT_TRUE(empty_identity);

  auto bad_utf8 = pb::decode_client_to_daemon(bytes({0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28}),
                                              wire::kProtobufPayload);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(),
            "proto-v1 decode failed: failed to decode Protobuf message: SessionRequest.session_id: "
            "ClientToDaemon.request: invalid string value: data is not UTF-8 encoded");

  auto resize = pb::decode_worker_client_payload(bytes({0x1A, 0x04, 0x08, 0x80, 0x80, 0x04}),
                                                 wire::kProtobufPayload);
  ASSERT_FALSE(resize);
  EXPECT_EQ(resize.error().message(), "resize.rows value 65536 exceeds u16::MAX");
  auto unknown = pb::decode_client_to_daemon("x", 0x12345678);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported dorv payload_protocol 0x12345678");
  EXPECT_EQ(pb::decode_worker_server_payload("", wire::kProtobufPayload).error().message(),
            "missing worker server message proto-v1 payload");
}

TEST(DorvV1Golden, WorkerMessagesRoundTrip) {
  wire::worker::Attach a;
  ravelproc::pty::TerminalCapabilities t;
  t.term = "xterm";
  a.terminal = t;
  a.cols = 80;
  auto m = pb::worker_client_member(a);
  ASSERT_TRUE(m);
  auto back = pb::decode_worker_client_payload(pb::encode_worker_client_envelope({*m}),
                                               wire::kProtobufPayload);
  ASSERT_TRUE(back) << back.error().message();
  const auto& got = std::get<wire::worker::Attach>(*back);
  EXPECT_EQ(got.terminal, a.terminal);
  EXPECT_EQ(got.rows, std::nullopt);
  EXPECT_EQ(got.cols, std::optional<std::uint16_t>(80));
  auto bad_json = pb::decode_worker_client_payload(bytes({0x0A, 0x05, 0x0A, 0x01, '{', 0x10, 0x01}),
                                                   wire::kProtobufPayload);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind, wire::WireError::Kind::JsonConversion);
}
