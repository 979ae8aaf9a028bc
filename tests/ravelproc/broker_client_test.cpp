/*
 * Tests how a client reaches its server over local sockets, and the server side of that exchange.
 * connect_client either takes the direct pipe, when the versions match, or greets a broker, which
 * names a backend or hands its own connection over. FakeEndpoint plays each of these peers on a
 * thread of its own, and options() supplies settings that the tests then alter. The later tests
 * feed frames straight to the probe and backend classifiers, and check broker names and how a
 * listener treats an existing socket file.
 */
#include "ravelproc/broker_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <thread>

#include "test_util.hpp"

using namespace ravelproc;
using namespace ravelproc::broker;
using namespace std::chrono_literals;

namespace {

// A failed read is recorded as a test failure, but the caller still gets an empty Frame, so the
// serving thread can go on.
Frame read_request(FdStream& s) {
  auto body = frame_v1::read_frame(s);
  EXPECT_TRUE(body);
  return body ? Frame::decode(*body).value_or(Frame{}) : Frame{};
}

// The ASSERT macros leave a function with a plain return, so this has to return void.
void send(FdStream& s, const Frame& f) {
  auto enc = frame_v1::encode_frame(f).value();
  ASSERT_TRUE(write_all(s, enc.data(), enc.size()));
}

// A stand-in broker (or daemon endpoint) on a local socket that serves `n` connections.
class FakeEndpoint {
 public:
  // The socket is bound before the thread starts, so a client may connect as soon as the
  // constructor has returned.
  FakeEndpoint(const std::filesystem::path& path, int n, std::function<void(FdStream&)> serve)
      : listener_(LocalListener::bind(path.string()).value()) {
    thread_ = std::thread([this, n, serve = std::move(serve)] {
      for (int i = 0; i < n; ++i) {
        auto c = listener_.accept();
        if (!c) return;
        serve(*c);
      }
    });
  }
  // Waits until n connections have been served or accept fails. Tests must therefore make as many
  // connections as they announced, and close those whose serving function reads until the end.
  ~FakeEndpoint() { thread_.join(); }
  const std::string& path() const { return listener_.path(); }

 private:
  // Declared before the thread that uses it, so it is built first and destroyed last.
  LocalListener listener_;
  std::thread thread_;
};

// Both versions are equal, so setting direct_pipe is enough to have the direct route tried. A test
// closes that route by changing client_version.
BrokerConnectOptions options(const std::string& broker) {
  BrokerConnectOptions o;
  o.broker_pipe = broker;
  o.service_name = "dorv";
  o.client_version = "2.8.78";
  o.direct_version = "2.8.78";
  return o;
}

Frame reply_to(const Frame& req, const HelloReply& r) {
  return response_frame(req, r.encode());
}

// Echoes each request's payload back as a response until the client goes away.
void echo_server(FdStream& s) {
  // The loop ends when the client closes its side, which is what lets the endpoint's destructor
  // finish its join.
  while (true) {
    auto body = frame_v1::read_frame(s);
    if (!body) return;
    auto f = Frame::decode(*body).value();
    send(s, response_frame(f, "echo:" + f.payload));
  }
}

}  // namespace

