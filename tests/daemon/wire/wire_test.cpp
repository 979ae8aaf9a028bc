// The JSON readers and the frame lines of the daemon protocol, as tables of inputs and texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/client/lines.hpp"
#include "daemon/wire/records.hpp"

namespace wire = dorv::daemon::wire;
namespace client = dorv::daemon::client;

// A request may be an object tagged by "op" or an array that starts with the op. Objects take
// fields in any order and ignore unknown ones, but refuse a repeated one; arrays refuse surplus
// elements. Array lengths leave out the op, so ["terminate"] has length 0. Errors about the op,
// the document's type or trailing text carry a position, errors within a variant do not: in
// {"op":"metrics"} x the object takes 16 columns and the x stands at 18.
TEST(DaemonWireJson, RequestReaderErrors) {
  struct Case {
    const char* json;
    const char* want;  // "" for success
  } cases[] = {
      {R"({"session_id":"a","op":"terminate"})", ""},
      {R"({"op":"terminate","session_id":"a","extra":[1,{"x":null}]})", ""},
      {R"({"op":"terminate"})", "missing field `session_id`"},
      {R"({"op":"interrupt"})", "missing field `session_id`"},
      {R"({"op":"interrupt","session_id":"a"})", "missing field `profile`"},
      {R"({"op":"session","session_id":"a","session_id":"a"})", "duplicate field `session_id`"},
      {R"({"op":"adopt_kill","pids":[-2]})", "invalid value: integer `-2`, expected u32"},
      {R"({"op":"proc_snapshot","include_dead_since_ms":null})",
       "invalid type: null, expected u64"},
      {R"(["terminate"])",
       "invalid length 0, expected struct variant DaemonRequest::Terminate with 1 element"},
      {R"(["terminate","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["interrupt","a"])",
       "invalid length 1, expected struct variant DaemonRequest::Interrupt with 2 elements"},
      {R"(["metrics",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"op":"metrics","x":1})", ""},
      {R"(["shutdown"])", ""},
      {R"(["proc_snapshot"])", ""},
      {R"({"op":"nope"})",
       "unknown variant `nope`, expected one of `create`, `session`, `list_live_cwds`, "
       "`terminate`, `api_session_kill`, `interrupt`, `adopt_kill`, `gc`, `shutdown`, "
       "`reap_orphans`, `metrics`, `proc_snapshot`, `acquire_client_lease`, "
       "`release_client_lease` at line 1 column 12"},
      {R"({"session_id":"a"})", "missing field `op` at line 1 column 18"},
      {"\"metrics\"",
       "invalid type: string \"metrics\", expected internally tagged enum DaemonRequest at line 1 "
       "column 9"},
      {R"({"op":"metrics"} x)", "trailing characters at line 1 column 18"},
      {"{\"op\":\"metrics\"}\r\n", ""},
  };
  for (const auto& c : cases) {
    auto r = wire::deserialize_daemon_request(c.json);
    if (!*c.want) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.want) << c.json;
    }
  }
}

