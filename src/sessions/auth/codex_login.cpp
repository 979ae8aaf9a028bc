#include "sessions/auth/codex_login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/percent.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/codex_auth/credentials.hpp"
#include "core/credential_store/store.hpp"
#include "entry/main/run_capture.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "vantor_api/http.hpp"

namespace dorv::auth {
namespace {

namespace http = vantor_api::http;
using Json = nlohmann::json;

constexpr std::string_view kCallbackPath = "/auth/callback";
constexpr std::string_view kScope =
    "openid profile email offline_access api.connectors.read api.connectors.invoke";
constexpr std::string_view kAccountClaim = "https://api.openai.com/auth";
constexpr std::size_t kCallbackReadCap = 8192;
constexpr std::chrono::seconds kExchangeDeadline{30};
constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nSign-in complete. "
    "You may close this tab.";
constexpr std::string_view kBad =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nSign-in "
    "could not be completed.";

int fail(std::string_view text, int code = 1) {
  hold_lines::eprint_or_hold_line(fmt::format("codex-auth: {}", text));
  return code;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on one loopback address of "localhost"; the error number when it cannot be bound.
common::Result<Fd, int> listen_on(int family, std::uint16_t port) {
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return std::unexpected(errno);
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(s.fd, 16) != 0) return std::unexpected(errno);
  return s;
}

// Invalid UTF-8 as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto bad = common::utf8::first_invalid(bytes.substr(i));
    if (!bad) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, bad->valid_up_to));
    out += "\xEF\xBF\xBD";
    i += bad->valid_up_to + (bad->length == 0 ? bytes.size() - i - bad->valid_up_to : bad->length);
  }
  return out;
}

std::optional<std::string> opt_string(const Json& o, const char* key, bool& ok) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::string base64url(std::string_view bytes) {
  return common::base64::url_unpadded(bytes);
}

common::Result<std::string> random_urlsafe(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return common::fail("the system random source failed");
    got += static_cast<std::size_t>(n);
  }
  std::string out = base64url(bytes);
  credential_store::wipe(bytes);
  return out;
}

