#include "vantor_api/curl_api.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "http/transfer.hpp"
#include "vantor_api/http.hpp"

namespace vantor_api::http {
namespace detail {

Transfer::~Transfer() {
  if (own_multi) {
    if (easy) curl::lib().multi_remove_handle(own_multi, easy);
    curl::lib().multi_cleanup(own_multi);
  }
  if (easy) curl::lib().easy_cleanup(easy);
  if (header_list) curl::lib().slist_free_all(header_list);
  if (resolved) curl::lib().slist_free_all(resolved);
}

void Transfer::drive(std::chrono::steady_clock::duration left) {
  const auto& lib = curl::lib();
  long next = -1;
  lib.multi_timeout(own_multi, &next);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  wait = std::min<decltype(wait)>(wait, 1000);
  if (next >= 0 && next < wait) wait = next;
  lib.multi_poll(own_multi, nullptr, 0, static_cast<int>(wait), nullptr);
  int running = 0;
  lib.multi_perform(own_multi, &running);
  int queued = 0;
  while (CURLMsg* m = lib.multi_info_read(own_multi, &queued))
    if (m->msg == CURLMSG_DONE) on_transfer_done(m->easy_handle, m->data.result);
}

TransferHandle::~TransferHandle() {
  // An own transfer leaves its multi handle with its last owner (~Transfer).
  if (!t_ || !engine_ || t_->own_multi) return;
  // curl handles belong to the engine thread: removal and clean-up happen there.
  engine_.engine->post([t = t_, multi = engine_.engine->multi()] {
    {
      std::lock_guard lk(t->mu);
      t->removed = true;
    }
    curl::lib().multi_remove_handle(multi, t->easy);
  });
}

void TransferHandle::resume() {
  if (t_->own_multi) {
    {
      std::lock_guard lk(t_->mu);
      if (!t_->paused) return;
      t_->paused = false;
    }
    // May call the write callback at once, which takes the lock itself.
    curl::lib().easy_pause(t_->easy, CURLPAUSE_CONT);
    return;
  }
  engine_.engine->post([t = t_] {
    {
      std::lock_guard lk(t->mu);
      if (t->removed || !t->paused) return;
      t->paused = false;
    }
    // May call the write callback at once, which takes the lock itself.
    curl::lib().easy_pause(t->easy, CURLPAUSE_CONT);
  });
}

void on_transfer_done(CURL* easy, CURLcode result) {
  Transfer* t = nullptr;
  curl::lib().easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (!t) return;
  long os_errno = 0;
  curl::lib().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::lock_guard lk(t->mu);
  t->done = true;
  t->result = result;
  t->os_errno = os_errno;
  t->notify();
}

common::IoError transfer_error(const Transfer& t) {
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : curl::lib().easy_strerror(t.result);
  common::IoError cause;
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      cause = common::IoError::custom(common::IoKind::Other, "dns error: " + detail);
      break;
    case CURLE_COULDNT_CONNECT: {
      // No errno recorded: kind Other, as from errno 0.
      cause = common::IoError::from_errno(int(t.os_errno), "tcp connect error: " + detail);
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      cause = common::IoError::custom(common::IoKind::TimedOut, detail);
      break;
    default:
      cause = common::IoError::custom(common::IoKind::Other, detail);
  }
  std::string text = cause.message();
  return common::IoError::custom(common::IoKind::Other, text, std::move(cause));
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::Transfer;

// The host-name cache of transfers that run on their own multi handles, shared by all of them as
// the engine's multi handle shares its own: an own transfer does not ask the resolver again for a
// host another one resolved a moment ago, and a caller's resolved entries reach later transfers.
CURLSH* own_transfer_share() {
  static CURLSH* share = [] {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* s = curl::lib().share_init();
    if (!s) return s;
    curl::lib().share_setopt(s, CURLSHOPT_LOCKFUNC,
                             +[](CURL*, curl_lock_data d, curl_lock_access, void*) {
                               locks[d].lock();
                             });
    curl::lib().share_setopt(s, CURLSHOPT_UNLOCKFUNC,
                             +[](CURL*, curl_lock_data d, void*) { locks[d].unlock(); });
    curl::lib().share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

std::mutex g_trust_mu;
std::optional<std::string> g_trust_file;

std::unexpected<common::IoError> invalid(const char* text) {
  return std::unexpected(common::IoError::custom(common::IoKind::InvalidData, text));
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c >= 'a' && c <= 'z') continue;
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return false;
  return true;
}

constexpr std::string_view kTransportOwned[] = {"host",
                                                "content-length",
                                                "transfer-encoding",
                                                "connection",
                                                "keep-alive",
                                                "upgrade",
                                                "trailer",
                                                "te",
                                                "expect",
                                                "proxy-authorization",
                                                "proxy-connection"};

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  std::lock_guard lk(t->mu);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response's headers are forgotten.
    t->headers.clear();
    t->header_bytes = 0;
    std::string_view ver = line.substr(5, line.find(' ') - 5);
    t->version = ver == "1.0"           ? HttpVersion::Http10
                 : ver.starts_with("2") ? HttpVersion::Http2
                                        : HttpVersion::Http11;
    size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      t->notify();
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::string(name), std::string(value));
  t->header_bytes += name.size() + value.size();
  // Refuse an endless header block as soon as it crosses a limit rather than after it ends.
  if (t->headers.size() > t->max_header_count) {
    t->header_failure = "HTTP response header count exceeds limit";
    return 0;
  }
  if (t->header_bytes > t->max_header_bytes) {
    t->header_failure = "HTTP response headers exceed limit";
    return 0;
  }
  return len;
}

// The watch of each watched socket: curl may close a socket after its transfer is gone, so the
// close callback finds the watch by descriptor, not through the transfer.
std::mutex g_watched_mu;
std::unordered_map<int, std::weak_ptr<SocketWatch>> g_watched;

curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* address) {
  const auto& watch = *static_cast<std::shared_ptr<SocketWatch>*>(ud);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  {
    std::lock_guard lk(g_watched_mu);
    g_watched[fd] = watch;
  }
  if (!watch->opened(fd)) {
    {
      std::lock_guard lk(g_watched_mu);
      g_watched.erase(fd);
    }
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int on_close_socket(void*, curl_socket_t fd) {
  std::shared_ptr<SocketWatch> watch;
  {
    std::lock_guard lk(g_watched_mu);
    if (auto it = g_watched.find(fd); it != g_watched.end()) {
      watch = it->second.lock();
      g_watched.erase(it);
    }
  }
  if (watch) watch->closed(fd);
  return ::close(fd);
}

size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard lk(t->mu);
  if (!t->want || !t->piece.empty()) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->piece.assign(data, len);
  t->want = false;
  t->notify();
  return len;
}

int on_prereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  std::lock_guard lk(t->mu);
  if (!t->connected) {
    t->connected = true;
    t->connected_at = Clock::now();
    t->notify();
  }
  return CURL_PREREQFUNC_OK;
}

long to_ms(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 1 : long(ms);
}

struct WireRequest {
  std::string target;
  Headers headers;
};

common::Result<WireRequest, common::IoError> build_wire_request(const HttpTransportConfig& cfg,
                                                                const Headers& headers,
                                                                const http_url::HttpUrl& url) {
  WireRequest w;
  uint64_t budget = cfg.max_header_bytes;
  for (const auto& [name, value] : headers) {
    if (name.size() > budget) return invalid("HTTP request headers exceed limit");
    budget -= name.size();
    if (value.size() > budget) return invalid("HTTP request headers exceed limit");
    budget -= value.size();
    if (!valid_header_name(name)) return invalid("invalid HTTP request header name");
    for (auto owned : kTransportOwned)
      if (header_name_equals(name, owned))
        return invalid("HTTP framing and proxy headers are transport-owned");
    if (!valid_header_value(value)) return invalid("invalid HTTP request header value");
    w.headers.emplace_back(name, value);
  }
  if (!has_header(w.headers, "accept")) w.headers.emplace_back("accept", "*/*");
  auto uri = http_url::to_uri(url);
  if (!uri) return invalid("invalid HTTP URL");
  w.target = std::move(*uri);
  return w;
}

// This machine's own listeners: "localhost", 127.0.0.0/8 and [::1].
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool is_redirect(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

std::optional<std::string_view> find_header(const Headers& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (header_name_equals(n, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace

void set_trust_anchor_file(std::optional<std::string> path) {
  std::lock_guard lk(g_trust_mu);
  g_trust_file = std::move(path);
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return common::ascii::iequals(a, b);
}

void remove_headers(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return header_name_equals(h.first, name); });
}

void remove_headers(Headers& headers, std::span<const std::string_view> names) {
  if (headers.empty() || names.empty()) return;
  std::erase_if(headers, [&](const auto& h) {
    for (auto n : names)
      if (header_name_equals(h.first, n)) return true;
    return false;
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

std::optional<std::string_view> TransportResponse::header(std::string_view name) const {
  return find_header(headers_, name);
}

common::Result<TransportClient, common::IoError> TransportClient::create(
    const async_engine::HttpEngine& engine, HttpTransportConfig config) {
  if (auto r = async_engine::refuse_inside_async(); !r) return std::unexpected(r.error());
  if (config.max_redirects > 32) return invalid("HTTP redirect limit cannot exceed 32");
  if (config.max_header_count > 1024) return invalid("HTTP header count limit cannot exceed 1024");
  for (Duration d : {config.connect_timeout, config.total_timeout, config.read_timeout})
    if (d <= Duration::zero() || d > kYear)
      return invalid("HTTP timeouts must be nonzero and at most 365 days");
  TransportClient c;
  c.engine_ = engine;
  c.config_ = config;
  return c;
}

common::Result<TransportResponse, common::IoError> TransportClient::send(
    TransportRequest req) const {
  if (auto r = async_engine::refuse_inside_async(); !r) return std::unexpected(r.error());
  if (!engine_)
    return std::unexpected(common::IoError::custom(common::IoKind::Other, engine_.failure));
  const auto& cfg = config_;
  auto start = Clock::now();
  if (Clock::time_point::max() - start < cfg.total_timeout)
    return invalid("HTTP deadline cannot be represented");
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(cfg.total_timeout);
  std::optional<std::string> trust;
  {
    std::lock_guard lk(g_trust_mu);
    trust = g_trust_file;
  }

  for (unsigned attempt = 0;; ++attempt) {
    if (req.url.size() > cfg.max_url_bytes || req.body.size() > cfg.max_request_body_bytes ||
        req.headers.size() > cfg.max_header_count)
      return invalid("HTTP request exceeds limit");
    if (!req.body.empty() && req.method != HttpMethod::Post)
      return invalid("only POST supports a request body");
    auto url = http_url::parse(req.url);
    if (!url) return std::unexpected(url.error());
    auto wire = build_wire_request(cfg, req.headers, *url);
    if (!wire) return std::unexpected(wire.error());
    auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(
          common::IoError::custom(common::IoKind::TimedOut, "HTTP total deadline expired"));
    auto remaining = deadline - now;

    auto t = std::make_shared<Transfer>();
    t->max_header_bytes = cfg.max_header_bytes;
    t->max_header_count = cfg.max_header_count;
    t->easy = curl::lib().easy_init();
    if (!t->easy)
      return std::unexpected(
          common::IoError::custom(common::IoKind::Other, "cannot create an HTTP transfer"));
    CURL* e = t->easy;
    curl::lib().easy_setopt(e, CURLOPT_URL, wire->target.c_str());
    curl::lib().easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl::lib().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl::lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl::lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl::lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::lib().easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl::lib().easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl::lib().easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    // A proxy named by the environment never stands between dorv and its own loopback peers
    // (daemon, dashboard, gateway): "" turns curl's proxy off for this transfer.
    if (loopback_host(url->host)) curl::lib().easy_setopt(e, CURLOPT_PROXY, "");
    if (!cfg.root_pem.empty()) {
      curl_blob roots{const_cast<char*>(cfg.root_pem.data()), cfg.root_pem.size(),
                      CURL_BLOB_NOCOPY};
      curl::lib().easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
      curl::lib().easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl::lib().easy_setopt(e, CURLOPT_SSLVERSION,
                              long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_3));
    } else if (trust) {
      curl::lib().easy_setopt(e, CURLOPT_CAINFO, trust->c_str());
    }
    // Our own timers decide; curl's are a backstop only.
    curl::lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                            to_ms(std::min<Duration>(cfg.connect_timeout, remaining)) + 2000);
    curl::lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl::lib().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl::lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl::lib().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl::lib().easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl::lib().easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (cfg.socket_watch) {
      t->socket_watch = cfg.socket_watch;
      curl::lib().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl::lib().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t->socket_watch);
      curl::lib().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
      curl::lib().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(nullptr));
      curl::lib().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    bool caller_content_type = false;
    for (const auto& [n, v] : wire->headers) {
      if (header_name_equals(n, "content-type")) caller_content_type = true;
      // "name;" is curl's spelling of a header with an empty value.
      std::string line = v.empty() ? n + ";" : n + ": " + v;
      t->header_list = curl::lib().slist_append(t->header_list, line.c_str());
    }
    // curl would add headers of its own; the request carries exactly what the caller built.
    t->header_list = curl::lib().slist_append(t->header_list, "Expect:");
    if (req.method == HttpMethod::Post && !caller_content_type)
      t->header_list = curl::lib().slist_append(t->header_list, "Content-Type:");
    curl::lib().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (!cfg.resolved.empty()) {
      // Replaces the engine's cached entry for the same host and port each time.
      for (const auto& entry : cfg.resolved)
        t->resolved = curl::lib().slist_append(t->resolved, entry.c_str());
      curl::lib().easy_setopt(e, CURLOPT_RESOLVE, t->resolved);
    }
    switch (req.method) {
      case HttpMethod::Get:
        curl::lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Head:
        curl::lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::Post:
        t->request_body = req.body;
        curl::lib().easy_setopt(e, CURLOPT_POST, 1L);
        curl::lib().easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl::lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->request_body.size()));
        break;
    }

    auto handle = std::make_shared<detail::TransferHandle>(engine_, t);
    if (cfg.socket_watch) {
      // A watched transfer's connection is never reused: it runs on this thread.
      t->own_multi = curl::lib().multi_init();
      if (!t->own_multi)
        return std::unexpected(
            common::IoError::custom(common::IoKind::Other, "cannot create an HTTP transfer"));
      if (CURLSH* share = own_transfer_share()) curl::lib().easy_setopt(e, CURLOPT_SHARE, share);
      if (curl::lib().multi_add_handle(t->own_multi, e) != CURLM_OK) {
        t->done = true;
        t->result = CURLE_FAILED_INIT;
      }
    } else {
      engine_.engine->post([t, multi = engine_.engine->multi()] {
        if (curl::lib().multi_add_handle(multi, t->easy) != CURLM_OK) {
          std::lock_guard lk(t->mu);
          t->done = true;
          t->result = CURLE_FAILED_INIT;
          t->notify();
        }
      });
    }

    std::unique_lock lk(t->mu);
    auto phase1 =
        now + std::min<Clock::duration>(
                  std::chrono::duration_cast<Clock::duration>(cfg.connect_timeout), remaining);
    if (!t->await(lk, phase1, [&] { return t->connected || t->headers_done || t->done; }))
      return std::unexpected(
          common::IoError::custom(common::IoKind::TimedOut, "HTTP connect timed out"));
    if (!t->headers_done && !t->done) {
      auto at = t->connected_at;
      auto left = deadline - at;
      auto phase2 = at + std::min<Clock::duration>(
                             std::chrono::duration_cast<Clock::duration>(cfg.read_timeout), left);
      if (!t->await(lk, phase2, [&] { return t->headers_done || t->done; }))
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, "HTTP response headers timed out"));
    }
    if (!t->header_failure.empty()) return invalid(t->header_failure.c_str());
    if (!t->headers_done) {
      if (t->result == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, "HTTP connect timed out"));
      return std::unexpected(detail::transfer_error(*t));
    }
    TransportResponse resp;
    resp.status_ = static_cast<uint16_t>(t->status);
    resp.version_ = t->version;
    resp.headers_ = t->headers;
    lk.unlock();

    if (resp.headers_.size() > cfg.max_header_count)
      return invalid("HTTP response header count exceeds limit");
    if (req.method != HttpMethod::Head) {
      if (auto cl = resp.header("content-length")) {
        uint64_t v = 0;
        bool digits = !cl->empty();
        for (char c : *cl) {
          if (c < '0' || c > '9')
            digits = false;
          else if (v > (UINT64_MAX - 9) / 10)
            v = UINT64_MAX;
          else
            v = v * 10 + unsigned(c - '0');
        }
        if (digits && v > cfg.max_response_body_bytes)
          return invalid("HTTP response body exceeds limit");
      }
    }

    auto loc = resp.header("location");
    if (cfg.max_redirects != 0 && is_redirect(resp.status_) && loc) {
      if (attempt == cfg.max_redirects) return invalid("HTTP redirect limit exceeded");
      if (loc->size() > cfg.max_url_bytes) return invalid("HTTP redirect URL exceeds limit");
      if (!common::utf8::valid(*loc)) return invalid("invalid HTTP redirect URL");
      auto next = http_url::parse(http_url::resolve_location(*url, *loc));
      if (!next) return std::unexpected(next.error());
      if (url->is_https && !next->is_https) return invalid("HTTP redirect would downgrade HTTPS");
      bool cross =
          url->is_https != next->is_https || url->host != next->host || url->port != next->port;
      if (cross) {
        if (req.method == HttpMethod::Post && (resp.status_ == 307 || resp.status_ == 308))
          return invalid("HTTP redirect would replay POST across origins");
        req.headers.clear();
      }
      if (req.method == HttpMethod::Post &&
          (resp.status_ == 301 || resp.status_ == 302 || resp.status_ == 303)) {
        req.method = HttpMethod::Get;
        req.body.clear();
        remove_headers(req.headers, "content-type");
        remove_headers(req.headers, "content-encoding");
      }
      req.url = next->scheme() + "://" + next->authority() + next->path_and_query;
      continue;  // dropping `handle` discards the redirect response
    }

    resp.url_ = *url;
    resp.body_.handle_ = std::move(handle);
    resp.body_.deadline_ = deadline;
    resp.body_.read_timeout_ = cfg.read_timeout;
    resp.body_.budget_ = cfg.max_response_body_bytes;
    if (req.method == HttpMethod::Head) resp.body_.ended_ = false;
    return resp;
  }
}

ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

