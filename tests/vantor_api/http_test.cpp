/*
 * Runs the HTTP client against loopback servers that record each request, so the tests can check
 * what was sent as well as what came back. The first part uses the blocking request calls and
 * their error types; the second drives TransportClient directly, with its limits, time-outs and
 * redirect rules. Later tests attach a socket watch, which moves a transfer onto the calling
 * thread, and the last ones cover the shared engine and its ban on blocking inside async code.
 * Servers that stall or write raw bytes stand behind the time-out cases.
 */
#include "vantor_api/http.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <dirent.h>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/version.hpp"
#include "loopback_server.hpp"

using namespace vantor_api;
using namespace vantor_api::http;
using namespace std::chrono_literals;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {

// Holds the connection open without answering until the peer or the server goes away.
void stall(int fd) {
  // recv gives 0 when the peer closes and a negative value on error, and either one ends the loop.
  // Whatever arrives is thrown away.
  char b[256];
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
}

Reply ok(std::string body = "ok") {
  // The last field is left empty here. Other tests put a function there that writes to the raw
  // socket itself.
  return Reply{200, {}, std::move(body), {}};
}

Reply redirect(int status, std::string to) {
  return Reply{status, {{"Location", to}}, "", {}};
}

std::string body_of(HttpResult& r) {
  auto s = r->into_string();
  // A failed read comes back as its message in angle brackets, so the caller's comparison fails
  // and prints the cause instead of reading an empty result.
  return s ? *s : "<" + s.error().message() + ">";
}

// Returns a reference into `r`, valid only as long as `r` is. If there is no transport error the
// test is marked failed, and a static blank object is returned so that callers can still read its
// fields.
const HttpTransportError& terr(const HttpResult& r) {
  static HttpTransportError none;
  if (r || !r.error().transport_error()) {
    ADD_FAILURE() << "expected a transport error";
    return none;
  }
  return *r.error().transport_error();
}

// Each numeric entry under /proc/self/task is one thread, and its comm file holds the thread's
// name. A thread that ends between the listing and the read gives an empty name and is not
// counted. Linux cuts thread names to 15 characters, so a longer `name` would never match.
int count_threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

TEST(HttpClient, UserAgentDefaultAndCallerValue) {
  LoopbackServer srv([](const SeenRequest&) { return ok(); });
  auto r1 = execute_blocking(default_get_request(srv.base() + "/a"));
  ASSERT_TRUE(r1) << r1.error().message();
  auto req = default_get_request(srv.base() + "/b");
  request_set_header(req, "user-AGENT", "mine/1");
  auto r2 = execute_blocking(req);
  ASSERT_TRUE(r2);
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("user-agent"), "dorv/" + std::string(common::kVersion));
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  // Counted by hand, because looking up a single value would not show that a default agent had
  // been sent beside the caller's.
  int agents = 0;
  for (auto& [n, v] : seen[1].headers)
    if (common::ascii::iequals(n, "user-agent")) ++agents;
  EXPECT_EQ(agents, 1);
  EXPECT_EQ(seen[1].header("user-agent"), "mine/1");
  EXPECT_EQ(body_of(r1), "ok");
}

TEST(HttpClient, LoopbackRequestsNeverGoThroughAProxyFromTheEnvironment) {
  LoopbackServer srv([](const SeenRequest&) { return ok("direct"); });
  // A proxy that would refuse every connection: a request sent through it fails.
  const std::string dead = "http://127.0.0.1:1";
  // Static, because a local struct's member functions cannot use automatic variables of the
  // enclosing function.
  static constexpr const char* kProxyNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy",
                                                "ALL_PROXY", "all_proxy"};
  struct Proxies {
    explicit Proxies(const std::string& to) {
      for (auto* n : kProxyNames) ::setenv(n, to.c_str(), 1);
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
    }
    // Clears the variables even when an ASSERT leaves the test early, so later tests do not
    // inherit the dead proxy.
    ~Proxies() {
      for (auto* n : kProxyNames) ::unsetenv(n);
    }
  } proxies(dead);
  auto base = srv.base();
  for (const std::string& url :
       {base + "/a", "http://localhost:" + base.substr(base.rfind(':') + 1) + "/b"}) {
    auto r = execute_blocking(default_get_request(url));
    ASSERT_TRUE(r) << url << ": " << r.error().message();
    EXPECT_EQ(body_of(r), "direct") << url;
  }
}

