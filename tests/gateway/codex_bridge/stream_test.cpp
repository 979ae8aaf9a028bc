// Streamed answers over a real loopback connection: the fixed SSE head and chunks, and a relayed
// upstream body that is closed with its last chunk only when it arrived whole.
#include "gateway/codex_bridge/stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "gateway/codex_bridge/wire.hpp"

namespace dorv::codex_bridge {
namespace {

// Serves one request with `handler` and returns every byte the client received.
std::string served_by(std::function<void(http_server::RawWriter&)> handler) {
  // Port 0 lets the system pick a free port, so the connection below has to ask the running server
  // for the real one.
  auto server = http_server::Server::bind_loopback(0, {}, [&](http_server::Request req) {
    // The raw writer sends bytes as given, so what the client receives is just what the code under
    // test wrote, chunk framing included.
    auto w = std::move(req).respond_raw();
    handler(w);
  });
  EXPECT_TRUE(server);
  // EXPECT records a failure and carries on, so this return is what keeps the lines below from
  // dereferencing a missing server.
  if (!server) return {};
  EXPECT_TRUE((*server)->start("dorv-test-http"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*server)->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A read that waits five seconds gives up: recv returns -1, the loop below ends, and the caller
  // compares whatever arrived instead of hanging.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The request announces an empty body, so the server has nothing more to wait for before it
  // calls the handler.
  const std::string req = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  // The answer is read to the end of the connection, not parsed. A return of 0 means the server
  // closed it, and a negative value means an error or the timeout; both end the loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  (*server)->stop();
  return out;
}

TEST(GatewayStream, EventsUnderTheFixedHead) {
  // The handler runs on the server's side of the connection, and the bytes it produced are
  // compared once the client has read them all.
  const auto out = served_by([](http_server::RawWriter& w) {
    AnswerWriter to_client(w);
    SseSink sink(to_client);
    // Creating the sink writes nothing: the head goes out with the first event, so a failure
    // before that could still be answered with another status.
    EXPECT_FALSE(sink.head_sent());
    // Each event is 10 bytes long (8 characters and two newlines), which the expected text shows
    // as the hexadecimal chunk size "a".
    for (const char* e : {"event: a\n\n", "event: b\n\n", "event: c\n\n"})
      EXPECT_TRUE(sink.send(e));
    EXPECT_TRUE(sink.head_sent());
    // In chunked encoding a chunk of size zero ends the body. An empty piece is accepted, and the
    // expected bytes hold just one zero-size chunk, after the third event.
    EXPECT_TRUE(sink.send(""));
  });
  EXPECT_EQ(out, std::string(kSseHead) +
                     "a\r\nevent: a\n\n\r\na\r\nevent: b\n\n\r\na\r\nevent: c\n\n\r\n0\r\n\r\n");
}

// A reader over pieces, failing after them when asked to.
BodyReader pieces(std::vector<std::string> parts, bool fail_at_end) {
  // The position lives behind a shared pointer, so copies of the reader go on from the same place
  // and the lambda can advance it without being mutable.
  auto i = std::make_shared<std::size_t>(0);
  return [parts = std::move(parts), fail_at_end,
          i](std::span<char> buf) -> common::Result<std::size_t, RelayReadError> {
    // Once the pieces run out, a size of 0 means a normal end and an error means that the upstream
    // broke off. Further calls give the same result again.
    if (*i == parts.size()) {
      if (fail_at_end)
        return std::unexpected(RelayReadError{"connection reset by upstream", false});
      return std::size_t{0};
    }
    // One call hands over one piece whole, so the relay writes one chunk per piece. A piece must
    // fit into the caller's buffer and must not be empty, because a size of 0 reads as the end.
    const auto& p = parts[(*i)++];
    std::memcpy(buf.data(), p.data(), p.size());
    return p.size();
  };
}

TEST(GatewayStream, RelayClosesWithTheLastChunkOnlyWhenWhole) {
  // The test writes the head itself, since the relay function adds only chunks; the expected text
  // is therefore this head followed by the framed body.
  const std::string head = relay_head_bytes(200, "application/json", std::nullopt, std::nullopt);
  std::atomic<bool> shutdown{false};
  std::string seen;
  const auto whole = served_by([&](http_server::RawWriter& w) {
    w.write(head);
    auto r = relay_chunked_body(w, pieces({"{\"a\":", "1}"}, false), shutdown,
                                [&](std::string_view c) { seen += c; });
    // Only payload counts: 5 bytes of the first piece and 2 of the second, without sizes and line
    // ends.
    EXPECT_EQ(r.bytes, 7u);
    EXPECT_FALSE(r.read_error);
    // The closing chunk is a separate step that looks at the relay's result, so a body that broke
    // off can be left open.
    EXPECT_TRUE(finish_relay(w, r));
  });
  EXPECT_EQ(whole, head + "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");
  EXPECT_EQ(seen, "{\"a\":1}");

  const auto cut = served_by([&](http_server::RawWriter& w) {
    w.write(head);
    auto r = relay_chunked_body(w, pieces({"{\"a\":"}, true), shutdown, {});
    // ASSERT leaves just this lambda, which is enough to protect the dereference on the next line.
    ASSERT_TRUE(r.read_error);
    EXPECT_EQ(*r.read_error, "connection reset by upstream");
    EXPECT_FALSE(finish_relay(w, r));
  });
  // Without the zero-size chunk an HTTP client can tell that the body was cut short, although the
  // head had already promised a 200.
  EXPECT_EQ(cut, head + "5\r\n{\"a\":\r\n");

  // The flag is set before the relay starts, so not even the piece that is ready gets written, and
  // the byte count stays 0.
  shutdown = true;
  const auto stopped = served_by([&](http_server::RawWriter& w) {
    auto r = relay_chunked_body(w, pieces({"x"}, false), shutdown, {});
    EXPECT_EQ(r.bytes, 0u);
  });
  EXPECT_EQ(stopped, "");
}

TEST(GatewayStream, RelayedStreamCutByItsUpstreamEndsAsAFailure) {
  std::atomic<bool> shutdown{false};
  // Relays one byte and then a failure; the content type and the timeout flag are the two things
  // that vary between the calls below.
  auto relay = [&](std::string content_type, bool timed_out) {
    return served_by([&](http_server::RawWriter& w) {
      auto read = [n = 0, timed_out](
                      std::span<char> buf) mutable -> common::Result<std::size_t, RelayReadError> {
        // The first read delivers "x", so the answer has already begun when the second read fails
        // and its status can no longer change.
        if (n++ == 0) {
          buf[0] = 'x';
          return std::size_t{1};
        }
        return std::unexpected(RelayReadError{"Connection timed out", timed_out});
      };
      auto r = relay_chunked_body(w, read, shutdown, {});
      finish_relayed_stream(w, r, content_type);
    });
  };
  // The type is recognised although a charset parameter follows it. The client gets the byte, an
  // error event in a chunk of its own, and then the closing chunk, so the failure is told inside a
  // complete HTTP body.
  EXPECT_EQ(relay("text/event-stream; charset=utf-8", true),
            "1\r\nx\r\n" + chunk_bytes(relay_error_event(true)) + "0\r\n\r\n");
  EXPECT_NE(relay_error_event(true).find(
                R"({"type":"error","error":{"type":"timeout_error","message":"model request )"
                R"(stalled: no upstream bytes arrived before the idle timeout"}})"),
            std::string::npos);
  EXPECT_EQ(relay("text/event-stream", false),
            "1\r\nx\r\n" + chunk_bytes(relay_error_event(false)) + "0\r\n\r\n");
  // A cut JSON answer is never closed as if it were whole.
  EXPECT_EQ(relay("application/json", false), "1\r\nx\r\n");
  // A relay that ended normally gets only its last chunk.
  const auto whole = served_by([&](http_server::RawWriter& w) {
    // The reader ends without an error, so even a JSON answer, which gets no closing chunk after a
    // failure, is closed here.
    auto r = relay_chunked_body(w, pieces({"ab"}, false), shutdown, {});
    finish_relayed_stream(w, r, "application/json");
  });
  EXPECT_EQ(whole, "2\r\nab\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace dorv::codex_bridge