common::Result<size_t, common::IoError> ResponseBody::read(std::span<char> buf) {
  if (auto r = async_engine::refuse_inside_async(); !r) return std::unexpected(r.error());
  auto fail_state = [] { return invalid("HTTP response body is in a failed state"); };
  if (buf.empty()) {
    if (failed_) return fail_state();
    return size_t{0};
  }
  if (failed_) return fail_state();
  if (ended_ || !handle_) return size_t{0};
  auto now = Clock::now();
  if (now >= deadline_) {
    piece_.clear();
    piece_off_ = 0;
    failed_ = true;
    return std::unexpected(
        common::IoError::custom(common::IoKind::TimedOut, "HTTP total deadline expired"));
  }
  if (piece_off_ >= piece_.size()) {
    piece_.clear();
    piece_off_ = 0;
    Transfer& t = **handle_;
    std::unique_lock lk(t.mu);
    bool resume_posted = false;
    for (;;) {
      if (!t.piece.empty()) {
        if (t.piece.size() > budget_) {
          failed_ = true;
          return invalid("HTTP response body exceeds limit");
        }
        budget_ -= t.piece.size();
        piece_.swap(t.piece);
        t.piece.clear();
        break;
      }
      if (t.done) {
        if (t.result == CURLE_OK) {
          ended_ = true;
          return size_t{0};
        }
        failed_ = true;
        if (t.result == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline_)
          return std::unexpected(
              common::IoError::custom(common::IoKind::TimedOut, "HTTP total deadline expired"));
        return std::unexpected(detail::transfer_error(t));
      }
      t.want = true;
      if (t.paused && !resume_posted) {
        resume_posted = true;
        lk.unlock();
        handle_->resume();
        lk.lock();
        continue;
      }
      auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        failed_ = true;
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, "HTTP total deadline expired"));
      }
      auto wait = std::min<Clock::duration>(
          std::chrono::duration_cast<Clock::duration>(read_timeout_), left);
      if (!t.await(lk, Clock::now() + wait, [&] { return !t.piece.empty() || t.done; })) {
        failed_ = true;
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, "HTTP response read timed out"));
      }
    }
  }
  size_t n = std::min(buf.size(), piece_.size() - piece_off_);
  std::memcpy(buf.data(), piece_.data() + piece_off_, n);
  piece_off_ += n;
  return n;
}

}  // namespace vantor_api::http
