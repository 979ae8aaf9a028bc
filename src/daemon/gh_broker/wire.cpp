#include "daemon/gh_broker/wire.hpp"

#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::gh_broker::wire {

namespace sj = strict_json;

namespace {

constexpr auto read_request_fields = [](auto& v, auto& o) {
  v("gh", o.gh);
  v("endpoint", o.endpoint);
  v("hostname", o.hostname, sj::optional);
  v("env", o.env);
  v("session_id", o.session_id, sj::optional);
  v("fresh", o.fresh, sj::defaulted);
  v("interactive", o.interactive, sj::defaulted);
};
constexpr sj::Fields kReadRequest{"struct ReadRequest", read_request_fields};

constexpr auto stale_fields = [](auto& v, auto& o) {
  v("age_ms", o.age_ms);
  v("remaining", o.remaining);
  v("limit", o.limit);
  v("reset_s", o.reset_s);
};
constexpr sj::Fields kStale{"struct StaleNote", stale_fields};

constexpr auto reply_fields = [](auto& v, auto& o) {
  v("status", o.status);
  v("headers", o.headers);
  v("body_b64", o.body_b64);
  v("outcome", o.outcome);
  v("stale", o.stale, sj::optional_omitted);
};
constexpr sj::Fields kReply{"struct ReadReply", reply_fields};

constexpr auto watch_fields = [](auto& v, auto& o) {
  v("gh", o.gh);
  v("hostname", o.hostname, sj::optional);
  v("env", o.env);
  v("session_id", o.session_id, sj::optional);
  v("endpoints", o.endpoints);
  v("seen", o.seen, sj::defaulted);
  v("wait_ms", o.wait_ms);
};
constexpr sj::Fields kWatch{"struct WatchRequest", watch_fields};

constexpr auto watch_reply_fields = [](auto& v, auto& o) {
  v("digests", o.digests);
  v("changed", o.changed);
  v("deferred_until_s", o.deferred_until_s);
};
constexpr sj::Fields kWatchReply{"struct WatchReply", watch_reply_fields};

constexpr auto invalidate_fields = [](auto& v, auto& o) { v("tags", o.tags, sj::optional); };
constexpr sj::Fields kInvalidate{"struct InvalidateRequest", invalidate_fields};

constexpr auto listener_fields = [](auto& v, auto& o) {
  v("dashboard_port", o.dashboard_port, sj::optional);
  v("dashboard_token", o.dashboard_token, sj::optional);
};
constexpr sj::Fields kListener{"struct DaemonListener", listener_fields};

template <class T>
common::Result<T> parse(std::string_view json) {
  auto r = sj::parse<T>(json);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

template <class T, class F>
std::string text_of(const F& fields, const T& record) {
  sj::Writer w;
  fields.write(w, record);
  return w.take();
}

}  // namespace

sj::Status read_json(sj::Reader& r, ReadRequest& out) {
  return kReadRequest.read(r, out);
}
sj::Status read_json(sj::Reader& r, StaleNote& out) {
  return kStale.read(r, out);
}
void write_json(sj::Writer& w, const StaleNote& note) {
  kStale.write(w, note);
}
sj::Status read_json(sj::Reader& r, ReadReply& out) {
  return kReply.read(r, out);
}
sj::Status read_json(sj::Reader& r, WatchRequest& out) {
  return kWatch.read(r, out);
}
sj::Status read_json(sj::Reader& r, WatchReply& out) {
  return kWatchReply.read(r, out);
}
sj::Status read_json(sj::Reader& r, InvalidateRequest& out) {
  return kInvalidate.read(r, out);
}
sj::Status read_json(sj::Reader& r, DaemonListener& out) {
  return kListener.read(r, out);
}

common::Result<ReadRequest> read_read_request(std::string_view j) {
  return parse<ReadRequest>(j);
}
common::Result<ReadReply> read_read_reply(std::string_view j) {
  return parse<ReadReply>(j);
}
common::Result<WatchRequest> read_watch_request(std::string_view j) {
  return parse<WatchRequest>(j);
}
common::Result<WatchReply> read_watch_reply(std::string_view j) {
  return parse<WatchReply>(j);
}
common::Result<InvalidateRequest> read_invalidate_request(std::string_view j) {
  return parse<InvalidateRequest>(j);
}
common::Result<DaemonListener> read_daemon_listener(std::string_view j) {
  return parse<DaemonListener>(j);
}

std::string write_read_request(const ReadRequest& r) {
  return text_of(kReadRequest, r);
}
std::string write_read_reply(const ReadReply& r) {
  return text_of(kReply, r);
}
std::string write_watch_request(const WatchRequest& r) {
  return text_of(kWatch, r);
}
std::string write_watch_reply(const WatchReply& r) {
  return text_of(kWatchReply, r);
}

}  // namespace dorv::gh_broker::wire
