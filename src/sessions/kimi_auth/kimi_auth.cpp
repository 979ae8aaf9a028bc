#include "sessions/kimi_auth/kimi_auth.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/percent.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/device_flow/events.hpp"
#include "core/device_flow/exchange.hpp"
#include "core/device_flow/poll.hpp"
#include "core/device_flow/records.hpp"
#include "core/file_lock.hpp"
#include "route/provider_auth/answer_scrub.hpp"
#include "route/provider_auth/api_keys.hpp"

namespace dorv::kimi_auth {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kClientId = "0fe2a897-ae16-4a08-8f0c-ea7301a16b63";
constexpr std::string_view kService = "dorv.kimi";
constexpr std::string_view kAccount = "oauth-device-v1";
constexpr std::chrono::seconds kLockLimit{30};

struct DomainSettings {
  std::string_view name, auth_base, api_base;
};
constexpr DomainSettings kDomains[] = {
    {"kimi.com", "https://auth.kimi.com", "https://api.kimi.com/coding"},
    {"moonshot.ai", "https://auth.moonshot.ai", "https://api.moonshot.ai/coding"},
};
const DomainSettings& settings(Domain d) {
  return kDomains[d == Domain::Com ? 0 : 1];
}

std::string trimmed(std::string_view s) {
  return std::string(common::ascii::trim(s));
}

std::uint64_t now_ms() {
  return common::unix_ms_now();
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::optional<std::string> text_member(const Json& j, const char* key) {
  return device_flow::nonblank_text(j, key);
}
std::optional<std::uint64_t> positive_integer(const Json& j, const char* key) {
  return device_flow::positive_integer(j, key);
}

common::Result<Json> parse_value(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return common::fail(e.what());
  }
}

}  // namespace

std::string scrub_body(std::string_view body, const std::vector<std::string>& secrets) {
  return provider_auth::scrub_answer(body, secrets);
}

std::string_view domain_name(Domain d) {
  return settings(d).name;
}

common::Result<Domain> parse_domain(std::string_view text) {
  const std::string v = common::ascii::lower(common::ascii::trim(text));
  if (v == "com" || v == settings(Domain::Com).name) return Domain::Com;
  if (v == "ai" || v == settings(Domain::Ai).name) return Domain::Ai;
  return common::fail("kimi domain must be com or ai, not " + v);
}

KimiEndpoints default_endpoints(Domain d) {
  const auto& s = settings(d);
  return {std::string(s.auth_base) + "/api/oauth/device_authorization",
          std::string(s.auth_base) + "/api/oauth/token", std::string(s.api_base), d};
}

std::string endpoint_host(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return common::ascii::lower(rest);
}

common::Result<std::string> check_endpoint_override(std::string_view text, std::string_view label) {
  const std::string t = trimmed(text);
  if (t.empty()) return common::fail("kimi endpoint " + std::string(label) + " is empty");
  auto under = [](const std::string& host, std::string_view name) {
    return host == name || (host.size() > name.size() + 1 && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
  };
  if (t.starts_with("https://")) {
    const std::string host = endpoint_host(std::string_view(t).substr(8));
    for (const auto& d : kDomains)
      if (under(host, d.name)) return t;
  }
  if (t.starts_with("http://")) {
    const std::string host = endpoint_host(std::string_view(t).substr(7));
    if (host == "127.0.0.1" || host == "localhost") return t;
  }
  return common::fail("kimi endpoint " + std::string(label) + " must be an https " +
                      std::string(kDomains[0].name) + "/" + std::string(kDomains[1].name) +
                      " endpoint: " + t);
}

std::string device_name() {
  auto v = common::env::get("HOSTNAME");
  if (!v) v = common::env::get("COMPUTERNAME");
  std::string name = v ? trimmed(*v) : std::string();
  return name.empty() ? "dorv" : name;
}

std::string device_model() {
  utsname u{};
  std::string os = "linux", arch = "x86_64";
  if (::uname(&u) == 0) {
    os = common::ascii::lower(u.sysname);
    arch = u.machine;
  }
  return os + "-" + arch;
}

std::string device_id() {
  if (auto v = common::env::get("DORV_KIMI_DEVICE_ID")) {
    std::string t = trimmed(*v);
    if (!t.empty()) return t;
  }
  const std::string seed = device_name() + "|" + device_model();
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : seed) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

Pairs msh_headers(std::string_view id) {
  return {{"X-Msh-Platform", "DORV"},
          {"X-Msh-Version", std::string(common::kVersion)},
          {"X-Msh-Device-Name", device_name()},
          {"X-Msh-Device-Model", device_model()},
          {"X-Msh-Device-Id", std::string(id)}};
}

std::string form_escape(std::string_view text) {
  return common::percent::encode(text, common::percent::unreserved, true);
}

std::string encode_form(const Pairs& form) {
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (i) out += '&';
    out += form_escape(form[i].first) + "=" + form_escape(form[i].second);
  }
  return out;
}

