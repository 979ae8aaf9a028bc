#pragma once
// HTTP for the whole program: a transport that sends one bounded request on the shared engine, and
// the blocking client on top of it with the User-Agent, one deadline over all hops and its own
// redirect policy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/io_error.hpp"
#include "vantor_api/async_engine.hpp"
#include "vantor_api/http_url.hpp"

#include "common/error.hpp"

namespace vantor_api::http {

using Duration = std::chrono::nanoseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr Duration kYear = std::chrono::seconds(31'536'000);

enum class HttpMethod : uint8_t { Get = 0, Head = 1, Post = 2 };
enum class HttpVersion : uint8_t { Http10, Http11, Http2 };

// ---- transport -------------------------------------------------------------------------------

// Told of every socket a client's transfers open and close, for an owner that must be able to cut
// all of them at once (shutdown). `opened` false refuses the socket; a watched client never reuses
// a connection, so each socket belongs to one request.
class SocketWatch {
 public:
  virtual ~SocketWatch() = default;
  virtual bool opened(int fd) = 0;
  virtual void closed(int fd) = 0;
};

struct HttpTransportConfig {
  Duration connect_timeout = kYear;
  Duration total_timeout = kYear;
  Duration read_timeout = kYear;
  uint64_t max_request_body_bytes = 67'108'864;
  uint64_t max_url_bytes = 8'192;
  uint64_t max_response_body_bytes = UINT64_MAX;
  uint64_t max_header_bytes = 65'536;
  uint64_t max_header_count = 1'024;
  uint8_t max_redirects = 0;
  // When set, the only roots trusted for TLS (one PEM bundle; the bytes must outlive every
  // request), with TLS 1.2 and 1.3 only: neither the system store nor the trust file is read.
  std::string_view root_pem;
  std::shared_ptr<SocketWatch> socket_watch;
  // Addresses a caller resolved itself, as "host:port:address[,address...]" (IPv6 addresses in
  // brackets): the transfer connects to them instead of asking the system resolver; the URL's
  // host still names the server for TLS and the Host header.
  std::vector<std::string> resolved;
};

struct TransportRequest {
  std::string url;
  Headers headers;
  std::string body;  // only with Post
  HttpMethod method = HttpMethod::Get;
};

namespace detail {
struct Transfer;
class TransferHandle;
}  // namespace detail

// The reading state of one response: handed out piece by piece, bounded by the deadline fixed
// when the request was sent, the read timeout between pieces and the body budget.
class ResponseBody {
 public:
  ResponseBody();
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ~ResponseBody();

  // Bytes placed in `buf`; 0 at the end of the body.
  common::Result<size_t, common::IoError> read(std::span<char> buf);
  // The longest wait of later reads for the next piece (still bounded by the deadline).
  void set_read_timeout(Duration d) { read_timeout_ = d; }

 private:
  friend class TransportClient;
  std::shared_ptr<detail::TransferHandle> handle_;
  std::chrono::steady_clock::time_point deadline_{};
  Duration read_timeout_{};
  uint64_t budget_ = 0;
  std::string piece_;
  size_t piece_off_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

class TransportResponse {
 public:
  uint16_t status() const { return status_; }
  HttpVersion version() const { return version_; }
  // First value of the header, name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  const Headers& headers() const { return headers_; }
  const http_url::HttpUrl& final_url() const { return url_; }
  ResponseBody& body() { return body_; }

 private:
  friend class TransportClient;
  uint16_t status_ = 0;
  HttpVersion version_ = HttpVersion::Http11;
  Headers headers_;
  http_url::HttpUrl url_;
  ResponseBody body_;
};

class TransportClient {
 public:
  // Refused inside an asynchronous context; checks the configuration's limits and durations.
  static common::Result<TransportClient, common::IoError> create(
      const async_engine::HttpEngine& engine, HttpTransportConfig config);
  common::Result<TransportResponse, common::IoError> send(TransportRequest request) const;
  const HttpTransportConfig& config() const { return config_; }

