#include <gtest/gtest.h>
#include "common/error.hpp"
#include "common/hex.hpp"

#include <cstring>

#include "protoc_oracle.hpp"
#include "ravelproc/blake3.hpp"
#include "ravelproc/broker_messages.hpp"
#include "ravelproc/frame.hpp"
#include "ravelproc/wire.hpp"

using namespace ravelproc;
using namespace ravelproc::broker;

namespace {

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    common::hex::append(out, c);
  }
  return out;
}

// A reader over a fixed string that hands out at most `step` bytes per read.
class StringReader : public ByteReader {
 public:
  StringReader(std::string s, std::size_t step = 1 << 20) : s_(std::move(s)), step_(step) {}
  common::Result<std::size_t, common::IoError> read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, step_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t step_, pos_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  common::Result<std::size_t, common::IoError> write(const char* buf, std::size_t n) override {
    std::size_t k = std::min<std::size_t>(n, 3);  // partial writes are repeated
    out.append(buf, k);
    return k;
  }
  std::string out;
};

}  // namespace

TEST(Wire, VarintsZigzagAndUnknownFieldSkip) {
  std::string s;
  wire::Writer w(s);
  w.put_varint(1, 300);
  w.put_varint(2, wire::zigzag_encode(-2));
  w.put_fixed32(3, 0xdeadbeef);
  w.put_fixed64(4, 1);
  w.put_bytes(5, "a b");
  s += "\x33\x08\x01\x34";  // group 6 holding field 1, then its end
  w.put_varint(7, ~0ull);
  EXPECT_EQ(rptest::protoc_decode(s),
            "1: 300\n2: 3\n3: 0xdeadbeef\n4: 0x0000000000000001\n5: \"a b\"\n6 {\n  1: 1\n}\n7: "
            "18446744073709551615\n");
  wire::Reader r(s);
  std::vector<std::uint32_t> nums;
  while (!r.done()) {
    auto f = r.next();
    ASSERT_TRUE(f) << f.error().text;
    nums.push_back(f->number);
    if (f->number == 2) {
      EXPECT_EQ(wire::zigzag_decode(f->value), -2);
    }
  }
  EXPECT_EQ(nums, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(wire::varint_size(~0ull), 10u);
}

TEST(Wire, MalformedInputIsAnErrorNotACrash) {
  const std::string cases[] = {"\x08",
                               "\x0a\x05"
                               "ab",
                               "\x0b\x08\x01",
                               "\x0c",
                               "\x07\x01",
                               std::string("\x00\x01", 2),
                               std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11)};
  for (const auto& c : cases) {
    wire::Reader r(c, "Frame");
    bool failed = false;
    while (!r.done()) {
      auto f = r.next();
      if (!f) {
        failed = true;
        EXPECT_EQ(f.error().text.rfind("Frame", 0), 0u);
        break;
      }
    }
    EXPECT_TRUE(failed) << hex(c);
  }
  // Deeply nested groups stop at the nesting limit.
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "\x0b";
  wire::Reader r(deep);
  EXPECT_FALSE(r.next());
}

TEST(BrokerMessages, FrameBytes) {
  EXPECT_EQ(hex(request_frame(0, "", 1).encode()), "08 01 28 01");
  Frame f = request_frame(kProtocolDaemon, "body", 7);
  f.traceparent = "tp";
  Frame resp = response_frame(f, "ok");
  EXPECT_EQ(rptest::protoc_decode(resp.encode(), "ravelproc.broker.v1.Frame"),
            "envelope_version: 1\nkind: RESPONSE\npayload_protocol: 31820\npayload: "
            "\"ok\"\nrequest_id: 7\n"
            "traceparent: \"tp\"\n");
  auto back = Frame::decode(resp.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, resp);
  auto bad = Frame::decode("\x22\x01");  // payload cut short
  ASSERT_FALSE(bad);
  auto wrong =
      Frame::decode(std::string("\x32\x00", 2));  // payload_encoding with a length-delimited type
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("Frame.payload_encoding"), std::string::npos);
}

TEST(BrokerMessages, GreetingRoundTripAndOneOfRule) {
  Negotiated n;
  n.server_capabilities = 1;
  n.backend_pipe = "pipe";
  n.warnings = {"w1", "w2"};
  Refused rf;
  rf.reason = "no";
  rf.code = 12;
  rf.details = {{"k", "v"}};
  std::string both = HelloReply{rf}.encode() + HelloReply{n}.encode();  // field 2 then field 1
  auto d = HelloReply::decode(both);
  ASSERT_TRUE(d);
  ASSERT_TRUE(std::holds_alternative<Negotiated>(d->result));
  auto& got = std::get<Negotiated>(d->result);
  EXPECT_EQ(got.server_capabilities, 1u);
  EXPECT_TRUE(got.handle_passed_token.empty());
  EXPECT_EQ(got.warnings.size(), 2u);
  auto r2 = HelloReply::decode(HelloReply{rf}.encode());
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::get<Refused>(r2->result).code, 12);
  EXPECT_EQ(normalize_refusal_code(12), 0);
  EXPECT_EQ(normalize_refusal_code(8), 8);
  EXPECT_EQ(rptest::protoc_decode(HelloReply{rf}.encode(), "ravelproc.broker.v1.HelloReply"),
            "refused {\n  reason: \"no\"\n  code: 12\n  details {\n    key: \"k\"\n    value: "
            "\"v\"\n  }\n}\n");
  EXPECT_FALSE(HelloReply::decode("\x08\x01"));  // result with a varint wire type
}