common::Result<OAuthReply> post_form(const std::string& url, const Pairs& headers,
                                     const Pairs& form) {
  auto reply = DORV_TRY(
      device_flow::post(url, "application/x-www-form-urlencoded", headers, encode_form(form),
                        {"kimi oauth request failed: ", "kimi oauth: read response: "}));
  return OAuthReply{reply.status, std::move(reply.body)};
}

common::Result<KimiDeviceCode> parse_device_code(std::string_view body) {
  auto j = parse_value(body);
  if (!j) return common::fail("kimi device code: parse response: " + j.error().message());
  KimiDeviceCode c;
  auto need = [&](const char* key, std::string& into) -> common::Result<void> {
    auto v = text_member(*j, key);
    if (!v) return common::fail(std::string("kimi device code: response has no ") + key);
    into = std::move(*v);
    return {};
  };
  DORV_TRY(need("device_code", c.device_code));
  DORV_TRY(need("user_code", c.user_code));
  DORV_TRY(need("verification_uri", c.verification_uri));
  c.verification_uri_complete = text_member(*j, "verification_uri_complete");
  if (j->is_object()) {
    c.expires_in = positive_integer(*j, "expires_in");
    c.interval = positive_integer(*j, "interval");
  }
  return c;
}

common::Result<KimiTokens> tokens_from_reply(const Json& answer, const KimiEndpoints& ep,
                                             std::string_view id, std::uint64_t clock_ms) {
  KimiTokens t;
  auto access = text_member(answer, "access_token");
  if (!access) return common::fail("kimi token response carries no access token");
  t.access_token = std::move(*access);
  t.refresh_token = text_member(answer, "refresh_token");
  t.token_type = text_member(answer, "token_type");
  t.scope = text_member(answer, "scope");
  if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number()) {
    const double v = it->get<double>();
    if (v > 0) {
      t.expires_in =
          v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::floor(v));
      if (it->is_number_unsigned()) t.expires_in = it->get<std::uint64_t>();
      if (*t.expires_in == 0) t.expires_in.reset();
    }
  }
  if (t.expires_in) t.expires_at_unix = sat_add(clock_ms / 1000, *t.expires_in);
  t.device_id = std::string(id);
  t.domain = std::string(domain_name(ep.domain));
  t.api_base_url = ep.api_base_url;
  t.token_endpoint = ep.token_url;
  return t;
}

common::Result<PollOutcome> read_poll_reply(const OAuthReply& reply, const KimiEndpoints& ep,
                                            std::string_view id, std::uint64_t clock_ms) {
  const std::string status = std::to_string(reply.status);
  auto j = parse_value(reply.body);
  if (!j)
    return common::fail("kimi token response: parse body (status " + status +
                        "): " + j.error().message());
  if (auto error = text_member(*j, "error")) {
    if (*error == "authorization_pending") return Pending{};
    if (*error == "slow_down") return SlowDown{};
    if (*error == "expired_token") return common::fail("kimi device code expired");
    if (*error == "access_denied") return common::fail("kimi device authorization denied");
    const std::string description = text_member(*j, "error_description").value_or("");
    return common::fail("kimi oauth error " + scrub_body(*error) + ": " + scrub_body(description));
  }
  if (reply.status == 200) {
    auto t = tokens_from_reply(*j, ep, id, clock_ms);
    if (!t) return std::unexpected(t.error());
    return PollOutcome(std::move(*t));
  }
  if (reply.status == 401 || reply.status == 403)
    return common::fail("kimi token request rejected (status " + status + ")");
  return common::fail("kimi token request failed with status " + status + ": " +
                      scrub_body(reply.body));
}

Ordered login_details(const KimiTokens& t) {
  Ordered d = Ordered::object();
  d["domain"] = t.domain;
  d["api_base_url"] = t.api_base_url;
  d["expires_in"] = t.expires_in ? Ordered(*t.expires_in) : Ordered(nullptr);
  d["has_refresh_token"] = t.refresh_token && !common::ascii::trim(*t.refresh_token).empty();
  d["device_id"] = t.device_id;
  return d;
}

std::string tokens_to_json(const KimiTokens& t) {
  Ordered j = Ordered::object();
  j["access_token"] = t.access_token;
  if (t.refresh_token) j["refresh_token"] = *t.refresh_token;
  if (t.token_type) j["token_type"] = *t.token_type;
  if (t.scope) j["scope"] = *t.scope;
  if (t.expires_in) j["expires_in"] = *t.expires_in;
  if (t.expires_at_unix) j["expires_at_unix"] = *t.expires_at_unix;
  j["device_id"] = t.device_id;
  j["domain"] = t.domain;
  j["api_base_url"] = t.api_base_url;
  j["token_endpoint"] = t.token_endpoint;
  return j.dump();
}