// Range and type are told apart: 4294967296 is 2^32, one past the largest u32, and -1 is below
// zero, so both are invalid values, while 1.5 is an invalid type for an integer field.
TEST(DaemonWireJson, ReplyReaderErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"op":"shutdown_ack","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"shutdown_ack","pid":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"op":"metrics","pid":1,"cpu_pct":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"op":"error","message":null})", "invalid type: null, expected a string"},
      {R"({"op":"live_cwds","paths":[1]})", "invalid type: integer `1`, expected path string"},
      {R"({"op":"adopt_kill_ack","accepted":-1})", "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& c : cases) {
    auto r = wire::deserialize_daemon_response(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }
  // A float field also takes an integer, so 3 reads as 3.0, though the string "x" was refused for
  // the same field above.
  auto m = wire::deserialize_daemon_response(R"({"op":"metrics","pid":1,"cpu_pct":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<wire::response::Metrics>(*m).cpu_pct, 3.0f);
}

// Defaults are written out in requests: an unset reason becomes null, the untouched
// include_dead_since_ms becomes 0 and an empty profile becomes {}.
TEST(DaemonWireJson, WritersAndDefaults) {
  namespace rq = wire::request;
  struct Case {
    wire::DaemonRequest req;
    const char* want;
  } cases[] = {
      {rq::AdoptKill{{1}, std::nullopt}, R"({"op":"adopt_kill","pids":[1],"reason":null})"},
      {rq::ProcSnapshot{}, R"({"op":"proc_snapshot","include_dead_since_ms":0})"},
      {rq::Shutdown{}, R"({"op":"shutdown"})"},
      {rq::Interrupt{"s", {}}, R"({"op":"interrupt","session_id":"s","profile":{}})"},
  };
  for (const auto& c : cases) {
    auto text = wire::request_to_json(c.req);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = wire::deserialize_daemon_request(*text);
    ASSERT_TRUE(back);
    // The request read back is written once more and must give the same text, so a field lost in
    // reading shows without comparing the variants themselves.
    EXPECT_EQ(wire::request_to_json(*back).value(), c.want);
  }
  wire::SessionSnapshot s;
  s.id = "a";
  // A snapshot whose ctrl_c was never set leaves the field out, unlike the reason above, which is
  // written as null.
  auto json = wire::session_snapshot_json(s, strict_json::Style::compact);
  EXPECT_EQ(json.find("ctrl_c"), std::string::npos);
  auto minimal = wire::session_snapshot_from_json(
      R"({"id":"x","kind":"pty","daemon_pid":1,"worker_pid":2,"worker_port":3})");
  ASSERT_TRUE(minimal);
  // The text has no attachable field, so true is what absence means; a reader that fell back to
  // false would change such snapshots.
  EXPECT_TRUE(minimal->attachable);
  // Both id and worker_port are absent here, and the error names id.
  auto missing =
      wire::session_snapshot_from_json(R"({"kind":"pty","daemon_pid":1,"worker_pid":2})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `id`");
  EXPECT_EQ(wire::describe_response(wire::response::ShutdownAck{812}), "ShutdownAck { pid: 812 }");
}

TEST(DaemonWireJson, CtrlCProfileRules) {
  // Neither field leaves a trace: the result equals a profile built from nothing.
  auto p = strict_json::parse<wire::CtrlCProfile>(R"({"fast_path":false,"other":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, wire::CtrlCProfile{});
  // Null counts as absent here, whereas include_dead_since_ms refuses it in the request table.
  auto n = strict_json::parse<wire::CtrlCProfile>(R"({"cli_pid":null})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->cli_pid);
  auto d = strict_json::parse<wire::CtrlCProfile>(R"({"cli_pid":1,"cli_pid":2})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "duplicate field `cli_pid`");
  // The array form goes by position, so the second element, 6, becomes cli_observed_at_ms.
  auto arr = strict_json::parse<wire::CtrlCProfile>("[5, 6]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->cli_observed_at_ms, std::optional<std::uint64_t>(6));
  // A worker accepts an interrupt without a profile, while the daemon's own interrupt request is
  // refused without one.
  auto wi = wire::deserialize_worker_client(R"({"op":"interrupt"})");
  ASSERT_TRUE(wi);
  EXPECT_FALSE(std::get<wire::worker::Interrupt>(*wi).profile);
}

// The parser has three outcomes: an error, a frame, or success without a frame when the line does
// not begin with the exact prefix. The last one leaves a caller free to read the line as JSON, and
// the prefix is case-sensitive, so "dorv-frame/1" ends up there.
TEST(DaemonWireLines, FrameLineParsing) {
  struct Case {
    const char* line;
    const char* want;  // error text, "" for a frame, "json" for not a frame line
  } cases[] = {
      {"DORV-FRAME/1 ", "invalid dorv daemon frame line: missing protocol or payload"},
      {"DORV-FRAME/1 444f5256", "invalid dorv daemon frame line: missing protocol or payload"},
      {"DORV-FRAME/1 444f525 AA==",
       "invalid dorv daemon frame line: expected 8-digit protocol and non-empty payload"},
      {"DORV-FRAME/1 444f52566 AA==",
       "invalid dorv daemon frame line: expected 8-digit protocol and non-empty payload"},
      {"DORV-FRAME/1 444f5256 ",
       "invalid dorv daemon frame line: expected 8-digit protocol and non-empty payload"},
      {"DORV-FRAME/1 444g5256 AA==",
       "invalid dorv daemon frame line: invalid payload protocol 444g5256"},
      {"DORV-FRAME/1 444F5256 AA==\r\n", ""},
      {"DORV-FRAME/1 +44f5256 AA==", ""},
      {"dorv-frame/1 444f5256 AA==", "json"},
  };
  // The protocol has to be 8 characters long: 444f525 has 7 and 444f52566 has 9. Capital digits
  // pass, and so does a leading plus sign, which counts as one of the eight. A line ending after
  // the payload is dropped. With no space after the protocol the payload is missing; with a space
  // and nothing behind it the payload is empty, which is a different error.
  for (const auto& c : cases) {
    auto r = wire::parse_frame_line(c.line);
    if (std::string(c.want) == "json") {
      // The outer result says that nothing went wrong, the inner one that there is no frame.
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else if (!*c.want) {
      ASSERT_TRUE(r) << c.line;
      ASSERT_TRUE(*r);
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // The payload needs its padding and may hold no space: "AA==" was accepted above, "AA" is not.
  // Only the kind of error is checked here, not its text.
  for (const char* b64 : {"AA", "AA A="}) {
    auto r = wire::parse_frame_line(std::string("DORV-FRAME/1 444f5256 ") + b64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::WireError::Kind::Base64Decode);
  }
  // The frame line is well formed and would pass parse_frame_line. The refusal comes one step
  // later, when a reader has to be found for the protocol number.
  auto unknown = client::decode_request_line("DORV-FRAME/1 12345678 AA==\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported dorv payload_protocol 0x12345678");
}

// One request is encoded both ways and decoded again. The decoded request keeps the format it came
// in, which is what a reply needs to be sent in the same form.
TEST(DaemonWireLines, BothFormsReadAndAnswerInKind) {
  wire::DaemonRequest req = wire::request::Session{"sess-1"};
  auto frame = client::encode_request_line(req, client::WireFormat::Frames);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rfind("DORV-FRAME/1 444f5256 ", 0), 0u);
  auto json = client::encode_request_line(req, client::WireFormat::Json);
  EXPECT_EQ(*json, "{\"op\":\"session\",\"session_id\":\"sess-1\"}\n");
  auto a = client::decode_request_line(*frame);
  auto b = client::decode_request_line(*json);
  // Both results are used through -> below, so a failed decode has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->format, client::WireFormat::Frames);
  EXPECT_EQ(b->format, client::WireFormat::Json);
  // A DOJS frame is JSON in a frame line, and still counts as a frame line.
  std::string dojs = wire::format_frame_line(wire::kJsonPayload, R"({"op":"metrics"})");
  auto c = client::decode_request_line(dojs);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->format, client::WireFormat::Frames);
  EXPECT_TRUE(std::holds_alternative<wire::request::Metrics>(c->request));
}

// Unset, empty and blank values all choose Frames, so only real text can be refused. The rest is
// trimmed and matched without regard to case: " json " and "Legacy-Json" give Json, "PROTO-V1"
// gives Frames.
TEST(DaemonWireLines, WireFormatFromEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<client::WireFormat> want;
  } cases[] = {
      {std::nullopt, client::WireFormat::Frames}, {"", client::WireFormat::Frames},
      {"   ", client::WireFormat::Frames},        {" json ", client::WireFormat::Json},
      {"Legacy-Json", client::WireFormat::Json},  {"legacy", client::WireFormat::Json},
      {"PROTO-V1", client::WireFormat::Frames},   {"yaml", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = client::wire_format_from_value(c.value);
    // A case without a wanted format has to be refused. The message below is spelled out for
    // "yaml", so another refused value would need its own text.
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "unsupported DORV_DAEMON_WIRE value \"yaml\"; expected json or proto-v1");
    }
  }
}