TEST(BrokerMessages, DaemonProcessWritesTheLegacyDigestLast) {
  DaemonProcess d;
  d.pid = 42;
  d.exe_path = "/usr/bin/dorv";
  d.legacy_exe_sha256 = std::string(32, '\0');
  d.ipc_endpoint = Endpoint{"dorv", "dorv-42"};
  d.boot_id = "linux-boot-x";
  d.idle_timeout_secs = 0;
  d.exe_hash_algorithm = "blake3";
  d.exe_hash = std::string(32, '\x11');
  std::string enc = d.encode();
  EXPECT_EQ(hex(enc.substr(0, 2)), "08 2a");
  EXPECT_EQ(hex(enc.substr(enc.size() - 34, 2)), "1a 20");
  EXPECT_EQ(enc.substr(enc.size() - 32), std::string(32, '\0'));
  EXPECT_NE(enc.find(std::string("\x38\x00", 2)), std::string::npos);  // field 7 present with 0
  auto text = rptest::protoc_decode(enc, "ravelproc.broker.v1.DaemonProcess");
  EXPECT_NE(text.find("idle_timeout_secs: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("namespace_id: \"dorv\""), std::string::npos) << text;
  auto back = DaemonProcess::decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->idle_timeout_secs, 0u);
  EXPECT_EQ(back->legacy_exe_sha256.size(), 32u);
  d.idle_timeout_secs.reset();
  EXPECT_EQ(d.encode().find(std::string("\x38", 1)), std::string::npos);
  EXPECT_EQ(d.encode(false).find(std::string("\x1a\x20", 2)), std::string::npos);
}

TEST(BrokerMessages, ServiceDefinitionFileForms) {
  ServiceDefinition s;
  s.service_name = "dorv";
  s.binary_path = "/opt/dorv";
  s.isolation = 1;
  s.labels = {{"a", "b"}};
  EXPECT_EQ(s.encode(true), s.encode(false));
  s.http_server = HttpServerCapability{"127.0.0.1:1", "/health", "Dorv"};
  EXPECT_NE(s.encode(true), s.encode(false));
  auto back = ServiceDefinition::decode(s.encode(true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->http_server, s.http_server);
  EXPECT_EQ(back->labels, s.labels);
  EXPECT_NE(rptest::protoc_decode(s.encode(), "ravelproc.broker.v1.ServiceDefinition")
                .find("isolation: SHARED_BROKER"),
            std::string::npos);
}

TEST(FrameV1, TryDecodeClassifiesTheBuffer) {
  EXPECT_EQ(frame_v1::try_decode_frame("")->has_value(), false);
  EXPECT_EQ(frame_v1::try_decode_frame("\x01")->has_value(), false);
  auto v2 = frame_v1::try_decode_frame("\x02");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "unsupported framing version: got 2, expected 1");
  std::string cap_ok("\x01\x00\x00\x00\x01", 5);
  EXPECT_EQ(frame_v1::try_decode_frame(cap_ok)->has_value(), false);
  std::string too_big("\x01\x01\x00\x00\x01", 5);
  auto tb = frame_v1::try_decode_frame(too_big);
  ASSERT_FALSE(tb);
  EXPECT_EQ(tb.error().message(), "frame body too large: 16777217 bytes exceeds cap 16777216");
  EXPECT_EQ(tb.error().debug(), "FrameTooLarge { body_length: 16777217, cap: 16777216 }");
  auto empty = frame_v1::try_decode_frame(std::string("\x01\x00\x00\x00\x00", 5));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->consumed, 5u);
  EXPECT_EQ((*empty)->frame, Frame{});

  auto a = frame_v1::encode_frame(request_frame(1, "a", 1)).value();
  auto b = frame_v1::encode_frame(request_frame(2, "bb", 2)).value();
  std::string both = a + b;
  auto first = frame_v1::try_decode_frame(both).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->consumed, a.size());
  auto second = frame_v1::try_decode_frame(std::string_view(both).substr(first->consumed)).value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame.payload, "bb");
  auto garbage = frame_v1::try_decode_frame(std::string("\x01\x02\x00\x00\x00\x22\x05", 7));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, frame_v1::FrameError::Kind::Decode);
  EXPECT_EQ(garbage.error().message().rfind("failed to decode Frame body: ", 0), 0u);
}