common::Result<KimiTokens> tokens_from_json(std::string_view text) {
  namespace df = device_flow;
  auto j = DORV_TRY(df::parse_unique_object(text));
  KimiTokens t;
  auto req = [&](const char* key, std::string& into) -> common::Result<void> {
    if (!j.contains(key)) return common::fail(std::string("missing field `") + key + "`");
    return df::read_text(j, key, into);
  };
  DORV_TRY(req("access_token", t.access_token));
  DORV_TRY(df::read_optional_text(j, "refresh_token", t.refresh_token));
  DORV_TRY(df::read_optional_text(j, "token_type", t.token_type));
  DORV_TRY(df::read_optional_text(j, "scope", t.scope));
  DORV_TRY(df::read_optional_u64(j, "expires_in", t.expires_in));
  DORV_TRY(df::read_optional_u64(j, "expires_at_unix", t.expires_at_unix));
  DORV_TRY(req("device_id", t.device_id));
  DORV_TRY(req("domain", t.domain));
  DORV_TRY(req("api_base_url", t.api_base_url));
  DORV_TRY(req("token_endpoint", t.token_endpoint));
  return t;
}

credential_store::Store open_login_store() {
  return credential_store::open(kService, kAccount);
}

common::Result<std::optional<KimiTokens>> load_stored_login(const credential_store::Store& s) {
  auto text = credential_store::read(s);
  if (!text) return common::fail("kimi credential store: " + text.error().message());
  if (!*text) return std::optional<KimiTokens>();
  auto t = tokens_from_json(**text);
  credential_store::wipe(**text);
  if (!t) return common::fail("kimi credential store: unreadable entry: " + t.error().message());
  return std::optional<KimiTokens>(std::move(*t));
}

common::Result<void> save_login(const credential_store::Store& s, const KimiTokens& t) {
  std::string text = tokens_to_json(t);
  auto wrote = credential_store::write(s, text);
  credential_store::wipe(text);
  if (!wrote) return common::fail("kimi credential store: " + wrote.error().message());
  return {};
}

namespace {

// The lock that keeps one renewal between reading the entry and writing it back.
class RefreshLock {
 public:
  ~RefreshLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  common::Result<void> take() {
    auto home = common::home_dir();
    if (!home) return common::fail("kimi credential lock: no home directory");
    const auto dir = *home / ".dorv";
    if (auto made = common::create_private_dirs(dir); !made)
      return common::fail("kimi credential lock: " + made.error().message());
    const auto path = dir / "kimi-auth.lock";
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return common::fail("kimi credential lock: could not open " + path.string());
    auto got = file_lock::lock_within(fd_, file_lock::Mode::exclusive, kLockLimit);
    if (!got) return common::fail("kimi credential lock: " + got.error().message());
    if (!*got) return common::fail("kimi credential lock: another dorv process held it too long");
    return {};
  }

