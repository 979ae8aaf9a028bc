#include "core/codex_auth/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "core/credential_store/store.hpp"
#include "core/file_lock.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_auth {
namespace {

namespace fs = std::filesystem;
namespace http = vantor_api::http;
using Json = nlohmann::json;

fs::path dorv_dir(const fs::path& home) {
  return home / ".dorv";
}

std::string os_error(int e) {
  return std::strerror(e);
}

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(common::unix_seconds_now());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

constexpr std::uint64_t kRefreshMargin = 60;
constexpr std::size_t kErrorBodyCap = 4096;
// Each exchange with the token endpoint has an overall deadline as well as connect and read
// limits: the lock is held across it.
constexpr std::chrono::seconds kExchangeDeadline{20};
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kReadTimeout{5};

// The optional string member: none when absent or null; false when of another type.
bool optional_string(const Json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Parses an object refusing a repeated top-level key.
std::optional<Json> parse_object(std::string_view text) {
  bool repeated = false;
  std::set<std::string> keys;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  Json j = Json::parse(text, cb, false);
  if (j.is_discarded() || repeated || !j.is_object()) return std::nullopt;
  return j;
}

std::string bounded_body(http::HttpResponse& response) {
  std::string out;
  char buf[1024];
  while (out.size() < kErrorBodyCap) {
    auto n = response.body().read(
        std::span<char>(buf, std::min(sizeof buf, kErrorBodyCap - out.size())));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

enum class Attempt { ok, transient, unavailable, rejected, invalid };

std::string_view class_text(Attempt a) {
  switch (a) {
    case Attempt::rejected:
      return kRefreshRejected;
    case Attempt::invalid:
      return kRefreshInvalid;
    default:
      break;
  }
  return kRefreshUnavailable;
}

struct Tokens {
  std::string access_token, refresh_token;
  std::optional<std::uint64_t> expires_in;
};

Attempt classify_error_body(const std::string& body) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Attempt::invalid;
  const Json* v = nullptr;
  const auto code = Json::json_pointer("/error/code");
  if (j.contains(code))
    v = &j.at(code);
  else if (j.is_object() && j.contains("error"))
    v = &j.at("error");
  if (!v || !v->is_string()) return Attempt::invalid;
  const std::string s = v->get<std::string>();
  if (s == "server_error" || s == "temporarily_unavailable") return Attempt::transient;
  for (const char* r : {"invalid_grant", "invalid_token", "refresh_token_expired",
                        "refresh_token_reused", "refresh_token_invalidated"})
    if (s == r) return Attempt::rejected;
  return Attempt::invalid;
}

Attempt one_attempt(const SubscriptionCredentials& current, Tokens& out) {
  auto client_id = common::env::get_nonempty("DORV_CODEX_CLIENT_ID");
  if (!client_id) return Attempt::unavailable;  // no client identifier configured
  auto request = http::default_post_request(token_endpoint());
  request.total_timeout = kExchangeDeadline;
  request.connect_timeout = kConnectTimeout;
  request.read_timeout = kReadTimeout;
  request.max_redirects = 0;  // a token exchange never follows a redirect
  auto result = http::send_form(request, {{"grant_type", "refresh_token"},
                                          {"refresh_token", current.refresh_token},
                                          {"client_id", *client_id}});
  if (!result) {
    if (const auto* t = result.error().transport_error())
      return t->kind == http::HttpTransportErrorKind::Dns ||
                     t->kind == http::HttpTransportErrorKind::ConnectionFailed
                 ? Attempt::transient
                 : Attempt::unavailable;
    const auto* s = result.error().status_error();
    if (!s) return Attempt::unavailable;
    if (s->status == 429) return Attempt::transient;
    if (s->status == 408 || s->status >= 500) return Attempt::unavailable;
    if (s->status < 400) return Attempt::unavailable;  // a redirect
    return s->response ? classify_error_body(bounded_body(*s->response)) : Attempt::invalid;
  }
  if (result->status() < 200 || result->status() >= 300) return Attempt::unavailable;
  auto body = result->into_string();
  if (!body) return Attempt::unavailable;
  auto j = parse_object(*body);
  credential_store::wipe(*body);
  if (!j) return Attempt::invalid;
  auto a = j->find("access_token"), r = j->find("refresh_token");
  if (a == j->end() || r == j->end() || !a->is_string() || !r->is_string()) return Attempt::invalid;
  out.access_token = a->get<std::string>();
  out.refresh_token = r->get<std::string>();
  if (auto e = j->find("expires_in"); e != j->end() && !e->is_null()) {
    if (!e->is_number_unsigned()) return Attempt::invalid;
    out.expires_in = e->get<std::uint64_t>();
  }
  if (common::utf8::trim_white_space(out.access_token).empty() ||
      common::utf8::trim_white_space(out.refresh_token).empty())
    return Attempt::invalid;
  return Attempt::ok;
}

}  // namespace

std::string to_json(const SubscriptionCredentials& c) {
  nlohmann::ordered_json j;
  j["access_token"] = c.access_token;
  j["refresh_token"] = c.refresh_token;
  if (c.account_id) j["account_id"] = *c.account_id;
  if (c.email) j["email"] = *c.email;
  if (c.expires_at_unix) j["expires_at_unix"] = *c.expires_at_unix;
  return j.dump();
}

std::optional<SubscriptionCredentials> parse_credentials(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::nullopt;
  SubscriptionCredentials c;
  auto a = j->find("access_token"), r = j->find("refresh_token");
  if (a == j->end() || r == j->end() || !a->is_string() || !r->is_string()) return std::nullopt;
  c.access_token = a->get<std::string>();
  c.refresh_token = r->get<std::string>();
  if (!optional_string(*j, "account_id", c.account_id) || !optional_string(*j, "email", c.email))
    return std::nullopt;
  if (auto e = j->find("expires_at_unix"); e != j->end() && !e->is_null()) {
    if (!e->is_number_unsigned()) return std::nullopt;  // negative, fractional, not a number
    c.expires_at_unix = e->get<std::uint64_t>();
  }
  return c;
}

common::Result<std::optional<SubscriptionCredentials>> read_credentials(const fs::path& home) {
  const fs::path file = dorv_dir(home) / "codex-auth.json";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SubscriptionCredentials>();
    return common::fail("could not read dorv subscription credentials: " + os_error(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      credential_store::wipe(text);
      return common::fail("could not read dorv subscription credentials: " + os_error(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(fd);
  auto c = parse_credentials(text);
  credential_store::wipe(text);
  if (!c) return common::fail(std::string(kCorrupted));
  return std::optional<SubscriptionCredentials>(std::move(*c));
}

CredentialLock::~CredentialLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

common::Result<CredentialLock> lock_credentials(const fs::path& home,
                                                std::chrono::milliseconds deadline) {
  if (auto made = common::create_private_dirs(dorv_dir(home)); !made)
    return common::fail("could not create dorv auth directory: " + made.error().message());
  const fs::path path = dorv_dir(home) / "codex-auth.lock";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::fail("could not open dorv credential lock: " + os_error(errno));
  CredentialLock lock(fd);
  auto got = file_lock::lock_within(fd, file_lock::Mode::exclusive, deadline);
  if (!got) return common::fail("could not lock dorv credentials: " + got.error().message());
  if (*got) return lock;
  return common::fail(
      "could not lock dorv credentials: another dorv process held the lock too long");
}

common::Result<void> write_credentials(const fs::path& home, const SubscriptionCredentials& c) {
  std::string text = to_json(c);
  const fs::path target = dorv_dir(home) / "codex-auth.json";
  const fs::path temp = dorv_dir(home) / "codex-auth.tmp";
  // A temporary left by an interrupted write is replaced: the new one is created exclusively.
  ::unlink(temp.c_str());
  auto wrote = common::atomic_file::write(target, temp, text, 0600);
  credential_store::wipe(text);
  if (wrote) return {};
  using S = common::atomic_file::Failure::Step;
  const std::string why = os_error(wrote.error().error);
  switch (wrote.error().step) {
    case S::create_temp:
      return common::fail("could not create dorv credential file: " + why);
    case S::rename:
      return common::fail("could not replace dorv credentials atomically: " + why);
    default:
      break;
  }
  return common::fail("could not write dorv credentials: " + why);
}

common::Result<bool> remove_credentials(const fs::path& home) {
  auto lock = lock_credentials(home);
  if (!lock) return std::unexpected(lock.error());
  const fs::path file = dorv_dir(home) / "codex-auth.json";
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return common::fail("could not remove dorv subscription credentials: " + os_error(errno));
}

std::string token_endpoint() {
  std::string issuer =
      common::env::get_nonempty("DORV_CODEX_ISSUER").value_or("https://auth.openai.com");
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  return issuer + "/oauth/token";
}

common::Result<SubscriptionCredentials> refresh_credentials(
    const fs::path& home, const SubscriptionCredentials& current) {
  Tokens tokens;
  Attempt a = Attempt::unavailable;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    tokens = {};
    a = one_attempt(current, tokens);
    if (a != Attempt::transient || attempt == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 1 ? 200 : 400));
  }
  if (a != Attempt::ok) return common::fail(std::string(class_text(a)));
  SubscriptionCredentials next;
  next.access_token = std::move(tokens.access_token);
  next.refresh_token = std::move(tokens.refresh_token);
  next.account_id = current.account_id;
  next.email = current.email;
  if (tokens.expires_in)
    next.expires_at_unix = saturating_add(now_unix(), *tokens.expires_in);
  else
    next.expires_at_unix = jwt_expiry(next.access_token);
  if (auto w = write_credentials(home, next); !w) return std::unexpected(w.error());
  return next;
}

common::Result<SubscriptionCredentials> load_fresh_credentials(const fs::path& home) {
  const std::uint64_t threshold = saturating_add(now_unix(), kRefreshMargin);
  auto lock = lock_credentials(home);
  if (!lock) return std::unexpected(lock.error());
  auto read = read_credentials(home);
  if (!read) return std::unexpected(read.error());
  if (!*read) return common::fail(std::string(kNoLogin));
  if (!(*read)->expires_at_unix || *(*read)->expires_at_unix > threshold) return std::move(**read);
  return refresh_credentials(home, **read);
}

common::Result<SubscriptionCredentials> refresh_after_rejection(const fs::path& home,
                                                                std::string_view rejected) {
  auto lock = lock_credentials(home);
  if (!lock) return std::unexpected(lock.error());
  auto read = read_credentials(home);
  if (!read) return std::unexpected(read.error());
  if (!*read) return common::fail(std::string(kNoLogin));
  if ((*read)->access_token != rejected) return std::move(**read);
  return refresh_credentials(home, **read);
}

common::Result<bool> import_login(const fs::path& home,
                                  const std::optional<SubscriptionCredentials>& expected,
                                  const SubscriptionCredentials& login) {
  auto lock = lock_credentials(home);
  if (!lock) return std::unexpected(lock.error());
  auto current = read_credentials(home);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return false;
  if (auto w = write_credentials(home, login); !w) return std::unexpected(w.error());
  return true;
}

std::optional<std::string> decode_jwt_payload(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view seg = token.substr(dot + 1);
  seg = seg.substr(0, seg.find('.'));
  // Read up to any padding; the unused bits of the last symbol are not checked.
  seg = seg.substr(0, seg.find('='));
  auto out =
      common::base64::decode(seg, {common::base64::Alphabet::url, common::base64::PadRule::refused,
                                   common::base64::Tail::loose});
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::uint64_t> jwt_expiry(std::string_view token) {
  auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  auto j = Json::parse(*payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto e = j.find("exp");
  if (e == j.end() || !e->is_number_unsigned()) return std::nullopt;
  return e->get<std::uint64_t>();
}

}  // namespace dorv::codex_auth