TEST(HttpClient, SetHeaderReplacesAndAppends) {
  auto req = default_get_request("http://127.0.0.1/");
  request_set_header(req, "Accept", "a");
  request_set_header(req, "X-One", "1");
  request_set_header(req, "accept", "b");
  // Names match without regard to case. The second `accept` removes the first entry and goes to
  // the end, so X-One moves up to index 0.
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].first, "X-One");
  EXPECT_EQ(req.headers[1], (std::pair<std::string, std::string>{"accept", "b"}));
}

TEST(HttpClient, RedirectLimits) {
  LoopbackServer srv([](const SeenRequest& r) {
    // The number in the path counts the hops: `/3` is answered with a redirect to `/4`, so this
    // chain never ends by itself.
    int n = std::stoi(r.target.substr(1));
    return redirect(302, "/" + std::to_string(n + 1));
  });
  auto r = execute_blocking(default_get_request(srv.base() + "/0"));
  EXPECT_EQ(terr(r).message, "too many redirects");
  EXPECT_EQ(srv.seen().size(), 6u);  // five followed, the sixth answer refused

  LoopbackServer five([](const SeenRequest& r) {
    int n = std::stoi(r.target.substr(1));
    // `/0` to `/4` redirect and `/5` answers, which is exactly five redirects and so still within
    // the default limit.
    return n < 5 ? redirect(301, "/" + std::to_string(n + 1)) : ok("end");
  });
  auto r5 = execute_blocking(default_get_request(five.base() + "/0"));
  ASSERT_TRUE(r5) << r5.error().message();
  EXPECT_EQ(r5->final_url(), five.base() + "/5");

  auto req = default_get_request(srv.base() + "/0");
  // Zero means that redirects are not followed at all. The 302 then comes back as an ordinary
  // result instead of a "too many redirects" error.
  req.max_redirects = 0;
  auto r0 = execute_blocking(req);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->status(), 302);
  EXPECT_EQ(r0->header("location"), "/1");
}

TEST(HttpClient, PostRedirectTable) {
  // A second server has another port and therefore counts as another origin.
  LoopbackServer other([](const SeenRequest&) { return ok("other"); });
  std::string other_base = other.base();
  LoopbackServer srv([&](const SeenRequest& r) {
    if (r.target == "/303same") return redirect(303, "/done");
    if (r.target == "/303other") return redirect(303, other_base + "/done");
    if (r.target == "/307same") return redirect(307, "/done");
    if (r.target == "/307other") return redirect(307, other_base + "/done");
    if (r.target == "/302other") return redirect(302, other_base + "/done");
    return ok("same");
  });
  auto post = [&](const std::string& path) {
    auto req = default_post_request(srv.base() + path);
    request_set_header(req, "Authorization", "Bearer secret");
    request_set_header(req, "Cookie", "c=1");
    request_set_header(req, "X-Custom", "keep?");
    // Form encoding turns the space into `+` and the ampersand into `%26`, so the body on the wire
    // is `a+b=c%26d`.
    return send_form(req, {{"a b", "c&d"}});
  };

  // 303, same origin: GET without body or Content-Type; caller headers stay.
  auto r1 = post("/303same");
  ASSERT_TRUE(r1) << r1.error().message();
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "a+b=c%26d");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].has("content-type"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer secret");

  // 303 to another origin: every caller-set header is dropped, the default agent stays.
  auto r2 = post("/303other");
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(body_of(r2), "other");
  auto os = other.seen();
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os[0].method, "GET");
  EXPECT_FALSE(os[0].has("authorization"));
  EXPECT_FALSE(os[0].has("cookie"));
  EXPECT_FALSE(os[0].has("x-custom"));
  EXPECT_EQ(os[0].header("user-agent"), "dorv/" + std::string(common::kVersion));

  // 307, same origin: POST again with the same body.
  auto r3 = post("/307same");
  ASSERT_TRUE(r3);
  // `seen` is a local copy, so it has to be fetched again to include the latest requests.
  seen = srv.seen();
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().body, "a+b=c%26d");

  // 307 to another origin: the body is never replayed there.
  auto r4 = post("/307other");
  EXPECT_EQ(terr(r4).message, "HTTP redirect would replay POST across origins");
  // Still the single request from the 303 case, which shows the refusal came before anything was
  // sent to the other origin.
  EXPECT_EQ(other.seen().size(), 1u);
}