TEST(BrokerClient, DisableSetting) {
  {
    // Nothing listens on this path, so getting Disabled and not Io shows that the setting is
    // checked before a connection is tried.
    rptest::ScopedEnv e("RAVELPROC_DISABLE", "1");
    EXPECT_EQ(connect_client(options("/nonexistent/sock")).error().kind,
              BrokerClientError::Kind::Disabled);
  }
  // Values that look like on or off, such as true and 0, are errors and not guesses. The error
  // carries the offending text unchanged.
  for (const char* v : {"0", "", "true", "01"}) {
    rptest::ScopedEnv e("RAVELPROC_DISABLE", std::string(v));
    auto r = connect_client(options("/nonexistent/sock"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BrokerClientError::Kind::InvalidDisableValue) << v;
    EXPECT_EQ(r.error().text, v);
  }
  // With the variable unset the client does try to connect, and fails with an I/O error because
  // there is no such broker.
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  auto r = connect_client(options("dorv-rv-no-broker"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BrokerClientError::Kind::Io);
}

TEST(BrokerClient, DirectRouteAndFallThrough) {
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  rptest::TempDir t;
  FakeEndpoint daemon(t.path() / "daemon.sock", 1, echo_server);
  // There is no broker at this path, so a successful connection can only have come through the
  // direct pipe.
  auto o = options((t.path() / "no-broker.sock").string());
  o.direct_pipe = daemon.path();
  // Declared after the daemon, so it is destroyed first. That closes the connection and lets the
  // echo loop end before the daemon's thread is joined.
  auto c = connect_client(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->route(), Route::Direct);
  // The direct route skips the greeting, so there is no negotiated result to report.
  EXPECT_FALSE(c->negotiated());
  auto resp = c->request(kProtocolDaemon, "ping");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->payload, "echo:ping");
  // Ids start at 1 and grow by one with each request on the same client.
  EXPECT_EQ(resp->request_id, 1u);
  EXPECT_EQ(c->request(kProtocolDaemon, "again")->request_id, 2u);
  // Another version, or an unreachable direct pipe, goes to the greeting (no broker here).
  o.client_version = "9.9.9";
  EXPECT_EQ(connect_client(o).error().kind, BrokerClientError::Kind::Io);
  o.client_version = "2.8.78";
  o.direct_pipe = (t.path() / "gone.sock").string();
  EXPECT_EQ(connect_client(o).error().kind, BrokerClientError::Kind::Io);
}

TEST(BrokerClient, GreetingThenBackend) {
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  rptest::TempDir t;
  // Declared before the broker because the broker's function reads this path by reference. The
  // broker is also joined first.
  FakeEndpoint backend(t.path() / "backend.sock", 1, echo_server);
  // Filled in on the broker's thread before it replies, and read here after the client has used
  // that reply.
  Hello seen;
  FakeEndpoint broker(t.path() / "broker.sock", 1, [&](FdStream& s) {
    Frame req = read_request(s);
    seen = Hello::decode(req.payload).value();
    EXPECT_EQ(req.request_id, 1u);
    Negotiated n;
    n.negotiated_protocol = 1;
    n.backend_pipe = backend.path();
    send(s, reply_to(req, HelloReply{n}));
  });
  auto c = connect_client(options(broker.path()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->route(), Route::Backend);
  ASSERT_TRUE(c->negotiated());
  // The echo comes from the backend's connection, since the broker's function sends its one reply
  // and returns.
  EXPECT_EQ(c->request(kProtocolDaemon, "x")->payload, "echo:x");
  EXPECT_EQ(seen.min_protocol, 1u);
  EXPECT_EQ(seen.service_name, "dorv");
  EXPECT_EQ(seen.client_version, "2.8.78");
  EXPECT_EQ(seen.field6, 1u);
  EXPECT_EQ(seen.field8, "hello");
  EXPECT_EQ(seen.client_pid, std::uint32_t(::getpid()));
  EXPECT_EQ(seen.sdk_name, "ravelproc");
  EXPECT_EQ(seen.sdk_version, "4.10.21");
}

TEST(BrokerClient, BadGreetingReplies) {
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  // reply builds the broken answer from the request that was received. An empty text means that
  // just the error kind is compared.
  struct Case {
    std::function<Frame(const Frame&)> reply;
    BrokerClientError::Kind kind;
    std::string text;
  } cases[] = {
      {[](const Frame& r) {
         // This case and the next three each spoil one field of the frame. The payload names no
         // backend pipe either, which is an error of its own further down, so the frame checks
         // have to run before the payload is judged.
         auto f = reply_to(r, HelloReply{Negotiated{}});
         f.kind = 2;
         return f;
       },
       BrokerClientError::Kind::UnexpectedFrame, "kind is not RESPONSE"},
      {[](const Frame& r) {
         auto f = reply_to(r, HelloReply{Negotiated{}});
         f.payload_protocol = 1;
         return f;
       },
       BrokerClientError::Kind::UnexpectedFrame, "payload_protocol is not control-plane"},
      {[](const Frame& r) {
         auto f = reply_to(r, HelloReply{Negotiated{}});
         f.envelope_version = 2;
         return f;
       },
       BrokerClientError::Kind::UnexpectedFrame, "envelope_version is not v1"},
      {[](const Frame& r) {
         auto f = reply_to(r, HelloReply{Negotiated{}});
         f.payload_encoding = 1;
         return f;
       },
       BrokerClientError::Kind::UnexpectedFrame, "payload is compressed"},
      {[](const Frame& r) { return reply_to(r, HelloReply{}); },
       BrokerClientError::Kind::MissingResult, ""},
      {[](const Frame& r) { return response_frame(r, "\x0a\x09"); },
       BrokerClientError::Kind::DecodePayload, ""},
      {[](const Frame& r) { return reply_to(r, HelloReply{Negotiated{}}); },
       BrokerClientError::Kind::NoBackendPipe, ""},
      {[](const Frame& r) {
         Refused rf;
         rf.reason = "busy";
         rf.code = 42;
         rf.retry_after_ms = 500;
         rf.details = {{"a", "b"}};
         return reply_to(r, HelloReply{rf});
       },
       BrokerClientError::Kind::Refused, "busy"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory and broker, since the broker serves one connection and then
    // stops.
    rptest::TempDir t;
    FakeEndpoint broker(t.path() / "broker.sock", 1,
                        [&](FdStream& s) { send(s, c.reply(read_request(s))); });
    auto r = connect_client(options(broker.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
    if (c.kind == BrokerClientError::Kind::Refused) {
      EXPECT_EQ(r.error().code, 0);
      EXPECT_EQ(r.error().retry_after_ms, 500u);
    }
  }
}

TEST(BrokerClient, SilentBrokerHitsTheClientDeadline) {
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  // The times are staggered: the client gives up at 200 ms, the test allows 550 ms, and the broker
  // holds the connection for 600 ms. A client that ignored its deadline would return when the
  // broker hangs up, too late for the check.
  rptest::ScopedEnv t_ms("RAVELPROC_BROKER_CLIENT_TIMEOUT_MS", "200");
  rptest::TempDir t;
  FakeEndpoint broker(t.path() / "broker.sock", 1, [](FdStream& s) {
    // Reading first lets the greeting through, so it is the missing reply that runs into the
    // deadline.
    read_request(s);
    std::this_thread::sleep_for(600ms);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = connect_client(options(broker.path()));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);
  EXPECT_EQ(r.error().io.kind, common::IoKind::TimedOut);
  EXPECT_EQ(r.error().io.message(),
            "broker client round-trip did not complete within the deadline");
}

TEST(BrokerClient, HandOffKeepsTheBrokerConnection) {
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  for (bool accepted : {true, false}) {
    rptest::TempDir t;
    // After an accepted hand-off the client stays with the broker, so the backend expects no
    // connection and its thread ends at once. After a refusal the client goes to the backend,
    // which then serves one.
    FakeEndpoint backend(t.path() / "backend.sock", accepted ? 0 : 1, echo_server);
    FakeEndpoint broker(t.path() / "broker.sock", 1, [&](FdStream& s) {
      Frame req = read_request(s);
      Negotiated n;
      n.server_capabilities = 1;
      n.handle_passed_token = "tok";
      n.backend_pipe = backend.path();
      send(s, reply_to(req, HelloReply{n}));
      // The acknowledgement is a second frame on the same connection, right behind the reply, and
      // repeats the token the reply announced.
      Frame ev;
      ev.envelope_version = 1;
      ev.kind = int(FrameKind::Event);
      ev.payload_protocol = kProtocolHandoff;
      ev.payload = HandoffAck{"tok", accepted, {}, 9}.encode();
      send(s, ev);
      // An accepted connection goes on to carry requests, so the broker has to echo them itself.
      // Otherwise its function returns and the connection closes.
      if (accepted) echo_server(s);
    });
    auto o = options(broker.path());
    o.request_handoff = true;
    auto c = connect_client(o);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->route(), accepted ? Route::HandedOff : Route::Backend);
    EXPECT_EQ(c->request(kProtocolDaemon, "h")->payload, "echo:h");
  }
}

TEST(BrokerClient, ResponseChecks) {
  rptest::ScopedEnv e("RAVELPROC_DISABLE", std::nullopt);
  rptest::TempDir t;
  FakeEndpoint daemon(t.path() / "d.sock", 1, [](FdStream& s) {
    Frame f = read_request(s);
    Frame r = response_frame(f, "x");
    // The client's first request has id 1, so a reply with id 2 must be refused even though the
    // frame is otherwise well formed.
    r.request_id = 2;
    send(s, r);
  });
  auto o = options((t.path() / "none.sock").string());
  o.direct_pipe = daemon.path();
  auto c = connect_client(o).value();
  auto r = c.request(kProtocolDaemon, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BrokerClient::RequestError::Kind::RequestIdMismatch);
  EXPECT_EQ(r.error().expected, 1u);
  EXPECT_EQ(r.error().got, 2u);
  // This is the largest 64-bit value. The daemon has already finished its one exchange, so the
  // result is dropped: what counts is that the counter moves on regardless.
  c.set_next_request_id(~0ull);
  (void)c.request(kProtocolDaemon, "p");
  EXPECT_EQ(c.next_request_id(), 1u);  // wraps past the largest id, never to 0
}

TEST(EndpointProbe, ParseAndAnswer) {
  // Builds a valid probe request except for what the caller changes. The id 5 and the trace text
  // are there to be found again in the answer.
  auto probe = [](std::string payload) {
    Frame f = request_frame(kProtocolEndpointProbe, std::move(payload), 5);
    f.traceparent = "tp";
    return f;
  };
  // 31 and 33 bytes test both sides of the required nonce length.
  EXPECT_EQ(parse_probe_request(probe(std::string(31, 'n'))).error().message(),
            "endpoint probe request payload is malformed: nonce must be 32 bytes");
  EXPECT_EQ(parse_probe_request(probe(std::string(33, 'n'))).error().kind,
            EndpointProbeError::Kind::MalformedPayload);
  auto resp_kind = probe(std::string(32, 'n'));
  // This is the kind a built response carries, as checked below, so an answer cannot pass for a
  // request.
  resp_kind.kind = 1;
  EXPECT_EQ(parse_probe_request(resp_kind).error().message(),
            "unexpected endpoint probe request: kind is not REQUEST");
  auto req = parse_probe_request(probe(std::string(32, 'n'))).value();
  registry::DaemonProcessSerde id;
  id.pid = 77;
  id.ipc_endpoint = {"dorv", "d"};
  Frame out = build_probe_response(req, id);
  EXPECT_EQ(out.kind, 1);
  EXPECT_EQ(out.request_id, 5u);
  EXPECT_EQ(out.traceparent, "tp");
  // The answer repeats the nonce in bytes 0 to 31, and the encoded identity follows from offset
  // 32.
  EXPECT_EQ(out.payload.substr(0, 32), std::string(32, 'n'));
  EXPECT_EQ(out.payload[32], '\x08');

  // The endpoint serves a single protocol. Frames for others must be told apart as probes or
  // errors.
  BackendEndpointConfig cfg{{kProtocolDaemon}, id};
  EXPECT_EQ(classify_backend_input("", cfg)->kind, BackendInput::Kind::NeedMore);
  // Five bytes of plain text are enough to rule out a frame, whereas a real frame cut after seven
  // bytes asks for more input.
  EXPECT_EQ(classify_backend_input("GET /", cfg)->kind, BackendInput::Kind::Legacy);
  auto probe_bytes = frame_v1::encode_frame(probe(std::string(32, 'n'))).value();
  EXPECT_EQ(classify_backend_input(probe_bytes.substr(0, 7), cfg)->kind,
            BackendInput::Kind::NeedMore);
  auto answered = classify_backend_input(probe_bytes, cfg).value();
  EXPECT_EQ(answered.kind, BackendInput::Kind::ProbeAnswered);
  // The count covers the whole encoded frame, framing bytes included, and not just the payload.
  EXPECT_EQ(answered.consumed, probe_bytes.size());
  auto serve = classify_backend_input(
      frame_v1::encode_frame(request_frame(kProtocolDaemon, "q", 1)).value(), cfg);
  EXPECT_EQ(serve->kind, BackendInput::Kind::FrameToServe);
  // Two unserved protocols give different errors: 0xD0FF is reported as first-party, 0x12 as
  // merely unserved. The number is padded to four hex digits.
  EXPECT_EQ(
      classify_backend_input(frame_v1::encode_frame(request_frame(0xD0FF, "", 1)).value(), cfg)
          .error()
          .message(),
      "unexpected first-party frame on backend endpoint (payload_protocol 0xD0FF)");
  EXPECT_EQ(classify_backend_input(frame_v1::encode_frame(request_frame(0x12, "", 1)).value(), cfg)
                .error()
                .message(),
            "frame for unserved payload protocol 0x0012");
  // The frame is complete but its nonce is too short, so this is an error and not a request for
  // more bytes.
  EXPECT_EQ(
      classify_backend_input(frame_v1::encode_frame(probe("short")).value(), cfg).error().kind,
      BackendEndpointError::Kind::MalformedProbe);
}

TEST(BrokerNames, UserHashIsTheBlake3OfTheIdentity) {
  auto h = user_sid_hash().value();
  EXPECT_TRUE(naming::validate_user_sid_hash(h));
  // The shared pipe's name embeds the same hash, which ties it to the user.
  auto path = naming::shared_broker_pipe_path().value();
  EXPECT_NE(path.find("rvb-v1-" + h + "-shared"), std::string::npos);
}

TEST(LocalListener, ALiveSocketIsKeptAndAStaleOneReplaced) {
  rptest::TempDir t;
  const std::string path = (t.path() / "lane.sock").string();
  {
    auto first = LocalListener::bind(path);
    ASSERT_TRUE(first);
    auto second = LocalListener::bind(path);
    ASSERT_FALSE(second) << "a second server must not take a live server's socket";
    EXPECT_NE(second.error().message().find("another server is listening"), std::string::npos);
    // The first server still answers.
    EXPECT_TRUE(open_pipe(path));
  }
  // A socket file left by a server that is gone (bound, never unlinked) is replaced.
  {
    // Closing a bound socket does not remove its file, which is how the stale file arises when
    // this block ends. The raw bind would fail on an existing path, so it also relies on the first
    // listener having removed its own file.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path stays terminated. It must fit into sun_path,
    // which has 108 bytes on Linux.
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(LocalListener::bind(path));
}
