// The attach stream's messages in both encodings: what the JSON reader takes and refuses, the
// exact protobuf bytes of the small cases, and the conversions that check ranges.
#include <gtest/gtest.h>

#include "daemon/client/lines.hpp"
#include "daemon/proto/dorv_v1.hpp"
#include "daemon/wire/records.hpp"

namespace wire = dorv::daemon::wire;
namespace pb = dorv::proto::dorv_v1;

namespace {

// Taking the list as unsigned lets values such as 0xFF be written without a cast. Pushing one char
// at a time keeps zero bytes, which matter here: 0x22 0x00 must stay two bytes long, while a
// string built from a C literal would end at the first zero.
std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Runs both steps, from the message to its protobuf member and from the member to the encoded
// envelope, so the byte comparisons below cover the conversion as well as the encoder.
std::string envelope(const wire::WorkerClientMessage& m) {
  return pb::encode_worker_client_envelope({pb::worker_client_member(m).value()});
}

}  // namespace

// Each accepted row is read and then written back, so the table fixes the output form too: op
// comes first, then the fields in a set order, with unknown and null fields gone. The content of
// data_b64 is not decoded at this stage, as the row with invalid base64 shows.
TEST(AttachMessages, ClientJsonReader) {
  struct Case {
    const char* json;
    const char* written;  // the message written back; "" when the read fails
    const char* error;    // expected start of the error
  } cases[] = {
      {R"({"op":"attach"})", R"({"op":"attach"})", ""},
      {R"({"op":"interrupt"})", R"({"op":"interrupt"})", ""},
      {R"({"cols":80,"rows":24,"op":"resize","extra":true})",
       R"({"op":"resize","rows":24,"cols":80})", ""},
      {R"(["resize",24,80])", R"({"op":"resize","rows":24,"cols":80})", ""},
      {R"({"op":"resize","rows":65535,"cols":0})", R"({"op":"resize","rows":65535,"cols":0})", ""},
      {R"({"op":"attach","rows":null,"cols":7})", R"({"op":"attach","cols":7})", ""},
      {R"({"op":"input","data_b64":"not base64","submit":false})",
       R"({"op":"input","data_b64":"not base64","submit":false})", ""},
      {R"({"op":"Attach"})", "",
       "unknown variant `Attach`, expected one of `attach`, `input`, `resize`, `interrupt`"},
      {R"({"op":"resize","rows":70000,"cols":80})", "",
       "invalid value: integer `70000`, expected u16"},
      {R"({"op":"input","data_b64":"aGk=","submit":1})", "",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"input","data_b64":"aGk="})", "", "missing field `submit`"},
      {R"({"op":"resize","rows":1,"rows":2,"cols":3})", "", "duplicate field `rows`"},
      {R"({"op":"attach","op":"attach"})", "", "duplicate field `op`"},
      {R"({"rows":1})", "", "missing field `op`"},
      {"[]", "", "missing field `op`"},
      {R"(["resize",24])", "", "invalid length 1"},
      {R"(["resize",24,80,1])", "", "invalid length"},
      {R"({"op":"resize","rows":1.5,"cols":3})", "", "invalid type: floating point `1.5`"},
      {"true", "",
       "invalid type: boolean `true`, expected internally tagged enum WorkerClientMessage"},
  };
  for (const auto& c : cases) {
    auto m = wire::deserialize_worker_client(c.json);
    // An empty expected text marks a row that must be refused. The assertions inside the loop end
    // the whole test at the first wrong outcome, so later rows are then not run.
    if (*c.written) {
      ASSERT_TRUE(m) << c.json << ": " << m.error().message();
      EXPECT_EQ(wire::worker_client_to_json(*m).value(), c.written) << c.json;
    } else {
      ASSERT_FALSE(m) << c.json;
      // rfind with position 0 can match at the start alone, giving 0 for a prefix and npos
      // otherwise. The messages may go on after the expected part, as in the short "invalid
      // length" rows.
      EXPECT_EQ(m.error().message().rfind(c.error, 0), 0u) << c.json << ": " << m.error().message();
    }
  }
}

TEST(AttachMessages, ServerJsonReaderAndWriter) {
  // The exit code is signed and must survive reading and writing with its sign.
  auto exited = wire::deserialize_worker_server(R"({"op":"exited","exit_code":-1})");
  ASSERT_TRUE(exited);
  EXPECT_EQ(std::get<wire::worker::Exited>(*exited).exit_code, -1);
  EXPECT_EQ(wire::worker_server_to_json(*exited).value(), R"({"op":"exited","exit_code":-1})");
  // One above the largest i32, 2147483647, so the value must be refused and not wrapped to a
  // negative code.
  auto big = wire::deserialize_worker_server(R"({"op":"exited","exit_code":2147483648})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("invalid value: integer `2147483648`, expected i32", 0), 0u)
      << big.error().message();
  // The two directions have separate sets of operations: attach is valid from a client, yet the
  // server reader refuses it and names its own four.
  auto unknown = wire::deserialize_worker_server(R"({"op":"attach"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().message().rfind(
          "unknown variant `attach`, expected one of `attached`, `output`, `exited`, `error`", 0),
      0u);
  // Text is written with JSON's escapes only where needed.
  EXPECT_EQ(wire::worker_server_to_json(wire::worker::Error{"a \"b\"\n\xc3\xa9"}).value(),
            "{\"op\":\"error\",\"message\":\"a \\\"b\\\"\\n\xc3\xa9\"}");
}