TEST(HttpClient, UpgradeToHttpsIsFollowed) {
  // The https origin is never reached: the refusal comes from the location alone.
  LoopbackServer srv([](const SeenRequest&) { return redirect(302, "https://127.0.0.1:1/x"); });
  auto req = default_get_request(srv.base() + "/");
  req.total_timeout = 3s;
  auto r = execute_blocking(req);
  // http -> https is followed: the next hop is attempted (and fails to connect on port 1).
  ASSERT_FALSE(r);
  // The error names the hop that failed. Had the redirect not been followed, no error would carry
  // the https address.
  EXPECT_EQ(terr(r).url, "https://127.0.0.1:1/x");
  EXPECT_EQ(terr(r).kind, HttpTransportErrorKind::ConnectionFailed);
}

TEST(HttpClient, StatusErrorKeepsReadableBody) {
  LoopbackServer srv([](const SeenRequest&) { return Reply{404, {}, "missing thing", {}}; });
  auto r = execute_blocking(default_get_request(srv.base() + "/nope"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_status());
  EXPECT_EQ(r.error().message(), srv.base() + "/nope: status code 404");
  // The status error holds the response itself, so the body can still be read after the call has
  // been reported as failed.
  auto body = r.error().status_error()->response->into_string();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "missing thing");
}

TEST(HttpClient, ClosedPortIsConnectionFailed) {
  // A socket bound but never listening refuses connections, and holds its port so that no test
  // running alongside can be given it (a port merely freed could be).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port passed to bind is 0 and the kernel picks a free one. getsockname then
  // reads back which one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  // Keeps the port bound until the test ends and closes the socket on an early return as well.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto r = execute_blocking(default_get_request("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(terr(r).kind, HttpTransportErrorKind::ConnectionFailed);
  EXPECT_FALSE(terr(r).timed_out);
  // rfind with position 0 is a prefix test. The message must start with the URL and a colon, and
  // the wording of the cause after it is left open.
  EXPECT_EQ(r.error().message().rfind("http://127.0.0.1:" + std::to_string(port) + "/: ", 0), 0u);
}

TEST(HttpClient, StalledTlsHandshakeIsConnectTimeout) {
  LoopbackServer srv([](const SeenRequest&) { return ok(); });  // speaks no TLS and never answers
  auto req = default_get_request("https://127.0.0.1:" + std::to_string(srv.port()) + "/");
  // The TCP connection itself succeeds because the server listens, so this shows that the connect
  // limit also covers the TLS handshake.
  req.connect_timeout = 300ms;
  auto r = execute_blocking(req);
  EXPECT_EQ(terr(r).message, "HTTP connect timed out");
  EXPECT_TRUE(terr(r).timed_out);
  EXPECT_EQ(terr(r).kind, HttpTransportErrorKind::ConnectionFailed);
}

TEST(HttpClient, DeadlineBetweenHopsAndDuringHop) {
  LoopbackServer srv([](const SeenRequest& r) {
    if (r.target == "/slow-redirect") {
      std::this_thread::sleep_for(300ms);
      return redirect(302, "/next");
    }
    if (r.target == "/stall") return Reply{200, {}, "", stall};
    return ok();
  });
  auto req = default_get_request(srv.base() + "/slow-redirect");
  // The server sleeps 300 ms before it answers, so a total of 200 ms runs out while the client
  // waits for headers.
  req.total_timeout = 200ms;
  // The first hop runs out while waiting for headers: the transport's own message.
  auto r = execute_blocking(req);
  EXPECT_EQ(terr(r).message, "HTTP response headers timed out");
  EXPECT_TRUE(terr(r).timed_out);

  req.total_timeout = 290ms;
  req.url = srv.base() + "/slow-redirect";
  // Longer than the total time-out, so the deadline of 290 ms is what ends the request and not the
  // limit on a single read.
  req.read_timeout = 1s;
  auto r2 = execute_blocking(req);
  ASSERT_FALSE(r2);
  // Either the headers wait or the next hop's start sees the deadline; the second hop never runs.
  EXPECT_TRUE(terr(r2).timed_out);
  for (auto& s : srv.seen()) EXPECT_NE(s.target, "/next");
}

