/*
 * Answers GitHub API reads from a local store where it can and through the gh executable where it
 * must. A read passes through fetch, which tries a list endpoint as merged pages and otherwise
 * uses a single stored object. Both paths look for a fresh copy, then check the rate-limit floor,
 * then join a fetch already in flight for the same key: one caller leads and publishes into a
 * FetchSlot while the others wait on it. Copies are stamped with the time before their request, so
 * an invalidation arriving meanwhile outdates them. pin_gh has to succeed before handle_read
 * accepts reads.
 */
#include "daemon/gh_broker/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "daemon/gh_broker/classify.hpp"
#include "daemon/gh_broker/client.hpp"
#include "daemon/gh_broker/scopes.hpp"
#include "daemon/wire/records.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::gh_broker::service {

namespace fs = std::filesystem;
using upstream::Deferred;
using upstream::Failed;
using upstream::Passthrough;

// The table is indexed by the enum's numeric value, so its order has to follow the declaration of
// Outcome. A new enumerator needs its text at the same position, or the ledger records the wrong
// word.
std::string_view outcome_text(Outcome o) {
  static constexpr std::string_view kTexts[] = {"cache",       "304",      "incremental", "full",
                                                "passthrough", "deferred", "error"};
  return kTexts[static_cast<int>(o)];
}

Outcome outcome_of(const FetchError& e) {
  if (std::holds_alternative<Passthrough>(e)) return Outcome::passthrough;
  if (std::holds_alternative<Deferred>(e)) return Outcome::deferred;
  return Outcome::error;
}

// Hashes the sorted environment, the gh path and the label. Sorting makes the order of the
// variables irrelevant, and the NUL after each part keeps neighbours apart: "ab" then "c" hashes
// differently from "a" then "bc". With an empty label the result identifies just the environment
// and gh path, which is the account key of the rate table.
std::string cache_key(const BrokerRead& read, std::string_view label) {
  auto env = read.env;
  std::sort(env.begin(), env.end());
  common::sha256::Hasher h;
  for (const auto& [k, v] : env) {
    h.update(k);
    h.update(std::string_view("\0", 1));
    h.update(v);
    h.update(std::string_view("\0", 1));
  }
  h.update(common::utf8::lossy(read.gh));
  h.update(std::string_view("\0", 1));
  h.update(label);
  return common::sha256::to_hex(h.finish());
}

namespace {

std::string_view strip_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return s;
}

std::optional<std::uint64_t> digits_u64(std::string_view v) {
  return common::parse_decimal<std::uint64_t>(v, common::LeadingPlus::allowed);
}

std::optional<std::uint64_t> rate_remaining_of(const Headers& h) {
  auto v = upstream::header_value(h, "x-ratelimit-remaining");
  return v ? digits_u64(*v) : std::nullopt;
}

}  // namespace

// Leading slashes are dropped so that "/repos/o/r" and "repos/o/r" share one stored copy. Without
// a hostname the label starts with a bare slash, as in "/repos/o/r".
std::string object_label(const BrokerRead& read) {
  return read.hostname.value_or("") + "/" + std::string(strip_slashes(read.endpoint));
}