 private:
  async_engine::HttpEngine engine_;
  HttpTransportConfig config_;
};

// Test seam: trust this CA bundle file instead of the system's roots for clients built afterwards.
void set_trust_anchor_file(std::optional<std::string> path);

bool header_name_equals(std::string_view a, std::string_view b);
// Removes every header whose name equals `name` without regard to ASCII case.
void remove_headers(Headers& headers, std::string_view name);
// Removes every header named by one of `names` (ASCII case-insensitive); the rest keep their order.
void remove_headers(Headers& headers, std::span<const std::string_view> names);
bool has_header(const Headers& headers, std::string_view name);

// ---- blocking client -------------------------------------------------------------------------

struct HttpClientConfig {
  std::optional<Duration> total_timeout;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  uint8_t max_redirects = 5;
};
using SharedClientConfig = std::shared_ptr<const HttpClientConfig>;

struct HttpRequest {
  std::string url;
  Headers headers;
  std::optional<Duration> total_timeout;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  uint8_t max_redirects = 5;
  HttpMethod method = HttpMethod::Get;
};

class HttpResponse {
 public:
  HttpResponse(std::string final_url, TransportResponse response)
      : final_url_(std::move(final_url)), response_(std::move(response)) {}
  const std::string& final_url() const { return final_url_; }
  uint16_t status() const { return response_.status(); }
  // First value of the header when it is valid UTF-8.
  std::optional<std::string> header(std::string_view name) const;
  // First value of the header as the raw bytes that arrived.
  std::optional<std::string> header_bytes(std::string_view name) const;
  const Headers& headers() const { return response_.headers(); }
  ResponseBody& body() { return response_.body(); }
  TransportResponse& transport() { return response_; }
  // The whole body as text: at most 10 MiB, valid UTF-8.
  common::Result<std::string, common::IoError> into_string();

 private:
  std::string final_url_;
  TransportResponse response_;
};

enum class HttpTransportErrorKind : uint8_t {
  InvalidUrl = 0,
  Dns = 1,
  ConnectionFailed = 2,
  Io = 3
};

struct HttpStatusError {
  std::string url;
  uint16_t status = 0;
  std::shared_ptr<HttpResponse> response;  // body still readable
};

struct HttpTransportError {
  std::string url;  // empty when the engine could not be created
  std::string message;
  bool timed_out = false;
  HttpTransportErrorKind kind = HttpTransportErrorKind::Io;
};

struct HttpError {
  std::variant<HttpStatusError, HttpTransportError> value;

  bool is_status() const { return value.index() == 0; }
  const HttpStatusError* status_error() const { return std::get_if<HttpStatusError>(&value); }
  const HttpTransportError* transport_error() const {
    return std::get_if<HttpTransportError>(&value);
  }
  std::string message() const;
};

using HttpResult = common::Result<HttpResponse, HttpError>;

SharedClientConfig share_client_config(HttpClientConfig config);
HttpRequest new_request(const SharedClientConfig& config, std::string url);
HttpRequest default_get_request(std::string url);
HttpRequest default_post_request(std::string url);
HttpRequest& request_set_header(HttpRequest& request, std::string_view name,
                                std::string_view value);

HttpResult execute_blocking(const HttpRequest& request, std::string_view body = {});
// The body of a response (consumed) as text: at most 10 MiB ("response body exceeds 10 MiB"
// past it, the rest never read), valid UTF-8 (an invalid-data error otherwise).
common::Result<std::string, common::IoError> read_body_text(HttpResponse response);
HttpResult send_form(const HttpRequest& request,
                     const std::vector<std::pair<std::string, std::string>>& form);
HttpResult send_json(const HttpRequest& request, const nlohmann::json& value);

// application/x-www-form-urlencoded serialisation, in the given order.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& form);

HttpTransportError classify_transport_error(const common::IoError& error, std::string url);

}  // namespace vantor_api::http