 private:
  int fd_ = -1;
};

// The endpoints a stored login is renewed at: those it was written for, unless this run names
// its own domain or endpoints. A stored endpoint passes the same host check as an override, so
// an edited entry cannot send the refresh token elsewhere.
common::Result<KimiEndpoints> renewal_endpoints(const cli::KimiDeviceLoginArgs& a,
                                                const KimiEndpoints& run,
                                                const KimiTokens& stored) {
  if (a.domain || a.token_endpoint) return run;
  auto domain = parse_domain(stored.domain);
  if (!domain)
    return common::fail("kimi credential store: unreadable entry: " + domain.error().message());
  KimiEndpoints ep = default_endpoints(*domain);
  auto token = check_endpoint_override(stored.token_endpoint, "token");
  if (!token) return common::fail("kimi credential store: " + token.error().message());
  ep.token_url = *token;
  if (!common::ascii::trim(stored.api_base_url).empty()) ep.api_base_url = stored.api_base_url;
  return ep;
}

common::Result<void> refresh_stored(const cli::KimiDeviceLoginArgs& a, const KimiEndpoints& run,
                                    const std::string& id, std::FILE* out) {
  const auto store = open_login_store();
  RefreshLock lock;
  DORV_TRY(lock.take());
  auto loaded = DORV_TRY(load_stored_login(store));
  if (!loaded) return common::fail("kimi credential store: no device-grant login to refresh");
  if (!loaded->refresh_token) return common::fail("kimi stored login has no refresh token");
  const std::string refresh = trimmed(*loaded->refresh_token);
  if (refresh.empty()) return common::fail("kimi token refresh: refresh token is required");
  const KimiEndpoints ep = DORV_TRY(renewal_endpoints(a, run, *loaded));
  auto reply = DORV_TRY(post_form(ep.token_url, msh_headers(id),
                                  {{"client_id", std::string(kClientId)},
                                   {"grant_type", "refresh_token"},
                                   {"refresh_token", refresh}}));
  const std::string status = std::to_string(reply.status);
  if (reply.status == 401 || reply.status == 403)
    return common::fail("kimi refresh token rejected (status " + status + ")");
  if (reply.status != 200)
    return common::fail("kimi token refresh failed with status " + status + ": " +
                        scrub_body(reply.body, {refresh}));
  auto j = parse_value(reply.body);
  if (!j) return common::fail("kimi refresh response: parse body: " + j.error().message());
  auto renewed = DORV_TRY(tokens_from_reply(*j, ep, id, now_ms()));
  // An answer without a new refresh token leaves the old one valid: keep it.
  if (!renewed.refresh_token) renewed.refresh_token = refresh;
  DORV_TRY(save_login(store, renewed));
  Ordered ev = Ordered::object();
  ev["event"] = "refreshed";
  ev["details"] = login_details(renewed);
  device_flow::print_event(out, ev);
  return {};
}

common::Result<void> device_flow(const cli::KimiDeviceLoginArgs& a, const KimiEndpoints& ep,
                                 const std::string& id, std::FILE* out) {
  const auto headers = msh_headers(id);
  auto reply = DORV_TRY(
      post_form(ep.device_authorization_url, headers, {{"client_id", std::string(kClientId)}}));
  if (reply.status != 200)
    return common::fail("kimi device code request failed with status " +
                        std::to_string(reply.status) + ": " + scrub_body(reply.body));
  const KimiDeviceCode code = DORV_TRY(parse_device_code(reply.body));
  Ordered ev = Ordered::object();
  ev["event"] = "device_code";
  ev["domain"] = domain_name(ep.domain);
  ev["user_code"] = code.user_code;
  ev["verification_uri"] = code.verification_uri;
  ev["verification_uri_complete"] = device_flow::nullable(code.verification_uri_complete);
  ev["expires_in"] = device_flow::nullable(code.expires_in);
  ev["interval"] = device_flow::nullable(code.interval);
  device_flow::print_event(out, ev);

  const std::uint64_t m = a.interval_ms.value_or(5000);
  device_flow::PollSchedule schedule;
  schedule.interval_ms = device_flow::poll_interval_ms(m, code.interval.value_or(0));
  schedule.slow_down_ms = m;
  schedule.bound_ms =
      device_flow::poll_bound_ms(a.max_poll_ms.value_or(900000), code.expires_in.value_or(0));
  schedule.order = device_flow::PollOrder::pause_check_poll;
  schedule.expired_message = "kimi device code expired";
  const Pairs form = {{"client_id", std::string(kClientId)},
                      {"device_code", code.device_code},
                      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  std::optional<KimiTokens> granted;
  DORV_TRY(device_flow::poll_until(schedule, [&]() -> common::Result<device_flow::PollStep> {
    auto poll = DORV_TRY(post_form(ep.token_url, headers, form));
    auto outcome = DORV_TRY(read_poll_reply(poll, ep, id, now_ms()));
    if (std::holds_alternative<SlowDown>(outcome)) return device_flow::PollStep::slow_down;
    if (std::holds_alternative<Pending>(outcome)) return device_flow::PollStep::pending;
    granted = std::get<KimiTokens>(std::move(outcome));
    return device_flow::PollStep::granted;
  }));
  Ordered done = Ordered::object();
  done["event"] = "authorized";
  done["details"] = login_details(*granted);
  device_flow::print_event(out, done);
  return {};
}

}  // namespace

common::Result<void> run_device_login(const cli::KimiDeviceLoginArgs& a, std::FILE* out) {
  const Domain domain = a.domain ? DORV_TRY(parse_domain(*a.domain)) : Domain::Com;
  KimiEndpoints ep = default_endpoints(domain);
  if (a.device_endpoint.has_value() != a.token_endpoint.has_value())
    return common::fail("both --device-endpoint and --token-endpoint are required");
  if (a.device_endpoint) {
    ep.device_authorization_url =
        DORV_TRY(check_endpoint_override(*a.device_endpoint, "device_authorization"));
    ep.token_url = DORV_TRY(check_endpoint_override(*a.token_endpoint, "token"));
  }
  const std::string id = device_id();
  return a.refresh_stored ? refresh_stored(a, ep, id, out) : device_flow(a, ep, id, out);
}

}  // namespace dorv::kimi_auth