// Compares whole path segments with the query cut off: "repos/o/r/actions/runs/5?page=2" has
// "actions" directly followed by "runs" and gets 30 seconds, while "repos/o/r/issues" gets 60.
// Workflow runs and jobs change while they execute, hence the shorter window.
std::uint64_t freshness_window_ms(std::string_view endpoint) {
  const std::string_view path = endpoint.substr(0, endpoint.find('?'));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = path.find('/', start);
    parts.push_back(path.substr(start, at == std::string_view::npos ? path.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "actions" && (parts[i + 1] == "runs" || parts[i + 1] == "jobs")) return 30'000;
  return 60'000;
}

// All three numbers must be present and parse, otherwise nothing is returned and the recorded
// state stays as it was. A response naming a resource other than "core" is ignored because GitHub
// counts those budgets separately; one without the resource header is taken as core.
std::optional<RateLimitState> parse_rate_limit(const Headers& headers) {
  if (auto res = upstream::header_value(headers, "x-ratelimit-resource")) {
    if (res->size() != 4 || !common::ascii::iequals(*res, "core")) return std::nullopt;
  }
  if (headers.empty()) return std::nullopt;
  RateLimitState s;
  // slots and names are parallel arrays: entry i of one is filled from entry i of the other.
  std::uint64_t* slots[] = {&s.limit, &s.remaining, &s.reset};
  const char* names[] = {"x-ratelimit-limit", "x-ratelimit-remaining", "x-ratelimit-reset"};
  for (int i = 0; i < 3; ++i) {
    auto v = upstream::header_value(headers, names[i]);
    if (!v) return std::nullopt;
    auto n = digits_u64(common::ascii::trim(*v));
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  return s;
}

std::string error_body(std::string_view message) {
  strict_json::Writer w;
  w.begin_object();
  w.field("error", common::utf8::lossy(message));
  w.end_object();
  return w.take();
}

// ---- The service ----------------------------------------------------------------------------

BrokerService::BrokerService(fs::path db_path, Upstream upstream, ClockMs clock)
    : db_path_(std::move(db_path)), upstream_(std::move(upstream)), clock_(std::move(clock)) {
  sleeper = [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

namespace {
// What upstream_call compares to notice that the file at the pinned path was replaced (device or
// inode) or rewritten in place (size or modification time).
struct Identity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
};
// stat follows symbolic links, so the values describe the target. A missing path or something
// other than a regular file gives none.
std::optional<Identity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

// Stores the resolved path together with the file's identity at this moment. If the path does not
// lead to a regular file, an earlier pin is dropped too, and check_pinned then refuses every path
// until a later call succeeds.
void BrokerService::pin_gh(const fs::path& gh) {
  std::error_code ec;
  auto canon = fs::canonical(gh, ec);
  auto id = identity_of(ec ? gh : canon);
  std::lock_guard lk(pin_mu_);
  if (!id) {
    pin_.reset();
    return;
  }
  pin_ = Pin{ec ? gh : canon, id->dev, id->ino, id->size, id->mtime_ns};
}

std::optional<fs::path> BrokerService::pinned_gh() const {
  std::lock_guard lk(pin_mu_);
  if (!pin_) return std::nullopt;
  return pin_->path;
}

// Both sides are compared after resolving links, so a symbolic link to the pinned file is
// accepted. This looks at the path alone; the file's identity is compared in upstream_call, just
// before it runs.
std::optional<std::string> BrokerService::check_pinned(std::string_view gh) const {
  const std::string refusal = "gh target is not a real gh executable";
  std::lock_guard lk(pin_mu_);
  if (!pin_) return refusal;
  std::error_code ec;
  auto canon = fs::canonical(fs::path(std::string(gh)), ec);
  if (ec || canon != pin_->path) return refusal;
  return std::nullopt;
}

// Opens the database on first use. Holding open_mu_ during the open keeps two first callers from
// opening it twice. A failed open is not remembered, so the next call tries again.
common::Result<std::shared_ptr<store::BrokerStore>, FetchError> BrokerService::store_handle() {
  std::lock_guard lk(open_mu_);
  if (store_) return store_;
  auto s = store::BrokerStore::open(db_path_);
  if (!s) return std::unexpected(FetchError(Failed{s.error().message()}));
  store_ = *s;
  return store_;
}

upstream::Outcome<UpstreamResponse> BrokerService::upstream_call(const BrokerRead& read,
                                                                 const UpstreamRequest& request) {
  UpstreamRequest req = request;
  {
    // The lock covers the identity check and the copy of the path, and is released before
    // upstream_ runs, so a slow request does not hold up pinned_gh or check_pinned.
    std::lock_guard lk(pin_mu_);
    if (pin_) {
      // Only the file pinned at start runs, whatever the request named.
      auto id = identity_of(pin_->path);
      if (!id || id->dev != pin_->dev || id->ino != pin_->ino || id->size != pin_->size ||
          id->mtime_ns != pin_->mtime_ns)
        return {FetchError(Failed{"gh executable changed since the daemon started"})};
      req.gh = pin_->path.string();
    }
  }
  auto r = upstream_(req);
  // Recorded under the key with the empty label, the one check_rate_floor looks up. This happens
  // before the status is judged, so responses that end as Passthrough update the rates as well.
  if (r.ok()) record_rate_limit(cache_key(read, ""), r.get().headers);
  return r;
}

// Responses can arrive out of order, so a later reset time wins, and within one reset window the
// lower remaining count wins. With 40 remaining stored, a late response saying 45 for the same
// reset is ignored. When a new account meets a full table, the entry with the earliest reset makes
// room.
void BrokerService::record_rate_limit(const std::string& account, const Headers& headers) {
  auto s = parse_rate_limit(headers);
  if (!s) return;
  std::lock_guard lk(rate_mu_);
  auto it = rates_.find(account);
  if (it == rates_.end()) {
    if (rates_.size() >= kRateTableCap) {
      auto oldest = std::min_element(
          rates_.begin(), rates_.end(),
          [](const auto& a, const auto& b) { return a.second.reset < b.second.reset; });
      rates_.erase(oldest);
    }
    rates_.emplace(account, *s);
    return;
  }
  if (s->reset > it->second.reset ||
      (s->reset == it->second.reset && s->remaining < it->second.remaining))
    it->second = *s;
}

// Returns the recorded state when a background read should be held back, none when it may go
// upstream. With a limit of 5000 and a reserve of 10 percent, 499 remaining gives 49900 < 50000
// and defers, while 500 does not. Interactive reads are exempt, and an unknown account or a reset
// time already reached holds nothing back.
std::optional<RateLimitState> BrokerService::check_rate_floor(const BrokerRead& read) {
  if (read.interactive) return std::nullopt;
  const std::uint64_t pct = reserve ? reserve() : kDefaultReservePct;
  const std::uint64_t now_ms = now();
  const std::string account = cache_key(read, "");
  std::lock_guard lk(rate_mu_);
  auto it = rates_.find(account);
  if (it == rates_.end()) return std::nullopt;
  const auto& s = it->second;
  // The reset time is in seconds and the clock in milliseconds. Both this product and the
  // percentages below use 128 bits because the values come from headers and could overflow 64.
  const unsigned __int128 reset_ms = static_cast<unsigned __int128>(s.reset) * 1000;
  if (static_cast<unsigned __int128>(now_ms) >= reset_ms) return std::nullopt;
  if (s.limit == 0) return std::nullopt;
  if (static_cast<unsigned __int128>(s.remaining) * 100 <
      static_cast<unsigned __int128>(pct) * s.limit)
    return s;
  return std::nullopt;
}

// The flag is true for the caller that created the slot. That caller must publish a result and
// call finish_fetch; the others wait on the slot. Lookup and insertion share one lock, so a key
// cannot get two leaders from simultaneous calls.
std::pair<std::shared_ptr<FetchSlot>, bool> BrokerService::join_fetch(const std::string& key) {
  std::lock_guard lk(flight_mu_);
  auto it = in_flight_.find(key);
  if (it != in_flight_.end()) return {it->second, false};
  auto slot = std::make_shared<FetchSlot>();
  in_flight_.emplace(key, slot);
  return {slot, true};
}

// The predicate also covers a result published before the wait began. The answer is copied out,
// since other followers may still read the same slot.
Answer BrokerService::wait_fetch(FetchSlot& slot) {
  std::unique_lock lk(slot.mu);
  // Bounded by the shim's own read deadline: a follower never outwaits the caller.
  if (!slot.cv.wait_for(lk, std::chrono::milliseconds(follower_wait_ms),
                        [&] { return slot.result.has_value(); }))
    return FetchError(Failed{"broker fetch timed out"});
  return *slot.result;
}

// The first result stands and later ones are dropped. finish_fetch relies on this to offer its
// "aborted" error unconditionally.
void BrokerService::publish_fetch(FetchSlot& slot, Answer result) {
  {
    std::lock_guard lk(slot.mu);
    if (!slot.result) slot.result = std::move(result);
  }
  slot.cv.notify_all();
}

// The error reaches followers when the leader left without publishing. The slot comparison matters
// after clear_in_flight: a newer leader may hold the same key by then, and its entry must not be
// erased by the older one.
void BrokerService::finish_fetch(const std::string& key, const std::shared_ptr<FetchSlot>& slot) {
  publish_fetch(*slot, FetchError(Failed{"broker fetch aborted"}));
  std::lock_guard lk(flight_mu_);
  auto it = in_flight_.find(key);
  if (it != in_flight_.end() && it->second == slot) in_flight_.erase(it);
}

// Followers already waiting keep their shared slot and still receive its result. Only callers
// arriving afterwards start a new fetch.
void BrokerService::clear_in_flight() {
  std::lock_guard lk(flight_mu_);
  in_flight_.clear();
}

std::size_t BrokerService::rate_table_size() const {
  std::lock_guard lk(rate_mu_);
  return rates_.size();
}

std::size_t BrokerService::in_flight_size() const {
  std::lock_guard lk(flight_mu_);
  return in_flight_.size();
}

std::shared_ptr<BrokerService> open_broker_service(const fs::path& state_dir) {
  auto svc = std::make_shared<BrokerService>(
      state_dir / "gh-broker.redb",
      [](const UpstreamRequest& r) { return upstream::run_gh_api(r); },
      [] { return common::unix_ms_now(); });
  // Asked again at each floor check, not read once at start.
  svc->reserve = [] { return client::reserve_percent(); };
  return svc;
}

// ---- Fetch ----------------------------------------------------------------------------------

namespace {

// Ends the fetch on every way out of the scope, exceptions included. Without it the key would stay
// in flight and later readers would wait on a slot nobody fills until they time out.
struct Leader {
  BrokerService& svc;
  std::string key;
  std::shared_ptr<FetchSlot> slot;
  ~Leader() { svc.finish_fetch(key, slot); }
};

FetchResult error_result(FetchError e, std::uint32_t upstream = 0,
                         std::optional<std::uint64_t> rate = std::nullopt) {
  FetchResult r;
  // The outcome is derived before the error is moved into the answer.
  r.outcome = outcome_of(e);
  r.answer = std::move(e);
  r.upstream_requests = upstream;
  r.rate_remaining = rate;
  return r;
}

FetchResult response_result(Response resp, Outcome o) {
  FetchResult r;
  r.answer = std::move(resp);
  r.outcome = o;
  return r;
}

Response from_upstream(const UpstreamResponse& u) {
  return {u.status, u.headers, u.body};
}

// Invalidated when the lookup fails or the mark is not older than the copy.
bool invalidated(store::BrokerStore& st, const scopes::Tags& tags, std::uint64_t fetched_at) {
  auto at = st.invalidated_at(tags);
  // Equality counts as invalidated because the order of two events in the same millisecond is
  // unknown. A fetch begun at 1000 with a mark at 1005 is outdated too, although its response may
  // have arrived at 1010.
  return !at || *at >= fetched_at;
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  // Clamped to zero when the clock has stepped back; the unsigned difference would otherwise wrap
  // to a huge age.
  return now > then ? now - then : 0;
}

// ---- Object path.

std::optional<store::StoredObject> stored_object(store::BrokerStore& st, const std::string& key) {
  auto o = st.get_object(key);
  // A store error and a missing entry both come back as none, so a failing lookup is treated as a
  // cache miss.
  if (!o || !*o) return std::nullopt;
  return std::move(**o);
}

std::optional<Response> cached_object(BrokerService& svc, store::BrokerStore& st,
                                      const std::string& key, const BrokerRead& read) {
  if (read.fresh) return std::nullopt;
  auto o = stored_object(st, key);
  if (!o) return std::nullopt;
  if (invalidated(st, scopes::endpoint_invalidation_scope(read.endpoint), o->meta.fetched_at_ms))
    return std::nullopt;
  if (age(svc.now(), o->meta.fetched_at_ms) >= freshness_window_ms(read.endpoint))
    return std::nullopt;
  return Response{o->meta.status, o->meta.headers,
                  std::make_shared<const std::string>(std::move(o->body))};
}

// Serves one endpoint as one stored response: fresh copy, rate floor, shared fetch, conditional
// request. carried holds the requests an abandoned page walk has already spent; each return adds
// it, so a walk of 3 requests followed by one fetch here is reported as 4.
FetchResult object_path(BrokerService& svc, store::BrokerStore& st, const BrokerRead& read,
                        std::uint32_t carried) {
  auto with_carry = [&](FetchResult r) {
    r.upstream_requests += carried;
    return r;
  };
  const std::string key = cache_key(read, object_label(read));
  if (auto hit = cached_object(svc, st, key, read))
    return with_carry(response_result(std::move(*hit), Outcome::cache));
  if (auto s = svc.check_rate_floor(read)) {
    // Below the floor an old copy is better than none. It goes out whatever its age, with a stale
    // mark telling when it was fetched and how the budget stands.
    auto o = stored_object(st, key);
    if (!o) return with_carry(error_result(Deferred{}));
    FetchResult r = response_result(
        {o->meta.status, o->meta.headers, std::make_shared<const std::string>(std::move(o->body))},
        Outcome::deferred);
    r.stale = StaleMark{o->meta.fetched_at_ms, s->remaining, s->limit, s->reset};
    return with_carry(std::move(r));
  }
  auto [slot, leads] = svc.join_fetch(key);
  if (!leads) {
    auto a = svc.wait_fetch(*slot);
    if (auto* resp = std::get_if<Response>(&a))
      return with_carry(response_result(std::move(*resp), Outcome::cache));
    return with_carry(error_result(std::get<FetchError>(a)));
  }
  Leader leader{svc, key, slot};
  // Looked up again because another leader may have stored a copy and left between the first
  // lookup and join_fetch. Without this the same request would be sent twice.
  if (auto hit = cached_object(svc, st, key, read)) {
    svc.publish_fetch(*slot, *hit);
    return with_carry(response_result(std::move(*hit), Outcome::cache));
  }
  auto stored = stored_object(st, key);
  // Taken before the request, so a write invalidating the endpoint while the response is under way
  // has a mark no older than this stamp.
  const std::uint64_t t0 = svc.now();
  UpstreamRequest req{read.gh, read.endpoint, read.hostname, read.env, std::nullopt, std::nullopt};
  // One validator is sent, the ETag by preference; the modification date serves when the stored
  // response had no ETag.
  if (stored && stored->meta.etag)
    req.if_none_match = stored->meta.etag;
  else if (stored && stored->meta.last_modified)
    req.if_modified_since = stored->meta.last_modified;
  auto up = svc.upstream_call(read, req);
  FetchResult r;
  if (!up.ok()) {
    r = error_result(up.error(), 1);
  } else {
    const auto& u = up.get();
    const auto rate = rate_remaining_of(u.headers);
    // The stored copy is still current: its fetch time moves to t0, which starts a new freshness
    // window, and the caller gets the stored status, headers and body instead of the bare 304.
    if (u.status == 304 && stored) {
      store::ObjectMeta meta = stored->meta;
      meta.fetched_at_ms = t0;
      if (auto et = upstream::header_value(u.headers, "etag")) meta.etag = *et;
      (void)st.put_object(key, meta, nullptr);
      r = response_result({stored->meta.status, stored->meta.headers,
                           std::make_shared<const std::string>(std::move(stored->body))},
                          Outcome::not_modified);
    } else if (u.status >= 200 && u.status <= 299) {
      // Other 2xx statuses and oversized bodies are still answered in full, but not stored.
      if (u.status == 200 && u.body->size() <= kMaxObjectBody) {
        store::ObjectMeta meta{object_label(read),
                               u.status,
                               u.headers,
                               upstream::header_value(u.headers, "etag"),
                               upstream::header_value(u.headers, "last-modified"),
                               t0};
        (void)st.put_object(key, meta, u.body.get());
      }
      r = response_result(from_upstream(u), Outcome::full);
    } else {
      r = error_result(Passthrough{u.status});
    }
    r.upstream_requests = 1;
    r.rate_remaining = rate;
  }
  svc.publish_fetch(*slot, r.answer);
  return with_carry(std::move(r));
}

// ---- Collection path.

struct WalkContext {
  BrokerService& svc;
  const BrokerRead& read;
  // Counts attempts, including 304 answers and failed calls, because fetch_page increments it
  // before calling.
  std::uint32_t requests = 0;
  std::optional<std::uint64_t> rate_remaining;
};

// Lets 304 and 2xx through for walk_pages to tell apart; any other status becomes a Passthrough
// error and ends the walk.
upstream::Outcome<UpstreamResponse> fetch_page(WalkContext& ctx, const std::string& url,
                                               const std::optional<std::string>& etag) {
  ++ctx.requests;
  UpstreamRequest req{ctx.read.gh, url, ctx.read.hostname, ctx.read.env, etag, std::nullopt};
  auto r = ctx.svc.upstream_call(ctx.read, req);
  if (!r.ok()) return r;
  if (auto rem = rate_remaining_of(r.get().headers)) ctx.rate_remaining = rem;
  const auto s = r.get().status;
  if (s == 304 || (s >= 200 && s <= 299)) return r;
  return {FetchError(Passthrough{s})};
}

// changed is false only when the first attempt got 304 for each page, so the members equal the
// stored ones.
struct Walked {
  std::vector<store::StoredPage> pages;
  bool changed = false;
};
// With mark set, the listing has a shape that cannot be merged and the key is recorded as such for
// a while. Without it the pages merely kept shifting during the walk, and the next read may try
// again.
struct Unmergeable {
  bool mark = false;
};
using WalkResult = std::variant<Walked, Unmergeable, FetchError>;

// Fetches numbered pages until a short one, sending the stored ETag where prev has that page, then
// checks that nothing shifted between pages meanwhile. For three pages of which one changed, that
// is 3 fetches and 2 rechecks, 5 requests in all. If something did shift, a second attempt starts
// from the pages just fetched, so those still valid answer 304; a second failure gives up. prev
// must have been fetched at the same width, or its page numbers would not line up.
WalkResult walk_pages(const collection::Query& q, std::vector<store::StoredPage> prev,
                      std::uint64_t width, WalkContext& ctx) {
  const std::size_t max = collection::max_pages(q.kind);
  for (int attempt = 1;; ++attempt) {
    std::vector<store::StoredPage> pages;
    bool changed = false;
    for (std::size_t n = 1;; ++n) {
      std::optional<std::string> etag;
      if (n <= prev.size()) etag = prev[n - 1].etag;
      auto r = fetch_page(ctx, collection::page_url(q, n, width), etag);
      if (!r.ok()) return r.error();
      const auto& u = r.get();
      if (u.status == 304) {
        if (n > prev.size()) return FetchError(Passthrough{304});
        pages.push_back(prev[n - 1]);
      } else {
        auto pm = collection::page_members(q.kind, *u.body);
        if (!pm || !collection::members_in_order(q.kind, pm->members)) return Unmergeable{true};
        // A short page normally ends the listing. One that still links to a next page breaks that
        // rule, so its length cannot be used to find the end.
        if (pm->members.size() < width) {
          auto link = upstream::header_value(u.headers, "link");
          if (link && link->find("rel=\"next\"") != std::string::npos) return Unmergeable{true};
        }
        pages.push_back({upstream::header_value(u.headers, "etag"), std::move(pm->members),
                         pm->total_count, u.headers});
        changed = true;
      }
      // With a width of 100, pages of 100, 100 and 37 members stop the walk at the third.
      const bool full = pages.back().members.size() >= width;
      if (n < max && full) continue;
      // The last allowed page is full, so more members may follow. Only workflow runs are accepted
      // cut off at that limit.
      if (full && q.kind != collection::Kind::workflow_runs) return Unmergeable{true};
      break;
    }
    bool moved = !collection::members_in_order(q.kind, collection::all_members(pages));
    // An item added or removed during the walk pushes others across page borders, which could lose
    // or repeat one. Each page but the last is asked for again with its new ETag, and anything but
    // 304 means movement. When all pages came back 304 the recheck is skipped.
    if (!moved && changed) {
      for (std::size_t n = 1; n < pages.size() && !moved; ++n) {
        if (!pages[n - 1].etag) {
          moved = true;
          break;
        }
        auto r = fetch_page(ctx, collection::page_url(q, n, width), pages[n - 1].etag);
        if (!r.ok()) return r.error();
        if (r.get().status != 304) moved = true;
      }
    }
    // A second attempt counts as changed even if it saw only 304, since it was compared with the
    // first attempt's pages and not with the caller's.
    if (!moved) return Walked{std::move(pages), changed || attempt > 1};
    prev = std::move(pages);
    if (attempt >= 2) return Unmergeable{false};
  }
}

// Builds one response out of the stored pages. Headers and total count come from the first page,
// and the body is cut to the query's own per_page, so it can differ from the width the pages were
// fetched at.
Response collection_response(const collection::Query& q, const store::CollectionState& s) {
  Response r;
  r.status = 200;
  if (!s.pages.empty()) r.headers = s.pages.front().headers;
  r.body = std::make_shared<const std::string>(collection::synthesize_body(
      q.kind, collection::all_members(s.pages),
      s.pages.empty() ? std::nullopt : s.pages.front().total_count, q.per_page));
  return r;
}

std::optional<store::CollectionState> read_state(store::BrokerStore& st, const std::string& key) {
  auto s = st.get_collection(key);
  if (!s || !*s) return std::nullopt;
  return std::move(**s);
}

// A state fetched at width 50 cannot serve a query that needs 100, whereas the reverse works.
bool collection_is_fresh(BrokerService& svc, store::BrokerStore& st,
                         const store::CollectionState& s, const scopes::Tags& tags,
                         const collection::Query& q) {
  if (s.unmergeable_at_ms) return false;
  if (s.width < collection::needed_width(q)) return false;
  if (invalidated(st, tags, s.fetched_at_ms)) return false;
  return age(svc.now(), s.fetched_at_ms) < freshness_window_ms(q.path);
}

void mark_unmergeable(store::BrokerStore& st, const std::string& key, std::uint64_t t) {
  (void)st.put_collection(key, store::CollectionState{{}, 0, t, t});
}

// The text is a signal between callers: a leader publishes it when it falls back, and followers
// compare against it to fall back as well instead of reporting an error.
constexpr std::string_view kCannotMerge = "collection cannot be merged";

// A result, or none for the fallback to the object path (with the requests made so far).
std::optional<FetchResult> collection_path(BrokerService& svc, store::BrokerStore& st,
                                           const BrokerRead& read, const collection::Query& q,
                                           std::uint32_t& carried) {
  const std::uint64_t need = collection::needed_width(q);
  // The "#pages" suffix separates the merged pages from the object copy of the same endpoint.
  const std::string key = cache_key(
      read, read.hostname.value_or("") + "/" + collection::canonical_endpoint(q) + "#pages");
  const auto tags = scopes::endpoint_invalidation_scope(q.path);
  auto recently_marked = [&](const store::CollectionState& s) {
    return s.unmergeable_at_ms &&
           age(svc.now(), *s.unmergeable_at_ms) < collection::kUnmergeableWindowMs;
  };
  // A recent unmergeable mark skips the walk at once. After kUnmergeableWindowMs the mark no
  // longer counts and a new walk is tried.
  if (auto s = read_state(st, key)) {
    if (recently_marked(*s)) return std::nullopt;
    if (!read.fresh && !s->unmergeable_at_ms && collection_is_fresh(svc, st, *s, tags, q))
      return response_result(collection_response(q, *s), Outcome::cache);
  }
  if (auto rl = svc.check_rate_floor(read)) {
    auto s = read_state(st, key);
    if (s && !s->unmergeable_at_ms && s->width >= need) {
      FetchResult r = response_result(collection_response(q, *s), Outcome::deferred);
      r.stale = StaleMark{s->fetched_at_ms, rl->remaining, rl->limit, rl->reset};
      return r;
    }
    // No usable pages are stored; object_path then makes its own floor check and may still find an
    // older copy.
    return std::nullopt;
  }
  auto [slot, leads] = svc.join_fetch(key);
  if (!leads) {
    auto a = svc.wait_fetch(*slot);
    if (auto* e = std::get_if<FetchError>(&a)) {
      if (auto* f = std::get_if<Failed>(e); f && f->text == kCannotMerge) return std::nullopt;
      return error_result(*e);
    }
    // The follower builds its body from the stored state with its own query instead of taking the
    // leader's body, and first checks that the stored width covers its need.
    auto s = read_state(st, key);
    if (s && (!s->unmergeable_at_ms || !recently_marked(*s)) && s->width >= need)
      return response_result(collection_response(q, *s), Outcome::cache);
    return std::nullopt;
  }
  Leader leader{svc, key, slot};
  auto publish = [&](const std::optional<FetchResult>& r) {
    if (!r)
      svc.publish_fetch(*slot, FetchError(Failed{std::string(kCannotMerge)}));
    else
      svc.publish_fetch(*slot, r->answer);
  };
  auto s = read_state(st, key);
  const bool usable = s && !s->unmergeable_at_ms;
  if (usable && !read.fresh && collection_is_fresh(svc, st, *s, tags, q)) {
    auto r = response_result(collection_response(q, *s), Outcome::cache);
    publish(r);
    return r;
  }
  // Stored pages are reused at their stored width, even if this query needs less, because ETags
  // and page borders belong to that width. If they are too narrow, the walk starts from scratch at
  // the needed width with no ETags.
  const bool incremental = usable && s->width >= need;
  std::vector<store::StoredPage> prev;
  std::uint64_t width = need;
  if (incremental) {
    prev = s->pages;
    width = s->width;
  }
  const std::uint64_t t0 = svc.now();
  WalkContext ctx{svc, read};
  auto walked = walk_pages(q, prev, width, ctx);
  // Set before the outcome is examined, so that a fallback to object_path reports these requests
  // too.
  carried = ctx.requests;
  if (auto* e = std::get_if<FetchError>(&walked)) {
    auto r = error_result(*e, ctx.requests, ctx.rate_remaining);
    publish(r);
    return r;
  }
  if (auto* u = std::get_if<Unmergeable>(&walked)) {
    if (u->mark) mark_unmergeable(st, key, t0);
    publish(std::nullopt);
    return std::nullopt;
  }
  auto& w = std::get<Walked>(walked);
  store::CollectionState next{std::move(w.pages), width, t0, std::nullopt};
  const std::string json = store::write_collection_state(next);
  // A state that is too large or cannot be saved is treated like an unmergeable listing, which
  // keeps the next reads from repeating the whole walk for nothing.
  if (json.size() > collection::kMaxStoredCollection || !st.put_collection(key, next)) {
    mark_unmergeable(st, key, t0);
    publish(std::nullopt);
    return std::nullopt;
  }
  FetchResult r = response_result(collection_response(q, next), Outcome::full);
  r.rate_remaining = ctx.rate_remaining;
  r.upstream_requests = ctx.requests;
  if (incremental) {
    // The difference is taken against the pages held before the walk, so the counts describe what
    // this read brought in.
    auto [c, rm] = collection::diff_members(collection::all_members(prev),
                                            collection::all_members(next.pages));
    r.outcome = w.changed ? Outcome::incremental : Outcome::not_modified;
    r.changed = c;
    if (w.changed) r.removed = rm;
  }
  publish(r);
  return r;
}

}  // namespace

FetchResult fetch(BrokerService& svc, const BrokerRead& read) {
  auto st = svc.store_handle();
  if (!st) return error_result(st.error());
  std::uint32_t carried = 0;
  if (auto q = collection::parse_collection(read.endpoint)) {
    if (auto r = collection_path(svc, **st, read, *q, carried)) return std::move(*r);
    auto r = object_path(svc, **st, read, carried);
    return r;
  }
  return object_path(svc, **st, read, 0);
}

// Adds a ledger line for the read. Cache hits of watch reads are left out, and a failure to write
// the ledger does not affect the answer.
FetchResult fetch_and_record(BrokerService& svc, const BrokerRead& read) {
  FetchResult r = fetch(svc, read);
  auto st = svc.store_handle();
  if (!st || (read.from_watch && r.outcome == Outcome::cache)) return r;
  store::LedgerEntry e;
  e.ts_ms = svc.now();
  e.session_id = read.session_id;
  e.key = object_label(read);
  e.outcome = std::string(outcome_text(r.outcome));
  e.upstream_requests = r.upstream_requests;
  e.rate_remaining = r.rate_remaining;
  e.changed = r.changed;
  e.removed = r.removed;
  (void)(*st)->append_ledger(e);
  return r;
}

// ---- Routes ---------------------------------------------------------------------------------

RouteReply handle_read(BrokerService& svc, std::string_view body,
                       const std::optional<fs::path>& daemon_exe,
                       const std::optional<std::string>& user_profile) {
  // Refusals before any fetch answer 400. After it, a response gives 200, an upstream status that
  // is not relayed or a deferred read with nothing stored gives 409, and a failed call gives 502.
  auto req = wire::read_read_request(body);
  if (!req) return {400, error_body("invalid request: " + req.error().message())};
  if (auto no = classify::classify_read(req->gh, req->env, req->hostname, {req->endpoint},
                                        daemon_exe, user_profile))
    return {400, error_body(*no)};
  if (auto no = svc.check_pinned(req->gh)) return {400, error_body(*no)};
  BrokerRead read{req->hostname, req->session_id, req->gh,          req->endpoint,
                  req->env,      req->fresh,      req->interactive, false};
  FetchResult r = fetch_and_record(svc, read);
  if (auto* resp = std::get_if<Response>(&r.answer)) {
    wire::ReadReply reply;
    reply.status = resp->status;
    reply.headers = resp->headers;
    reply.body_b64 = common::base64::encode(*resp->body);
    if (r.stale)
      reply.stale = wire::StaleNote{age(svc.now(), r.stale->fetched_at_ms), r.stale->remaining,
                                    r.stale->limit, r.stale->reset_s};
    return {200, wire::write_read_reply(reply)};
  }
  const auto& e = std::get<FetchError>(r.answer);
  if (auto* p = std::get_if<Passthrough>(&e))
    return {409, error_body("upstream status " + std::to_string(p->status))};
  if (std::holds_alternative<Deferred>(e))
    return {409, error_body("deferred below the rate-limit floor; nothing stored")};
  return {502, error_body(std::get<Failed>(e).text)};
}

RouteReply ledger_route(BrokerService& svc) {
  auto st = svc.store_handle();
  if (!st) return {500, error_body(upstream::fetch_error_text(st.error()))};
  auto list = (*st)->recent_ledger(1000);
  if (!list) return {500, error_body(list.error().message())};
  return {200, store::write_ledger(*list)};
}

namespace {
// Accepts 1 to 16 tags of 1 to 200 characters each, letters, digits and a few marks. "o/r#num:7"
// passes; a tag containing a space fails the whole list.
bool scoped_tags(const std::optional<std::vector<std::string>>& tags) {
  if (!tags || tags->empty() || tags->size() > 16) return false;
  for (const auto& t : *tags) {
    if (t.empty() || t.size() > 200) return false;
    for (char c : t)
      if (!common::ascii::is_alnum(c) &&
          std::string_view("#*-./:_").find(c) == std::string_view::npos)
        return false;
  }
  return true;
}
}  // namespace

// A body that cannot be read, or tags that fail scoped_tags, widen the request to everything
// instead of rejecting it: too much invalidation costs extra fetches, too little would leave
// outdated copies in use.
RouteReply invalidate_route(BrokerService& svc, std::string_view body) {
  auto req = wire::read_invalidate_request(body);
  auto st = svc.store_handle();
  if (!st) return {500, error_body(upstream::fetch_error_text(st.error()))};
  const std::uint64_t now_ms = svc.now();
  common::Result<void> done;
  if (req && scoped_tags(req->tags))
    done = (*st)->invalidate_scopes(*req->tags, now_ms);
  else
    done = (*st)->invalidate_all(now_ms);
  if (!done) return {500, error_body(done.error().message())};
  // Done after the marks are stored, so later readers do not join a fetch that began before the
  // write. Cleared first, a fetch starting between the two steps could still be joined.
  svc.clear_in_flight();
  return {200, "{}"};
}

}  // namespace dorv::gh_broker::service
