#include "daemon/gh_broker/wire.hpp"

#include "strict_json/strict_json.hpp"

namespace dorv::gh_broker::wire {

namespace sj = strict_json;
using sj::Presence;

namespace {

constexpr sj::Field kReadRequestFields[] = {{"gh"},
                                            {"endpoint"},
                                            {"hostname", Presence::optional},
                                            {"env"},
                                            {"session_id", Presence::optional},
                                            {"fresh", Presence::defaulted},
                                            {"interactive", Presence::defaulted}};
constexpr sj::Record kReadRequest{"struct ReadRequest", kReadRequestFields};

constexpr sj::Field kStaleFields[] = {{"age_ms"}, {"remaining"}, {"limit"}, {"reset_s"}};
constexpr sj::Record kStale{"struct StaleNote", kStaleFields};

constexpr sj::Field kReplyFields[] = {
    {"status"}, {"headers"}, {"body_b64"}, {"outcome"}, {"stale", Presence::optional}};
constexpr sj::Record kReply{"struct ReadReply", kReplyFields};

constexpr sj::Field kWatchFields[] = {
    {"gh"},        {"hostname", Presence::optional}, {"env"},    {"session_id", Presence::optional},
    {"endpoints"}, {"seen", Presence::defaulted},    {"wait_ms"}};
constexpr sj::Record kWatch{"struct WatchRequest", kWatchFields};

constexpr sj::Field kWatchReplyFields[] = {{"digests"}, {"changed"}, {"deferred_until_s"}};
constexpr sj::Record kWatchReply{"struct WatchReply", kWatchReplyFields};

constexpr sj::Field kInvalidateFields[] = {{"tags", Presence::optional}};
constexpr sj::Record kInvalidate{"struct InvalidateRequest", kInvalidateFields};

constexpr sj::Field kListenerFields[] = {{"dashboard_port", Presence::optional},
                                         {"dashboard_token", Presence::optional}};
constexpr sj::Record kListener{"struct DaemonListener", kListenerFields};

template <class T>
common::Result<T> parse(std::string_view json) {
  auto r = sj::parse<T>(json);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

}  // namespace

sj::Status read_json(sj::Reader& r, ReadRequest& out) {
  return r.read_record(kReadRequest, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    switch (f) {
      case 0:
        return r.read(out.gh);
      case 1:
        return r.read(out.endpoint);
      case 2:
        return r.read(out.hostname);
      case 3:
        return r.read(out.env);
      case 4:
        return r.read(out.session_id);
      case 5:
        return r.read(out.fresh);
      default:
        return r.read(out.interactive);
    }
  });
}

sj::Status read_json(sj::Reader& r, StaleNote& out) {
  return r.read_record(kStale, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    switch (f) {
      case 0:
        return r.read(out.age_ms);
      case 1:
        return r.read(out.remaining);
      case 2:
        return r.read(out.limit);
      default:
        return r.read(out.reset_s);
    }
  });
}

sj::Status read_json(sj::Reader& r, ReadReply& out) {
  return r.read_record(kReply, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    switch (f) {
      case 0:
        return r.read(out.status);
      case 1:
        return r.read(out.headers);
      case 2:
        return r.read(out.body_b64);
      case 3:
        return r.read(out.outcome);
      default:
        return r.read(out.stale);
    }
  });
}

sj::Status read_json(sj::Reader& r, WatchRequest& out) {
  return r.read_record(kWatch, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    switch (f) {
      case 0:
        return r.read(out.gh);
      case 1:
        return r.read(out.hostname);
      case 2:
        return r.read(out.env);
      case 3:
        return r.read(out.session_id);
      case 4:
        return r.read(out.endpoints);
      case 5:
        return r.read(out.seen);
      default:
        return r.read(out.wait_ms);
    }
  });
}

sj::Status read_json(sj::Reader& r, WatchReply& out) {
  return r.read_record(kWatchReply, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    switch (f) {
      case 0:
        return r.read(out.digests);
      case 1:
        return r.read(out.changed);
      default:
        return r.read(out.deferred_until_s);
    }
  });
}

sj::Status read_json(sj::Reader& r, InvalidateRequest& out) {
  return r.read_record(kInvalidate,
                       [&](sj::Reader& r, std::size_t) -> sj::Status { return r.read(out.tags); });
}

sj::Status read_json(sj::Reader& r, DaemonListener& out) {
  return r.read_record(kListener, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    if (f == 0) return r.read(out.dashboard_port);
    return r.read(out.dashboard_token);
  });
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
  sj::Writer w;
  w.begin_object();
  w.field("gh", r.gh);
  w.field("endpoint", r.endpoint);
  w.field("hostname", r.hostname);
  w.field("env", r.env);
  w.field("session_id", r.session_id);
  w.field("fresh", r.fresh);
  w.field("interactive", r.interactive);
  w.end_object();
  return w.take();
}

std::string write_read_reply(const ReadReply& r) {
  sj::Writer w;
  w.begin_object();
  w.field("status", r.status);
  w.field("headers", r.headers);
  w.field("body_b64", r.body_b64);
  w.field("outcome", r.outcome);
  if (r.stale) {
    w.key("stale");
    w.begin_object();
    w.field("age_ms", r.stale->age_ms);
    w.field("remaining", r.stale->remaining);
    w.field("limit", r.stale->limit);
    w.field("reset_s", r.stale->reset_s);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::string write_watch_request(const WatchRequest& r) {
  sj::Writer w;
  w.begin_object();
  w.field("gh", r.gh);
  w.field("hostname", r.hostname);
  w.field("env", r.env);
  w.field("session_id", r.session_id);
  w.field("endpoints", r.endpoints);
  w.field("seen", r.seen);
  w.field("wait_ms", r.wait_ms);
  w.end_object();
  return w.take();
}

std::string write_watch_reply(const WatchReply& r) {
  sj::Writer w;
  w.begin_object();
  w.field("digests", r.digests);
  w.field("changed", r.changed);
  w.field("deferred_until_s", r.deferred_until_s);
  w.end_object();
  return w.take();
}

}  // namespace dorv::gh_broker::wire