// A protobuf tag is the field number shifted left by three, plus the wire type. Member 4 with type
// 2 (length-delimited) gives 4 * 8 + 2 = 0x22, and member 3 gives 0x1A. The byte after it is the
// length of the member's content.
TEST(AttachMessages, ProtobufBytes) {
  // An interrupt without profile: member 4 of zero length.
  EXPECT_EQ(envelope(wire::worker::Interrupt{}), bytes({0x22, 0x00}));
  // A resize of 0 by 0 leaves both defaults out.
  EXPECT_EQ(envelope(wire::worker::Resize{0, 0}), bytes({0x1A, 0x00}));
  // An attach whose rows are present and 0 keeps field 2.
  wire::worker::Attach a;
  // An optional that holds 0 differs from an unset one, and the encoding must keep that
  // difference.
  a.rows = 0;
  // Member 1 with two bytes of content: tag 0x10, which is field 2 as a varint, and then the value
  // 0.
  EXPECT_EQ(envelope(a), bytes({0x0A, 0x02, 0x10, 0x00}));
  auto back = pb::decode_worker_client_payload(envelope(a), wire::kProtobufPayload);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<wire::worker::Attach>(*back).rows, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(std::get<wire::worker::Attach>(*back).cols);
  // The other direction of the empty resize: fields left out of the bytes are read as 0 and are
  // not an error.
  auto zero = pb::decode_worker_client_payload(bytes({0x1A, 0x00}), wire::kProtobufPayload);
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::get<wire::worker::Resize>(*zero).rows, 0);
  // An exit code of -1 takes a ten-byte varint and comes back as -1.
  const std::string exited = pb::encode_worker_server_envelope(
      {pb::worker_server_member(wire::worker::Exited{-1}).value()});
  // The length 0x0B is 11: the tag 0x08 and ten varint bytes. A negative int32 is widened to 64
  // bits first, so nine bytes carry seven one-bits each, 63 in total, and the last byte 0x01
  // carries the top bit.
  EXPECT_EQ(exited,
            bytes({0x1A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  auto code = pb::decode_worker_server_payload(exited, wire::kProtobufPayload);
  ASSERT_TRUE(code);
  EXPECT_EQ(std::get<wire::worker::Exited>(*code).exit_code, -1);
}

TEST(AttachMessages, ProtobufDecodeErrors) {
  // The server flag picks the decoder, since the same bytes can mean different things in each
  // direction. The varint F0 A2 04 is 112 + 34 * 128 + 4 * 16384 = 70000. Rows is field 1 in a
  // resize but field 2 in an attach, hence the different tags before it.
  struct Case {
    std::string payload;
    bool server;
    const char* error;
  } cases[] = {
      {bytes({0x1A, 0x06, 0x08, 0xF0, 0xA2, 0x04, 0x10, 0x50}), false,
       "resize.rows value 70000 exceeds u16::MAX"},
      {bytes({0x1A, 0x06, 0x08, 0x50, 0x10, 0xF0, 0xA2, 0x04}), false,
       "resize.cols value 70000 exceeds u16::MAX"},
      {bytes({0x0A, 0x04, 0x10, 0xF0, 0xA2, 0x04}), false,
       "attach.rows value 70000 exceeds u16::MAX"},
      // Only an unknown field: the oneof is empty.
      {bytes({0x78, 0x01}), false, "missing worker client message proto-v1 payload"},
      {bytes({0x78, 0x01}), true, "missing worker server message proto-v1 payload"},
      // An attached reply with neither the session message nor its JSON.
      {bytes({0x0A, 0x00}), true, "json conversion failed: "},
  };
  for (const auto& c : cases) {
    // The error is taken without asking whether decoding succeeded, so a row may hold only a
    // payload that must be refused.
    auto err =
        c.server
            ? pb::decode_worker_server_payload(c.payload, wire::kProtobufPayload).error().message()
            : pb::decode_worker_client_payload(c.payload, wire::kProtobufPayload).error().message();
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // The largest value that fits: FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, so the range
  // check must let the bound itself through.
  auto max = pb::decode_worker_client_payload(
      bytes({0x1A, 0x06, 0x08, 0xFF, 0xFF, 0x03, 0x10, 0x01}), wire::kProtobufPayload);
  ASSERT_TRUE(max);
  EXPECT_EQ(std::get<wire::worker::Resize>(*max).rows, 65535);
  // A JSON payload in a frame is read by the JSON reader.
  auto js =
      pb::decode_worker_client_payload(R"({"op":"resize","rows":2,"cols":3})", wire::kJsonPayload);
  ASSERT_TRUE(js);
  EXPECT_EQ(std::get<wire::worker::Resize>(*js).cols, 3);
}