TEST(FrameV1, StreamReadsAndWrites) {
  StringWriter w;
  EXPECT_EQ(frame_v1::write_frame(w, "").value(), 5u);
  EXPECT_EQ(w.out, std::string("\x01\x00\x00\x00\x00", 5));
  std::string huge(frame_v1::MAX_FRAME_BODY + 1, 'x');
  StringWriter w2;
  EXPECT_EQ(frame_v1::write_frame(w2, huge).error().kind,
            frame_v1::FrameError::Kind::FrameTooLarge);
  EXPECT_TRUE(w2.out.empty());

  StringWriter w3;
  ASSERT_TRUE(frame_v1::write_frame(w3, "hello"));
  StringReader r(w3.out, 1);  // one byte at a time
  EXPECT_EQ(frame_v1::read_frame(r).value(), "hello");

  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "unexpected EOF while reading frame (framing byte)"},
      {std::string("\x01\x05\x00", 3), "unexpected EOF while reading frame (body length header)"},
      {std::string("\x01\x05\x00\x00\x00"
                   "ab",
                   7),
       "unexpected EOF while reading frame (frame body)"},
      {"\x07", "unsupported framing version: got 7, expected 1"},
      {std::string("\x01\x0b\x00\x00\x00", 5), "frame body too large: 11 bytes exceeds cap 10"},
  };
  for (const auto& c : cases) {
    StringReader rr(c.bytes);
    auto res = frame_v1::read_frame(rr, 10);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
  }
}

TEST(Blake3, MatchesTheReferenceAndB3sum) {
  EXPECT_EQ(blake3::to_hex(blake3::hash("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3::to_hex(blake3::hash("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  rptest::TempDir dir;
  // The published vectors' inputs: bytes 0, 1, ..., 250, 0, 1, ... of these lengths.
  for (std::size_t len :
       {1,    63,   64,   65,   1023, 1024, 1025, 2048, 2049, 3072,  3073,  4096,
        4097, 5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400}) {
    std::string input(len, '\0');
    for (std::size_t i = 0; i < len; ++i) input[i] = char(i % 251);
    auto file = dir.path() / ("in" + std::to_string(len));
    {
      std::ofstream f(file, std::ios::binary);
      f.write(input.data(), std::streamsize(len));
    }
    std::string cmd = "b3sum --no-names --length 131 " + file.string();
    std::string expected;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      std::size_t n = std::fread(buf, 1, sizeof buf, p);
      expected.assign(buf, n);
      ::pclose(p);
    }
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    blake3::Hasher h;
    // Feed in uneven pieces so the chunk and block edges fall everywhere.
    for (std::size_t pos = 0; pos < len;) {
      std::size_t k = std::min<std::size_t>(len - pos, 1 + (pos * 7) % 1500);
      h.update(std::string_view(input).substr(pos, k));
      pos += k;
    }
    std::string xof = h.finalize_xof(131);
    EXPECT_EQ(common::hex::encode(xof), expected) << len;
    EXPECT_EQ(blake3::to_hex(blake3::hash(input)), expected.substr(0, 64)) << len;
    EXPECT_EQ(blake3::to_hex(blake3::hash_file(file).value()), expected.substr(0, 64)) << len;
  }
  EXPECT_FALSE(blake3::hash_file(dir.path() / "missing"));
}

TEST(BrokerMessages, TruncatedAndMutatedInputNeverCrashes) {
  CacheManifest m;
  m.service_name = "dorv";
  m.entries.push_back({"/p", 2, std::string("\x18\x05", 2)});
  DaemonProcess d;
  d.ipc_endpoint = Endpoint{"a", "b"};
  d.idle_timeout_secs = 3;
  m.daemon = d;
  m.host = ManifestHost{"h", "m", "b", 9, ""};
  Refused rf;
  rf.details = {{"k", "v"}};
  ServiceDefinition sd;
  sd.labels = {{"x", "y"}};
  sd.http_server = HttpServerCapability{"a", "b", "c"};
  const std::string samples[] = {m.encode(), HelloReply{rf}.encode(), sd.encode(),
                                 frame_v1::encode_frame(request_frame(7, m.encode(), 9)).value()};
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  auto decode_all = [](std::string_view b) {
    (void)Frame::decode(b);
    (void)HelloReply::decode(b);
    (void)HandoffAck::decode(b);
    (void)DaemonProcess::decode(b);
    (void)ServiceDefinition::decode(b);
    (void)CacheManifest::decode(b);
    (void)Hello::decode(b);
    (void)frame_v1::try_decode_frame(b);
  };
  for (const auto& s : samples) {
    for (std::size_t n = 0; n <= s.size(); ++n) decode_all(std::string_view(s).substr(0, n));
    for (int i = 0; i < 500; ++i) {
      std::string x = s;
      for (int k = 0; k < 3; ++k) x[next() % x.size()] = char(next());
      decode_all(x);
    }
  }
  // A truncated message is an error, not a shorter message.
  std::string full = m.encode();
  EXPECT_FALSE(CacheManifest::decode(std::string_view(full).substr(0, full.size() - 1)));
}
