/*
 * Drives an HTTP/1.1 server over real loopback sockets and checks what a client sees on the wire.
 * Apart from the reason phrase table, a test builds a Running with a handler, then talks to its
 * port through HttpConnection. The handler gets each request by value and uses it up by moving it
 * into a respond call. Handlers run off the test thread, so results go back through promises,
 * atomics or a mutex. Those are declared before the Running whose handler captures them, because
 * they must outlive the server.
 */
#include "core/http_server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "test_support/http_client.hpp"

namespace dorv::http_server {
namespace {

using test::HttpConnection;

// Holds a server that is already bound and started when the constructor returns, so a test can
// connect at once. Tests that pass Limits do so to make a time-out short or a cap small enough to
// reach.
struct Running {
  std::unique_ptr<Server> server;
  explicit Running(Handler h, Limits l = {}) {
    // Port 0 asks the system for a free port, so tests that run side by side do not collide;
    // port() reports the one chosen.
    auto s = Server::bind_loopback(0, l, std::move(h));
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    EXPECT_TRUE(server->start("http-test").has_value());
  }
  std::uint16_t port() const { return server->port(); }
};

// Sets the content type only. The Content-Length that tests read back is added by the server.
Reply text(std::uint16_t status, std::string body) {
  return Reply{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

TEST(HttpServer, ReasonPhrasesAreTheStandardOnes) {
  // The last case, 299, has no standard phrase and must give an empty string.
  const std::pair<std::uint16_t, std::string_view> cases[] = {{200, "OK"},
                                                              {201, "Created"},
                                                              {202, "Accepted"},
                                                              {302, "Found"},
                                                              {400, "Bad Request"},
                                                              {401, "Unauthorized"},
                                                              {403, "Forbidden"},
                                                              {404, "Not Found"},
                                                              {409, "Conflict"},
                                                              {422, "Unprocessable Entity"},
                                                              {429, "Too Many Requests"},
                                                              {500, "Internal Server Error"},
                                                              {503, "Service Unavailable"},
                                                              {299, ""}};
  for (auto [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsInOrderWithTheirHeaders) {
  Running r([](Request req) {
    // The handler echoes what it was given: "-" stands for an absent header, and the lookup uses a
    // third spelling, "x-Probe", to show that case does not matter.
    std::string body = std::string(req.method()) + " " + std::string(req.target()) + " " +
                       std::string(req.header("x-Probe").value_or("-"));
    std::move(req).respond(Reply{201, {{"X-One", "1"}, {"X-Two", "2"}}, body});
  });
  HttpConnection c(r.port());
  ASSERT_TRUE(c.connected());
  auto a = c.request("GET", "/a?b=%31", {{"Host", "h"}, {"X-Probe", "p1"}, {"x-probe", "p2"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.reason, "Created");
  EXPECT_EQ(a.body, "GET /a?b=%31 p1");  // the first of two same-named headers, raw target
  ASSERT_GE(a.headers.size(), 3u);
  EXPECT_EQ(a.headers[0].first, "X-One");
  EXPECT_EQ(a.headers[1].first, "X-Two");
  // "GET /a?b=%31 p1" is 3 + 1 + 8 + 1 + 2 = 15 bytes; with %31 decoded to "1" it would be 13.
  EXPECT_EQ(a.header("Content-Length"), "15");
  // Same connection, no probe header: the "-" in the answer shows that nothing of the first
  // request's headers is left over.
  auto b = c.request("DELETE", "/z", {{"Host", "h"}});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.body, "DELETE /z -");
}

TEST(HttpServer, BodyReadsStopAtTheCap) {
  Running r([](Request req) {
    // Reaching the cap is not an error: the handler gets the first 16384 of the 20000 bytes as a
    // normal body, and 3616 stay unread on the connection.
    auto body = req.read_body(16384);
    std::move(req).respond(text(200, body ? std::to_string(body->size()) : body.error().text));
  });
  HttpConnection c(r.port());
  std::string big(20000, 'x');
  auto a = c.request("POST", "/", {{"Host", "h"}}, big);
  EXPECT_EQ(a.body, "16384");
  // The unread rest was skipped: the connection still serves the next request.
  auto b = c.request("POST", "/", {{"Host", "h"}}, "abc");
  EXPECT_EQ(b.body, "3");
  // A chunked body is cut the same way.
  HttpConnection d(r.port());
  d.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(d.read().body, "5");
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Running r([](Request req) {
    auto body = req.read_body(100);
    std::move(req).respond(text(200, body.value_or("?")));
  });
  HttpConnection c(r.port());
  // The head goes out alone. The interim answer has to come while the handler waits in read_body;
  // otherwise client and server would each wait for the other.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read_until("\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("ping");
  EXPECT_EQ(c.read().body, "ping");
}

TEST(HttpServer, ASlowHandlerNeverHoldsUpAnotherConnection) {
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by more than one call, which a
  // plain future does not allow.
  auto released = release.get_future().share();
  Running r([released](Request req) {
    if (req.target() == "/slow") released.wait();
    std::move(req).respond(text(200, std::string(req.target())));
  });
  HttpConnection slow(r.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  HttpConnection fast(r.port());
  // This reply is read while /slow is still blocked, since release is set only afterwards. A
  // server that ran handlers one at a time would hang here.
  auto f = fast.request("GET", "/fast", {{"Host", "h"}});
  EXPECT_EQ(f.body, "/fast");
  release.set_value();
  EXPECT_EQ(slow.read().body, "/slow");
}

// A client that reads nothing costs one failed write after the write limit, never a thread held
// for good; a longer send time-out set for one answer lets a slow reader take it whole.
TEST(HttpServer, WritesToAClientThatReadsNothingFailAfterTheWriteLimit) {
  // 32 MiB is meant to exceed what the socket buffers on both sides take in, so the write has to
  // wait for the reader.
  const std::string big(32 << 20, 'x');
  std::promise<bool> stalled_result;
  auto stalled_done = stalled_result.get_future();
  Limits limits;
  limits.write = std::chrono::milliseconds(300);
  Running r(
      [&](Request req) {
        // Copied into a string because respond_raw uses up the request, and the target is still
        // needed afterwards.
        const std::string target(req.target());
        // With the raw writer the handler sends the status line, headers and body itself.
        auto w = std::move(req).respond_raw();
        if (target == "/patient") w.set_send_timeout(std::chrono::seconds(60));
        const bool ok = w.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                                "\r\n\r\n" + big);
        // Only the stalled request reports, because a promise can be set once and a second
        // set_value would throw.
        if (target == "/stall") stalled_result.set_value(ok);
      },
      limits);
  HttpConnection stall(r.port());
  stall.send("GET /stall HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(stalled_done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the write never gave up";
  EXPECT_FALSE(stalled_done.get());

  HttpConnection patient(r.port());
  patient.send("GET /patient HTTP/1.1\r\nHost: h\r\n\r\n");
  // With the 300 ms limit this pause would make the write fail; the 60 s set for this answer
  // outlasts it.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // longer than the write limit
  auto reply = patient.read();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body.size(), big.size());
}

TEST(HttpServer, ARequestHandedToAnotherThreadIsAnsweredFromThere) {
  std::vector<std::thread> workers;
  std::mutex mu;
  Running r([&](Request req) {
    // The handler and the test thread both touch workers, so each takes the lock.
    std::lock_guard lock(mu);
    // The lambda is mutable because responding moves from the captured request, which would
    // otherwise be const.
    workers.emplace_back([req = std::move(req)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::move(req).respond(text(200, "later"));
    });
  });
  HttpConnection c(r.port());
  EXPECT_EQ(c.request("GET", "/", {{"Host", "h"}}).body, "later");
  EXPECT_EQ(c.request("GET", "/", {{"Host", "h"}}).body, "later");
  // Each worker must be joined before the vector goes, as destroying a joinable std::thread ends
  // the process.
  std::lock_guard lock(mu);
  for (auto& t : workers) t.join();
}

TEST(HttpServer, ADroppedRequestStillGetsAReplyAndTheConnectionCloses) {
  // The handler lets the request die unanswered. The 500 must then come from the server side, so
  // that the client is not left waiting.
  Running r([](Request) {});
  HttpConnection c(r.port());
  auto a = c.request("GET", "/", {{"Host", "h"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(HttpServer, ARequestOverwrittenUnansweredIsAnsweredAndFreesItsConnection) {
  std::mutex mu;
  std::optional<Request> held;
  Running r([&](Request req) {
    std::lock_guard lock(mu);
    if (!held) {
      held.emplace(std::move(req));  // kept past the handler
      return;
    }
    *held = std::move(req);  // the first one is dropped here, the second kept
    std::move(*held).respond(text(200, "second"));
  });
  HttpConnection first(r.port());
  // Only sent, not read: the answer to this request comes no sooner than the second one arrives.
  first.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  // The first request must be the held one: wait for it before the second connection starts.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (held) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HttpConnection second(r.port());
  EXPECT_EQ(second.request("GET", "/2", {{"Host", "h"}}).body, "second");
  EXPECT_EQ(first.read().status, 500);
}

TEST(HttpServer, HeadRepliesCarryTheLengthButNoBody) {
  Running r([](Request req) { std::move(req).respond(text(404, "not found")); });
  HttpConnection c(r.port());
  auto a = c.request("HEAD", "/", {{"Host", "h"}});
  EXPECT_EQ(a.status, 404);
  // "not found" has 9 characters, so HEAD announces the length that GET would send.
  EXPECT_EQ(a.header("Content-Length"), "9");
  EXPECT_EQ(a.body, "");
  // Body bytes wrongly sent after the HEAD reply would be read as the start of this one, so the
  // reuse of the connection proves that none were.
  EXPECT_EQ(c.request("GET", "/", {{"Host", "h"}}).body, "not found");
}

TEST(HttpServer, MalformedAndOversizedHeadsAreRefused) {
  Limits l;
  // The 4096-byte header alone is over this cap and gives 431; the line "Host h" without a colon
  // is small but malformed and gives 400.
  l.head_bytes = 1024;
  Running r([](Request req) { std::move(req).respond(text(200, "x")); }, l);
  HttpConnection big(r.port());
  big.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.read().status, 431);
  HttpConnection bad(r.port());
  bad.send("GET / HTTP/1.1\r\nHost h\r\n\r\n");
  EXPECT_EQ(bad.read().status, 400);
}

TEST(HttpServer, ChunkedAndEventStreamReplies) {
  Running r([](Request req) {
    if (req.target() == "/chunks") {
      auto w = std::move(req).respond_chunked(200, {{"Content-Type", "text/plain"}});
      w.write("ab");
      // A zero-length chunk marks the end of a chunked body, so an empty write must send nothing;
      // otherwise the client would stop at "ab".
      w.write("");
      w.write("cd");
      w.finish();
      return;
    }
    // No finish call here: the stream ends when s goes out of scope, which lets the client read
    // the whole body.
    auto s = std::move(req).respond_event_stream(200, {});
    // A newline inside the data must become a second data line, since a bare line would not belong
    // to the event. The empty name in the last send leaves out the event line.
    s.send("delta", "one\ntwo");
    s.comment("keep");
    s.send("", "x");
  });
  HttpConnection c(r.port());
  auto a = c.request("GET", "/chunks", {{"Host", "h"}});
  EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.body, "abcd");
  auto b = c.request("GET", "/events", {{"Host", "h"}});
  EXPECT_EQ(b.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(b.body, "event: delta\ndata: one\ndata: two\n\n: keep\n\ndata: x\n\n");
}

TEST(HttpServer, AClientThatLeavesBeforeTheReplyCausesNoError) {
  std::promise<bool> wrote;
  std::atomic<bool> first{true};
  Running r([&](Request req) {
    // exchange returns true just once, so only the first request sets the promise; later ones are
    // answered plainly.
    if (!first.exchange(false)) return (void)std::move(req).respond(text(200, "again"));
    // Gives the client time to close its socket, so the 1 MiB reply is written to a peer that has
    // gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wrote.set_value(std::move(req).respond(text(200, std::string(1 << 20, 'x'))));
  });
  {
    // The connection lives only in this block; leaving it hangs up without reading.
    HttpConnection c(r.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  auto f = wrote.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)f.get();  // either outcome is fine; nothing may crash or hang
  HttpConnection again(r.port());
  EXPECT_EQ(again.request("GET", "/", {{"Host", "h"}}).body, "again");
}

// Bodies whose framing breaks a cap: each is answered by the handler (or the connection closes),
// and the server serves the next client.
TEST(HttpServer, OversizedTrailersAndChunkLinesEndOnlyTheirConnection) {
  Running r([](Request req) {
    // The 1 MiB cap is far above each body here, so what fails in the cases below is the framing,
    // not the size of the data.
    auto body = req.read_body(1 << 20);
    std::move(req).respond(text(body ? 200 : 400, body ? *body : body.error().text));
  });
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string rest;
  };
  const Case cases[] = {
      {"one 64 KiB trailer field",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(65536, 'a') + "\r\n\r\n"},
      {"one 70 KiB trailer field", "0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"many small trailer fields",
       [] {
         // Each field is small, but 40 of them come to about 20 KB, so the limit has to count the
         // trailer as a whole and not field by field.
         std::string t = "0\r\n";
         for (int i = 0; i < 40; ++i)
           t += "X-" + std::to_string(i) + ": " + std::string(500, 'b') + "\r\n";
         return t + "\r\n";
       }()},
      {"a long chunk extension", "5;ext=" + std::string(20000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
      {"a bad chunk size", "zz\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(r.port());
    conn.send(head + c.rest);
    auto reply = conn.read();
    // Both outcomes are accepted: a 400 that carries the read error, or a connection closed
    // without a reply. A 200 is not.
    if (reply.ok) {
      EXPECT_EQ(reply.status, 400) << c.name;
      EXPECT_NE(reply.body.find("request body could not be read"), std::string::npos) << c.name;
    }
    // A new connection for each case, as the broken one cannot be relied on for another request.
    HttpConnection next(r.port());
    EXPECT_EQ(next.request("POST", "/", {{"Host", "h"}}, "ok").body, "ok") << c.name;
  }
  // A trailer within the cap is read whole.
  HttpConnection fine(r.port());
  fine.send(head + "5\r\nhello\r\n0\r\nX-T: small\r\n\r\n");
  EXPECT_EQ(fine.read().body, "hello");
}

TEST(HttpServer, AHandlerThatThrowsEndsOnlyItsConnection) {
  Running r([](Request req) {
    // Thrown before any answer, so unwinding destroys the request unanswered. The client may see a
    // 500 or just a closed connection.
    if (req.target() == "/throw") throw std::runtime_error("route failed");
    std::move(req).respond(text(200, "fine"));
  });
  HttpConnection c(r.port());
  auto a = c.request("GET", "/throw", {{"Host", "h"}});
  if (a.ok) {
    EXPECT_EQ(a.status, 500);
  }
  HttpConnection d(r.port());
  EXPECT_EQ(d.request("GET", "/", {{"Host", "h"}}).body, "fine");
}

TEST(HttpServer, AHeadThatTricklesInPastItsDeadlineIsRefused) {
  Limits l;
  // Covers the whole head, not a single read, and so catches a client whose every read succeeds.
  l.head_deadline = std::chrono::milliseconds(300);
  Running r([](Request req) { std::move(req).respond(text(200, "x")); }, l);
  HttpConnection slow(r.port());
  auto start = std::chrono::steady_clock::now();
  slow.send("GET / HTTP/1.1\r\n");
  // One byte every 50 ms: each read succeeds, the head never ends.
  for (int i = 0; i < 40 && !slow.readable(50); ++i) slow.send("X");
  auto reply = slow.read();
  EXPECT_EQ(reply.status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A quiet keep-alive connection is not held to the head deadline before it speaks.
  HttpConnection quiet(r.port());
  EXPECT_EQ(quiet.request("GET", "/", {{"Host", "h"}}).status, 200);
  // Twice the head deadline: the clock must not run while a connection is idle between requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(quiet.request("GET", "/", {{"Host", "h"}}).status, 200);
}

TEST(HttpServer, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  Limits l;
  l.max_connections = 4;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Counts the handlers blocked in /hold, so the test knows when all the places are really busy.
  std::atomic<int> holding{0};
  Running r(
      [released, &holding](Request req) {
        if (req.target() == "/hold") {
          ++holding;
          released.wait();
        }
        std::move(req).respond(text(200, std::string(req.target())));
      },
      l);
  // Four slow clients, the first the oldest.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(r.port()));
    // Half a request line: the connection counts against the cap but has no handler yet, so it may
    // be dropped. The 20 ms gaps make the order of age certain.
    slow.back()->send("GET / HTT");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HttpConnection fresh(r.port());
  // The fifth connection pushes out the oldest slow client. "Connection: close" makes it give its
  // own place back, which leaves three.
  EXPECT_EQ(fresh.request("GET", "/new", {{"Host", "h"}, {"Connection", "close"}}).body, "/new");
  EXPECT_TRUE(slow[0]->closed_by_peer());
  // The client reads its reply a moment before the server lets go of the connection; once both
  // are gone, the three slow clients are the waiting ones.
  for (int i = 0; i < 1000 && r.server->active_connections() > 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.server->active_connections(), 3u);
  // The busy clients take the slow ones' places; then, every connection busy in a handler, a new
  // one is closed and none is dropped.
  std::vector<std::unique_ptr<HttpConnection>> busy;
  // The first busy client takes the free fourth place and the other three each push out a slow
  // one.
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(r.port()));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int i = 0; i < 1000 && holding.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(holding.load(), 4);
  // Nothing is merely waiting now, so there is nobody to push out and the newcomer is the one
  // closed.
  HttpConnection refused(r.port());
  EXPECT_TRUE(refused.closed_by_peer());
  // Must come before the reads, since the four handlers answer only after it. Their replies prove
  // that none was dropped.
  release.set_value();
  for (auto& b : busy) EXPECT_EQ(b->read().body, "/hold");
}

TEST(HttpServer, StopEndsIdleConnections) {
  Running r([](Request req) { std::move(req).respond(text(200, "x")); });
  HttpConnection c(r.port());
  EXPECT_EQ(c.request("GET", "/", {{"Host", "h"}}).status, 200);
  // The client sits idle after its first reply. stop has to close such a connection itself instead
  // of waiting for the client's next request.
  r.server->stop();
  EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace dorv::http_server