std::optional<std::string> request_target(std::string_view line) {
  auto skip = [&](std::size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
  };
  std::size_t i = skip(0);
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  i = skip(i);
  if (i >= line.size()) return std::nullopt;
  std::size_t e = i;
  while (e < line.size() && line[e] != ' ' && line[e] != '\t') ++e;
  return std::string(line.substr(i, e - i));
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (true) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      std::string_view v = piece.substr(eq + 1);
      return lossy_utf8(common::percent::decode(v, true));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

common::Result<std::string> parse_callback_target(std::string_view target,
                                                  std::string_view expected_state) {
  const auto q = target.find('?');
  if (target.substr(0, q) != kCallbackPath)
    return common::fail("OAuth callback used an unexpected path");
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (query_param(query, "state") != std::optional<std::string>(std::string(expected_state)))
    return common::fail("OAuth callback state did not match; sign-in was rejected");
  if (query_param(query, "error")) return common::fail("ChatGPT denied the sign-in request");
  auto code = query_param(query, "code");
  if (!code || code->empty())
    return common::fail("OAuth callback did not include an authorization code");
  return *code;
}

std::optional<IdentityClaims> decode_id_token_claims(std::string_view token) {
  auto payload = codex_auth::decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  auto j = Json::parse(*payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  bool ok = true;
  IdentityClaims c;
  c.email = opt_string(j, "email", ok);
  c.nonce = opt_string(j, "nonce", ok);
  if (auto e = j.find("exp"); e != j.end() && !e->is_null()) {
    if (!e->is_number_unsigned()) return std::nullopt;
    c.exp = e->get<std::uint64_t>();
  }
  if (auto a = j.find(kAccountClaim); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    c.account_id = opt_string(*a, "chatgpt_account_id", ok);
  }
  if (!ok) return std::nullopt;
  return c;
}

int run_browser_login(const BrowserLoginOptions& o, const std::atomic<bool>& cancelled,
                      std::FILE* out) {
  auto client_id = common::env::get_nonempty("DORV_CODEX_CLIENT_ID");
  if (!client_id)
    return fail(
        "the ChatGPT sign-in needs the login's public client identifier in DORV_CODEX_CLIENT_ID",
        2);
  // "localhost" of the redirect address: its IPv4 loopback always, its IPv6 one where the
  // machine has it, so the browser reaches the listener whichever it resolves first.
  std::uint16_t port = o.first_port;
  auto v4 = listen_on(AF_INET, port);
  if (!v4) {
    port = o.second_port;
    v4 = listen_on(AF_INET, port);
  }
  if (!v4)
    return fail(fmt::format("could not bind OAuth callback: ports {} and {} are unavailable: {}",
                            o.first_port, o.second_port, std::strerror(v4.error())),
                2);
  std::vector<Fd> listeners;
  listeners.push_back(std::move(*v4));
  if (auto v6 = listen_on(AF_INET6, port)) listeners.push_back(std::move(*v6));

  auto verifier = random_urlsafe(64);
  auto state = random_urlsafe(32);
  auto nonce = random_urlsafe(32);
  if (!verifier || !state || !nonce) return fail("the system random source failed");
  const std::string challenge = base64url([&] {
    const auto d = common::sha256::digest(*verifier);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }());
  const std::string redirect = fmt::format("http://localhost:{}{}", port, kCallbackPath);
  std::string issuer =
      common::env::get_nonempty("DORV_CODEX_ISSUER").value_or("https://auth.openai.com");
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  const std::string address = fmt::format(
      "{}/oauth/authorize?response_type=code&client_id={}&redirect_uri={}&scope={}&code_"
      "challenge={}&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_"
      "simplified_flow=true&state={}&nonce={}",
      issuer, *client_id, common::percent::encode_component(redirect),
      common::percent::encode_component(kScope), challenge, *state, *nonce);
  std::fputs(fmt::format("Open this URL to sign in with ChatGPT:\n{}\n", address).c_str(), out);
  std::fflush(out);
  if (!o.no_browser) (void)main::run_command_capturing_output({"xdg-open", address}, std::nullopt);

  // Waits for the callback. A connection that sends nothing (a browser's preconnect) is closed
  // and the wait goes on: only the real callback or the time limit ends it.
  const auto deadline = std::chrono::steady_clock::now() + o.callback_time_limit;
  std::string code;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("OAuth callback timed out; re-run `dorv auth login codex`");
    if (cancelled.load()) return fail("OAuth sign-in cancelled");
    std::vector<pollfd> fds;
    for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 25) <= 0) continue;
    std::optional<Fd> conn;
    for (std::size_t i = 0; i < fds.size() && !conn; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int c = ::accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conn.emplace(c);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(fmt::format("could not accept OAuth callback: {}", std::strerror(errno)));
      }
    }
    if (!conn) continue;
    // The one read of the request, given a short wait for its first bytes.
    pollfd p{conn->fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    std::string buf(kCallbackReadCap, '\0');
    const ssize_t n = ::recv(conn->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;  // preconnect
    if (n < 0) return fail(fmt::format("could not read OAuth callback: {}", std::strerror(errno)));
    buf.resize(static_cast<std::size_t>(n));
    if (!common::utf8::valid(buf)) return fail("received malformed OAuth callback");
    std::string_view line(buf);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto target = request_target(line);
    if (!target) return fail("received malformed OAuth callback");
    auto checked = parse_callback_target(*target, *state);
    const std::string_view reply = checked ? kOk : kBad;
    (void)!::send(conn->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (!checked) return fail(checked.error().text);
    code = std::move(*checked);
    break;
  }
  listeners.clear();

  auto request = http::default_post_request(issuer + "/oauth/token");
  request.total_timeout = kExchangeDeadline;
  request.connect_timeout = std::chrono::seconds(10);
  request.read_timeout = std::chrono::seconds(10);
  request.max_redirects = 0;  // the code and the verifier go to the token endpoint only
  auto result = http::send_form(request, {{"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", redirect},
                                          {"client_id", *client_id},
                                          {"code_verifier", *verifier}});
  credential_store::wipe(code);
  credential_store::wipe(*verifier);
  if (!result || result->status() >= 400)
    return fail("OAuth token exchange failed; re-run `dorv auth login codex`");
  auto body = result->into_string();
  if (!body) return fail("OAuth token exchange failed; re-run `dorv auth login codex`");
  // The same reading rules as the stored record: two token strings, then the optional members.
  auto parsed = codex_auth::parse_credentials(*body);
  auto j = Json::parse(*body, nullptr, false);
  credential_store::wipe(*body);
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> id_token;
  bool ok = parsed.has_value() && j.is_object();
  if (ok) {
    if (auto e = j.find("expires_in"); e != j.end() && !e->is_null()) {
      ok = e->is_number_unsigned();
      if (ok) expires_in = e->get<std::uint64_t>();
    }
    id_token = opt_string(j, "id_token", ok);
  }
  if (!ok) return fail("OAuth token exchange returned an invalid response");
  auto claims = id_token ? decode_id_token_claims(*id_token) : std::nullopt;
  if (!claims) return fail("OAuth token exchange did not return a valid identity token");
  if (claims->nonce != std::optional<std::string>(*nonce))
    return fail("OAuth identity token nonce did not match; sign-in was rejected");

  codex_auth::SubscriptionCredentials record;
  record.access_token = j.at("access_token").get<std::string>();
  record.refresh_token = j.at("refresh_token").get<std::string>();
  record.account_id = claims->account_id;
  record.email = claims->email;
  if (claims->exp) {
    record.expires_at_unix = claims->exp;
  } else if (expires_in) {
    const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
    record.expires_at_unix = now > UINT64_MAX - *expires_in ? UINT64_MAX : now + *expires_in;
  }
  auto lock = codex_auth::lock_credentials(o.home);
  if (!lock) return fail(lock.error().text);
  if (auto w = codex_auth::write_credentials(o.home, record); !w) return fail(w.error().text);
  std::fputs("dorv ChatGPT subscription login complete\n", out);
  std::fflush(out);
  return 0;
}

}  // namespace dorv::auth
