#include "vantor_api/curl_api.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "vantor_api/http.hpp"

namespace vantor_api::http {
namespace {

using Clock = std::chrono::steady_clock;

HttpError transport(std::string url, const common::IoError& e) {
  return HttpError{classify_transport_error(e, std::move(url))};
}

HttpError transport(std::string url, common::IoKind kind, std::string text) {
  return transport(std::move(url), common::IoError::custom(kind, std::move(text)));
}

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct CurlUrl {
  CURLU* h = curl::lib().url();
  ~CurlUrl() { curl::lib().url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl::lib().url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl::lib().free(out);
    return s;
  }
  Origin origin() const {
    return {common::ascii::lower(get(CURLUPART_SCHEME).value_or("")),
            common::ascii::lower(get(CURLUPART_HOST).value_or("")),
            get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
  }
};

bool is_redirect(uint16_t s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

}  // namespace

SharedClientConfig share_client_config(HttpClientConfig config) {
  return std::make_shared<const HttpClientConfig>(config);
}

HttpRequest new_request(const SharedClientConfig& config, std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  const HttpClientConfig& c = config ? *config : HttpClientConfig{};
  r.total_timeout = c.total_timeout;
  r.connect_timeout = c.connect_timeout;
  r.read_timeout = c.read_timeout;
  r.max_redirects = c.max_redirects;
  r.method = HttpMethod::Get;
  return r;
}

HttpRequest default_get_request(std::string url) {
  static const SharedClientConfig def = share_client_config({});
  return new_request(def, std::move(url));
}

HttpRequest default_post_request(std::string url) {
  HttpRequest r = default_get_request(std::move(url));
  r.method = HttpMethod::Post;
  return r;
}

HttpRequest& request_set_header(HttpRequest& request, std::string_view name,
                                std::string_view value) {
  remove_headers(request.headers, name);
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

std::string HttpError::message() const {
  if (auto* s = status_error()) return s->url + ": status code " + std::to_string(s->status);
  const auto& t = *transport_error();
  return t.url.empty() ? t.message : t.url + ": " + t.message;
}

HttpTransportError classify_transport_error(const common::IoError& error, std::string url) {
  std::string chain;
  bool io_connect = false;
  for (const common::IoError* e = &error; e; e = e->cause.get()) {
    chain += common::ascii::lower(e->message());
    chain += '\n';
    switch (e->kind) {
      case common::IoKind::ConnectionRefused:
      case common::IoKind::HostUnreachable:
      case common::IoKind::NetworkUnreachable:
      case common::IoKind::AddrNotAvailable:
        io_connect = true;
        break;
      default:
        break;
    }
  }
  HttpTransportError out;
  out.url = std::move(url);
  out.message = error.message();
  out.timed_out = error.kind == common::IoKind::TimedOut;
  if (error.kind == common::IoKind::InvalidData && chain.find("url") != std::string::npos)
    out.kind = HttpTransportErrorKind::InvalidUrl;
  else if (chain.find("dns error") != std::string::npos)
    out.kind = HttpTransportErrorKind::Dns;
  else if (chain.find("connect timed out") != std::string::npos)
    out.kind = HttpTransportErrorKind::ConnectionFailed;
  else if (chain.find("tcp connect error") != std::string::npos || io_connect)
    out.kind = HttpTransportErrorKind::ConnectionFailed;
  else
    out.kind = HttpTransportErrorKind::Io;
  return out;
}

HttpResult execute_blocking(const HttpRequest& request, std::string_view body) {
  const auto start = Clock::now();
  Headers headers = request.headers;
  const bool caller_agent = has_header(headers, "user-agent");
  const std::string agent = "dorv/" + std::string(common::kVersion);
  if (!caller_agent) headers.emplace_back("User-Agent", agent);
  const Duration total = request.total_timeout.value_or(kYear);
  std::string url = request.url;
  HttpMethod method = request.method;
  unsigned hops = 0;

  for (;;) {
    Duration remaining = total - std::chrono::duration_cast<Duration>(Clock::now() - start);
    if (remaining <= Duration::zero())
      return std::unexpected(transport(url, common::IoKind::TimedOut, "HTTP deadline elapsed"));
    HttpTransportConfig cfg;
    cfg.connect_timeout = std::min(remaining, request.connect_timeout.value_or(remaining));
    cfg.total_timeout = remaining;
    cfg.read_timeout = std::min(remaining, request.read_timeout.value_or(remaining));
    cfg.max_redirects = 0;
    const auto& engine = async_engine::shared_engine();
    if (!engine) {
      HttpTransportError e;
      e.message = engine.failure;
      return std::unexpected(HttpError{e});
    }
    auto client = TransportClient::create(engine, cfg);
    if (!client) return std::unexpected(transport(url, client.error()));
    TransportRequest treq;
    treq.url = url;
    treq.headers = headers;
    treq.method = method;
    if (method == HttpMethod::Post) treq.body = std::string(body);
    auto resp = client->send(std::move(treq));
    if (!resp) return std::unexpected(transport(url, resp.error()));

    uint16_t status = resp->status();
    auto location = resp->header("location");
    if (is_redirect(status) && location && request.max_redirects != 0) {
      std::string loc = common::utf8::lossy(*location);
      if (hops >= request.max_redirects)
        return std::unexpected(transport(url, common::IoKind::Other, "too many redirects"));
      if (const auto& loaded = curl::load(); !loaded)
        return std::unexpected(transport(url, common::IoKind::Other, loaded.error().message()));
      CurlUrl cur;
      if (curl::lib().url_set(cur.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(transport(url, common::IoKind::InvalidData, "invalid HTTP url"));
      Origin from = cur.origin();
      CurlUrl next;
      curl::lib().url_set(next.h, CURLUPART_URL, url.c_str(), 0);
      if (curl::lib().url_set(next.h, CURLUPART_URL, loc.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
        return std::unexpected(
            transport(url, common::IoKind::InvalidData, "invalid HTTP redirect url"));
      auto next_url = next.get(CURLUPART_URL);
      if (!next_url)
        return std::unexpected(
            transport(url, common::IoKind::InvalidData, "invalid HTTP redirect url"));
      Origin to = next.origin();
      if (from.scheme == "https" && to.scheme != "https")
        return std::unexpected(
            transport(url, common::IoKind::InvalidData, "HTTP redirect would downgrade HTTPS"));
      bool see_other = status == 301 || status == 302 || status == 303;
      if (from != to) {
        // Nothing the caller set travels to another origin, and a body is never replayed there.
        if (method == HttpMethod::Post && !see_other)
          return std::unexpected(transport(url, common::IoKind::InvalidData,
                                           "HTTP redirect would replay POST across origins"));
        headers.clear();
        headers.emplace_back("User-Agent", agent);
      }
      if (see_other && method == HttpMethod::Post) {
        method = HttpMethod::Get;
        remove_headers(headers, "content-type");
        remove_headers(headers, "content-encoding");
      }
      url = *next_url;
      ++hops;
      continue;
    }
    HttpResponse out(url, std::move(*resp));
    if (status >= 400) {
      HttpStatusError se;
      se.url = url;
      se.status = status;
      se.response = std::make_shared<HttpResponse>(std::move(out));
      return std::unexpected(HttpError{std::move(se)});
    }
    return out;
  }
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& form) {
  // The form serialisation's own set: "*" kept, "~" escaped.
  auto enc = [](std::string_view s) {
    return common::percent::encode(
        s,
        [](unsigned char c) {
          return common::ascii::is_alnum(static_cast<char>(c)) || c == '*' || c == '-' ||
                 c == '.' || c == '_';
        },
        true);
  };
  std::string out;
  for (size_t i = 0; i < form.size(); ++i) {
    if (i) out += '&';
    out += enc(form[i].first);
    out += '=';
    out += enc(form[i].second);
  }
  return out;
}

HttpResult send_form(const HttpRequest& request,
                     const std::vector<std::pair<std::string, std::string>>& form) {
  HttpRequest r = request;
  if (!has_header(r.headers, "content-type"))
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return execute_blocking(r, encode_form(form));
}

HttpResult send_json(const HttpRequest& request, const nlohmann::json& value) {
  std::string body;
  try {
    body = value.dump();
  } catch (const nlohmann::json::exception& e) {
    HttpTransportError te;
    te.url = request.url;
    te.message = e.what();
    te.kind = HttpTransportErrorKind::Io;
    return std::unexpected(HttpError{te});
  }
  HttpRequest r = request;
  if (!has_header(r.headers, "content-type"))
    r.headers.emplace_back("Content-Type", "application/json");
  return execute_blocking(r, body);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto v = response_.header(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> HttpResponse::header_bytes(std::string_view name) const {
  auto v = response_.header(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

common::Result<std::string, common::IoError> HttpResponse::into_string() {
  constexpr size_t kLimit = 10'485'760;
  std::string out;
  char buf[65536];
  while (out.size() <= kLimit) {
    size_t want = std::min(sizeof buf, kLimit + 1 - out.size());
    auto n = body().read(std::span<char>(buf, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() > kLimit)
    return std::unexpected(
        common::IoError::custom(common::IoKind::Other, "response body exceeds 10 MiB"));
  if (!common::utf8::valid(out))
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, "response body is not valid UTF-8"));
  return out;
}

common::Result<std::string, common::IoError> read_body_text(HttpResponse response) {
  return response.into_string();
}

}  // namespace vantor_api::http