TEST(HttpClient, JsonAndFormBodies) {
  // Echoes the request body, so each check below compares the exact bytes the client wrote.
  LoopbackServer srv([](const SeenRequest& r) { return ok(r.body); });
  auto req = default_post_request(srv.base() + "/j");
  auto r = send_json(req, nlohmann::json{{"k", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(r), R"({"k":1})");
  EXPECT_EQ(srv.seen().back().header("content-type"), "application/json");

  // A content type set by the caller must survive send_form, which fills in its own only when
  // there is none.
  request_set_header(req, "content-type", "text/plain");
  auto r2 = send_form(req, {{"x", "é"}});
  ASSERT_TRUE(r2);
  // The letter é is the two UTF-8 bytes C3 A9, and each is escaped separately.
  EXPECT_EQ(body_of(r2), "x=%C3%A9");
  EXPECT_EQ(srv.seen().back().header("content-type"), "text/plain");

  // The byte 0xFF cannot occur in valid UTF-8, so the JSON library refuses to serialize the
  // string. That failure must come back as an error result and not escape as an exception.
  auto bad = send_json(req, nlohmann::json("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(terr(bad).kind, HttpTransportErrorKind::Io);
  EXPECT_EQ(srv.seen().size(), 2u);  // nothing was sent for the unwritable value
}

TEST(HttpClient, IntoStringLimit) {
  LoopbackServer srv([](const SeenRequest& r) {
    // 10 × 1024 × 1024 is 10,485,760. A body of exactly that size is accepted and one more byte is
    // refused.
    size_t n = r.target == "/exact" ? 10'485'760 : 10'485'761;
    return ok(std::string(n, 'a'));
  });
  auto r1 = execute_blocking(default_get_request(srv.base() + "/exact"));
  ASSERT_TRUE(r1);
  auto s1 = r1->into_string();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->size(), 10'485'760u);
  auto r2 = execute_blocking(default_get_request(srv.base() + "/over"));
  // The request succeeds even for the oversized body, as the limit belongs to into_string and is
  // checked only when the text is gathered.
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->into_string().error().message(), "response body exceeds 10 MiB");
}

TEST(HttpClient, ClassifiesTransportErrors) {
  // The rows show that the outer error kind does not settle the result. A DNS or
  // refused-connection cause is found beneath an outer error that says only "x", and two errors of
  // kind TimedOut are told apart by message: one during connect is ConnectionFailed, one while
  // waiting for headers is Io.
  struct Case {
    common::IoError e;
    HttpTransportErrorKind kind;
    bool timed_out;
  } cases[] = {
      {common::IoError::custom(common::IoKind::InvalidData, "invalid HTTP URL"),
       HttpTransportErrorKind::InvalidUrl, false},
      {common::IoError::custom(common::IoKind::InvalidData, "HTTP request exceeds limit"),
       HttpTransportErrorKind::Io, false},
      {common::IoError::custom(
           common::IoKind::Other, "x",
           common::IoError::custom(common::IoKind::Other, "DNS error: no such host")),
       HttpTransportErrorKind::Dns, false},
      {common::IoError::custom(common::IoKind::TimedOut, "HTTP connect timed out"),
       HttpTransportErrorKind::ConnectionFailed, true},
      {common::IoError::custom(
           common::IoKind::Other, "x",
           common::IoError::custom(common::IoKind::ConnectionRefused, "refused")),
       HttpTransportErrorKind::ConnectionFailed, false},
      {common::IoError::custom(common::IoKind::TimedOut, "HTTP response headers timed out"),
       HttpTransportErrorKind::Io, true},
  };
  for (const auto& c : cases) {
    auto t = classify_transport_error(c.e, "u");
    EXPECT_EQ(t.kind, c.kind) << c.e.message();
    EXPECT_EQ(t.timed_out, c.timed_out) << c.e.message();
    EXPECT_EQ(t.message, c.e.message());
  }
}

// ---- transport ------------------------------------------------------------------------------

namespace {
// The configuration is checked when the client is created, so a bad limit gives an error here and
// not at the first send. Clients made this way run on the process-wide engine.
common::Result<TransportClient, common::IoError> client(HttpTransportConfig cfg = {}) {
  return TransportClient::create(async_engine::shared_engine(), cfg);
}
}  // namespace

TEST(HttpTransport, ConfigurationChecks) {
  HttpTransportConfig c;
  c.max_redirects = 32;
  EXPECT_TRUE(client(c));
  c.max_redirects = 33;
  EXPECT_EQ(client(c).error().message(), "HTTP redirect limit cannot exceed 32");
  // Starts again from the defaults, so the bad redirect limit left above cannot be what the next
  // check reports.
  c = {};
  c.max_header_count = 1024;
  EXPECT_TRUE(client(c));
  c.max_header_count = 1025;
  EXPECT_EQ(client(c).error().message(), "HTTP header count limit cannot exceed 1024");
  c = {};
  c.read_timeout = kYear;
  EXPECT_TRUE(client(c));
  // Tries both ends of the range: one nanosecond over a year, and zero, which is refused and does
  // not mean "no limit".
  for (Duration d : {kYear + 1ns, Duration::zero()}) {
    c.read_timeout = d;
    EXPECT_EQ(client(c).error().message(), "HTTP timeouts must be nonzero and at most 365 days");
  }
}

TEST(HttpTransport, RequestValidationBeforeSending) {
  LoopbackServer srv([](const SeenRequest&) { return ok(); });
  auto c = client();
  ASSERT_TRUE(c);
  // Transport-owned names are matched without regard to case, so `tE` is caught as well. A newline
  // in a value would begin a new header line on the wire, and DEL is a control character; the tab
  // sent further down is allowed.
  struct Case {
    std::string name, value;
    const char* msg;
  } cases[] = {
      {"Host", "x", "HTTP framing and proxy headers are transport-owned"},
      {"tE", "x", "HTTP framing and proxy headers are transport-owned"},
      {"bad name", "x", "invalid HTTP request header name"},
      {"X-A", "a\x7f", "invalid HTTP request header value"},
      {"X-A", "a\nb", "invalid HTTP request header value"},
  };
  for (const auto& k : cases) {
    TransportRequest req{srv.base() + "/", {{k.name, k.value}}, "", HttpMethod::Get};
    auto r = c->send(req);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.msg) << k.name;
  }
  TransportRequest tab{srv.base() + "/", {{"X-A", "a\tb"}}, "", HttpMethod::Get};
  EXPECT_TRUE(c->send(tab));
  TransportRequest body{srv.base() + "/", {}, "x", HttpMethod::Get};
  EXPECT_EQ(c->send(body).error().message(), "only POST supports a request body");
  // Only the request with the tab got through. The five table rows and the GET with a body were
  // refused before anything was sent.
  EXPECT_EQ(srv.seen().size(), 1u);
}

TEST(HttpTransport, ResponseHeaderLimits) {
  LoopbackServer srv([](const SeenRequest& r) {
    Reply rep = ok("0123456789");
    // The configuration cannot allow more than 1024 headers, so 1025 is too many under any
    // accepted setting.
    if (r.target == "/many")
      for (int i = 0; i < 1025; ++i) rep.headers.emplace_back("X-" + std::to_string(i), "v");
    return rep;
  });
  auto c = client();
  auto many = c->send({srv.base() + "/many", {}, "", HttpMethod::Get});
  EXPECT_EQ(many.error().message(), "HTTP response header count exceeds limit");

  HttpTransportConfig small;
  small.max_response_body_bytes = 5;
  auto c2 = client(small);
  // A response to HEAD carries no body, so a limit of five bytes does not stop it. The GET for the
  // same ten bytes fails inside send, before the caller reads anything.
  EXPECT_TRUE(c2->send({srv.base() + "/", {}, "", HttpMethod::Head}));
  EXPECT_EQ(c2->send({srv.base() + "/", {}, "", HttpMethod::Get}).error().message(),
            "HTTP response body exceeds limit");
}

TEST(HttpTransport, StallsAndReadTimeouts) {
  LoopbackServer srv([](const SeenRequest& r) {
    if (r.target == "/noheaders") return Reply{200, {}, "", stall};
    // Headers and part of the body, then silence.
    return Reply{200, {}, "", [](int fd) {
                   vantor_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
                   stall(fd);
                 }};
  });
  HttpTransportConfig cfg;
  // Much longer than the read time-out, so that finishing in under 4 s shows the wait for headers
  // ended on the read limit.
  cfg.connect_timeout = 5s;
  cfg.read_timeout = 200ms;
  auto c = client(cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->send({srv.base() + "/noheaders", {}, "", HttpMethod::Get});
  EXPECT_EQ(r.error().message(), "HTTP response headers timed out");
  EXPECT_EQ(r.error().kind, common::IoKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  auto r2 = c->send({srv.base() + "/partial", {}, "", HttpMethod::Get});
  ASSERT_TRUE(r2) << r2.error().message();
  char buf[16];
  // A read returns what has arrived and does not wait to fill the buffer, so three of the 100
  // promised bytes come back at once.
  auto n = r2->body().read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  EXPECT_EQ(r2->body().read(buf).error().message(), "HTTP response read timed out");
  // The time-out is reported once. After it the body stays failed, and later reads give this
  // message without waiting again.
  EXPECT_EQ(r2->body().read(buf).error().message(), "HTTP response body is in a failed state");
}

TEST(HttpTransport, DeadlineDiscardsHeldBytes) {
  LoopbackServer srv([](const SeenRequest&) { return ok("held bytes"); });
  HttpTransportConfig cfg;
  cfg.total_timeout = 1s;
  auto c = client(cfg);
  auto r = c->send({srv.base() + "/", {}, "", HttpMethod::Get});
  ASSERT_TRUE(r);
  char one[1];
  // Takes one of ten bytes, so the other nine can already be waiting in the client when the
  // deadline passes.
  ASSERT_EQ(*r->body().read(one), 1u);
  // Outlasts the total time-out of 1 s. The next read must fail even though its data has arrived.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(r->body().read(one).error().message(), "HTTP total deadline expired");
}

TEST(HttpTransport, OwnRedirectRules) {
  LoopbackServer other([](const SeenRequest&) { return ok("other"); });
  std::string ob = other.base();
  LoopbackServer srv([&](const SeenRequest& r) {
    if (r.target == "/302") return redirect(302, "/end");
    if (r.target == "/307x") return redirect(307, ob + "/end");
    if (r.target == "/loop") return redirect(302, "/loop");
    if (r.target == "/down") return redirect(302, "http://127.0.0.1/");
    return ok(r.method);
  });
  HttpTransportConfig cfg;
  cfg.max_redirects = 3;
  auto c = client(cfg);
  // After the 302 the POST becomes a GET, so the body goes and Content-Type, which described it,
  // has to go too.
  auto r = c->send({srv.base() + "/302", {{"Content-Type", "text/plain"}}, "b", HttpMethod::Post});
  ASSERT_TRUE(r);
  auto last = srv.seen().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_FALSE(last.has("content-type"));
  EXPECT_EQ(c->send({srv.base() + "/307x", {}, "b", HttpMethod::Post}).error().message(),
            "HTTP redirect would replay POST across origins");
  // The path redirects to itself, so only the limit of three ends the chain. The transport has its
  // own wording here, unlike the "too many redirects" of the blocking calls above.
  EXPECT_EQ(c->send({srv.base() + "/loop", {}, "", HttpMethod::Get}).error().message(),
            "HTTP redirect limit exceeded");
}

// ---- watched transfers ----------------------------------------------------------------------

namespace {
// Records the sockets a client opens and closes, with the thread that opened them.
struct RecordingWatch : SocketWatch {
  // Guards the fields below, since the callbacks need not run on the thread that inspects the
  // record.
  std::mutex mu;
  std::vector<int> open_fds;
  int opened_count = 0, closed_count = 0;
  std::thread::id opened_on;
  bool opened(int fd) override {
    std::lock_guard lk(mu);
    open_fds.push_back(fd);
    ++opened_count;
    opened_on = std::this_thread::get_id();
    return true;
  }
  void closed(int fd) override {
    std::lock_guard lk(mu);
    // The kernel reuses descriptor numbers, so a closed one must leave the list at once or
    // last_open could hand out a number that now belongs to something else. The separate counts
    // keep the full history.
    std::erase(open_fds, fd);
    ++closed_count;
  }
  // Gives the most recently opened socket that is still open, or -1 if there is none.
  int last_open() {
    std::lock_guard lk(mu);
    return open_fds.empty() ? -1 : open_fds.back();
  }
};

// Reads at most `step` bytes at a time until a read gives 0, which marks the end of the body. On
// an error the text gathered so far is dropped and only the error is returned.
common::Result<std::string, common::IoError> read_all(ResponseBody& body, size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = body.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}
}  // namespace

// A watched client's connection is its own: the transfer runs on the thread that waits on it, and
// reads, limits and time-outs behave as they do on the engine.
TEST(HttpTransport, WatchedTransfersRunOnTheCallersThread) {
  std::string big;
  // Counting numbers instead of one repeated letter, so a lost, repeated or swapped piece changes
  // the text.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  LoopbackServer srv([&](const SeenRequest& r) {
    if (r.target == "/big") return ok(big);
    if (r.target == "/trickle")
      return Reply{200, {}, "", [](int fd) {
                     vantor_test::send_all(
                         fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                     // Sends twenty chunks of two digits each, 10 to 29, so the fixed chunk size
                     // of 2 is right for every one. The pauses make the data arrive in many small
                     // pieces.
                     for (int i = 0; i < 20; ++i) {
                       vantor_test::send_all(fd, "2\r\n" + std::to_string(10 + i) + "\r\n");
                       std::this_thread::sleep_for(2ms);
                     }
                     vantor_test::send_all(fd, "0\r\n\r\n");
                   }};
    if (r.target == "/noheaders") return Reply{200, {}, "", stall};
    if (r.target == "/partial")
      return Reply{200, {}, "", [](int fd) {
                     vantor_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
                     stall(fd);
                   }};
    return ok(r.method + " " + r.body);
  });
  auto watch = std::make_shared<RecordingWatch>();
  HttpTransportConfig cfg;
  cfg.socket_watch = watch;
  // The two stalling paths wait this long before they fail. The 2 ms gaps in the trickle stay far
  // below it, so that transfer completes.
  cfg.read_timeout = 300ms;
  auto c = client(cfg);
  ASSERT_TRUE(c);

  {
    // The response lives only in this block. Leaving it releases the connection, which the
    // balanced counts at the end depend on.
    auto r = c->send({srv.base() + "/echo", {}, "payload", HttpMethod::Post});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(watch->opened_on, std::this_thread::get_id());
    auto body = read_all(r->body(), 4096);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "POST payload");
  }
  // Far more than one piece: the transfer pauses and resumes while the reader takes small bites.
  for (size_t step : {size_t(1000), size_t(65536)}) {
    auto r = c->send({srv.base() + "/big", {}, "", HttpMethod::Get});
    ASSERT_TRUE(r) << r.error().text;
    auto body = read_all(r->body(), step);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_TRUE(*body == big) << "step " << step << ": " << body->size() << " bytes";
  }
  {
    auto r = c->send({srv.base() + "/trickle", {}, "", HttpMethod::Get});
    ASSERT_TRUE(r) << r.error().text;
    auto body = read_all(r->body(), 4096);
    ASSERT_TRUE(body) << body.error().text;
    std::string want;
    for (int i = 0; i < 20; ++i) want += std::to_string(10 + i);
    EXPECT_EQ(*body, want);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->send({srv.base() + "/noheaders", {}, "", HttpMethod::Get}).error().text,
            "HTTP response headers timed out");
  {
    auto partial = c->send({srv.base() + "/partial", {}, "", HttpMethod::Get});
    ASSERT_TRUE(partial);
    char buf[16];
    ASSERT_EQ(*partial->body().read(buf), 3u);
    EXPECT_EQ(partial->body().read(buf).error().text, "HTTP response read timed out");
  }
  // Covers both stalls, about 0.6 s together, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A response dropped unread closes its socket; every socket opened was closed again.
  auto dropped = c->send({srv.base() + "/big", {}, "", HttpMethod::Get});
  ASSERT_TRUE(dropped);
  // Assigning an error to the result destroys the response it held, here with its body of over 3
  // MiB still unread.
  dropped = std::unexpected(common::IoError::custom(common::IoKind::Other, "dropped"));
  {
    std::lock_guard lk(watch->mu);
    // Seven sends: one echo, two big, one trickle, one without headers, one partial and the
    // dropped one. The sends that timed out must close their sockets too.
    EXPECT_EQ(watch->opened_count, 7);
    EXPECT_EQ(watch->closed_count, watch->opened_count);
    EXPECT_TRUE(watch->open_fds.empty());
  }
  // The server counts the same seven, so no connection was reused for a second request.
  EXPECT_EQ(srv.connections(), 7);
}

// Shutting a watched socket down (what a gateway shutdown does) ends a read that waits on it at
// once, however long its read time-out.
TEST(HttpTransport, ACutWatchedSocketEndsTheWaitingRead) {
  LoopbackServer srv([](const SeenRequest&) {
    return Reply{200, {}, "", [](int fd) {
                   vantor_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
                   stall(fd);
                 }};
  });
  auto watch = std::make_shared<RecordingWatch>();
  HttpTransportConfig cfg;
  cfg.socket_watch = watch;
  cfg.read_timeout = 60s;
  auto c = client(cfg);
  auto r = c->send({srv.base() + "/", {}, "", HttpMethod::Get});
  ASSERT_TRUE(r);
  char buf[16];
  // Takes the only three bytes the server sends, so the next read has nothing to return and must
  // wait.
  ASSERT_EQ(*r->body().read(buf), 3u);
  const int fd = watch->last_open();
  ASSERT_GE(fd, 0);
  // The delay lets the main thread enter its read first. The socket is shut down and not closed,
  // because the client still owns the descriptor and closes it itself.
  std::thread cutter([fd] {
    std::this_thread::sleep_for(100ms);
    ::shutdown(fd, SHUT_RDWR);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto n = r->body().read(buf);
  // A std::thread must be joined before it is destroyed, or the program terminates.
  cutter.join();
  // Only three of the 100 promised bytes came, so the cut has to be an error and not a normal end
  // of body.
  EXPECT_FALSE(n);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// ---- engine ---------------------------------------------------------------------------------

TEST(HttpEngine, OneEngineThreadForConcurrentFirstCalls) {
  std::vector<std::thread> ts;
  // Eight threads ask at about the same moment, so a race in the first start would show up as a
  // second engine thread.
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { (void)async_engine::shared_engine(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(count_threads_named("dorv-http"), 1);
}

TEST(HttpEngine, BlockingCallInsideAsyncIsRefused) {
  LoopbackServer srv([](const SeenRequest&) { return ok("x"); });
  const auto& eng = async_engine::shared_engine();
  ASSERT_TRUE(eng);
  std::promise<HttpResult> p;
  // The posted function runs as engine work. A blocking request there would hold up the engine
  // that has to carry it out, so it must be refused and not left to hang. The captured locals stay
  // valid because the test waits on the future below.
  eng.engine->post([&] { p.set_value(execute_blocking(default_get_request(srv.base() + "/"))); });
  auto r = p.get_future().get();
  EXPECT_EQ(terr(r).message, async_engine::kBlockingInsideAsync);
  // The refusal comes before any connection is used, so the server has seen nothing.
  EXPECT_EQ(srv.seen().size(), 0u);

  // A response read on another ordinary thread works; from inside an async context it is refused.
  auto resp = execute_blocking(default_get_request(srv.base() + "/"));
  ASSERT_TRUE(resp);
  {
    // Marks this thread as being in an async context until the block ends, which stands in for
    // running on the engine.
    async_engine::AsyncContextGuard g;
    char b[4];
    EXPECT_EQ(resp->body().read(b).error().kind, common::IoKind::WouldBlock);
  }
  std::string got;
  // The refused read took nothing from the body, so the other thread still receives all of it.
  std::thread([&] { got = *resp->into_string(); }).join();
  EXPECT_EQ(got, "x");
}
