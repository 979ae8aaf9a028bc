/*
 * Tracks how well each conversation's large requests hit the prompt cache, and keeps running
 * totals for a status line. A finished turn enters through `record_turn_usage`, which updates the
 * conversation's record, publishes the new totals with the resulting state, and logs and prints
 * when that state changed. The records sit in a bounded least-recently-used set under one mutex;
 * the totals and publishers sit in a sink with its own. Publishers are copied under the sink's
 * lock and called after it is released, so a callback may use the sink itself.
 */
#include "gateway/codex_bridge/fuse.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "runner/hold_lines/hold_lines.hpp"

namespace dorv::codex_bridge {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, because the sum itself would wrap; `kMax - a` cannot underflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > kMax / a) ? kMax : a * b;
}

}  // namespace

std::string_view cache_health_name(CacheHealth state) {
  switch (state) {
    case CacheHealth::cold:
      return "cold";
    case CacheHealth::healthy:
      return "healthy";
    case CacheHealth::degraded:
      return "degraded";
    case CacheHealth::fuse_tripped:
      return "fuse_tripped";
  }
  return "cold";
}

// The caller holds `mu_`. Each key in `order_` has one position, and each record belongs to a key
// in `order_`, so the two maps and the list must change together.
void FuseState::touch_locked(const std::string& conversation) {
  if (auto at = positions_.find(conversation); at != positions_.end()) {
    // Splicing moves the node without invalidating the iterator stored in `positions_`.
    order_.splice(order_.begin(), order_, at->second);
    return;
  }
  order_.push_front(conversation);
  positions_.emplace(conversation, order_.begin());
  // `max_` is at least 1 and the new key is at the front, so it cannot evict itself. The list node
  // goes last because both erases read the key from it.
  while (order_.size() > max_) {
    entries_.erase(order_.back());
    positions_.erase(order_.back());
    order_.pop_back();
  }
}

void FuseState::touch(const std::string& conversation) {
  std::lock_guard lock(mu_);
  touch_locked(conversation);
}

FuseState::Update FuseState::record(const std::string& conversation, const TurnUsage& usage) {
  std::lock_guard lock(mu_);
  Update out;
  auto it = entries_.find(conversation);
  if (it != entries_.end()) {
    out.before = it->second.state;
    out.entry = it->second;
  }
  out.after = out.before;
  // Leaves with `after` equal to `before` and without touching the key, so the caller sees no
  // change of state.
  if (usage.cached_input_tokens > usage.input_tokens) return out;
  touch_locked(conversation);
  FuseEntry& e = entries_[conversation];
  e.request_count = sat_add(e.request_count, 1);
  e.input_total = sat_add(e.input_total, usage.input_tokens);
  e.cached_total = sat_add(e.cached_total, usage.cached_input_tokens);
  e.output_total = sat_add(e.output_total, usage.output_tokens);
  // Smaller requests add to the totals but leave state and misses alone, so one between two misses
  // does not break the run.
  if (usage.input_tokens >= kLargeRequestTokens) {
    // The first large request is not judged: even with no cached tokens it counts as cold, not as
    // a miss.
    if (e.first_large) {
      e.first_large = false;
      e.state = CacheHealth::cold;
      e.misses = 0;
    } else if (sat_mul(100, usage.cached_input_tokens) >= sat_mul(10, usage.input_tokens)) {
      e.state = CacheHealth::healthy;
      e.misses = 0;
    } else {
      // Held at 255, since wrapping to 0 would turn a tripped fuse back to degraded. Misses one
      // and two give degraded, the third trips.
      if (e.misses < 255) ++e.misses;
      e.state = e.misses >= 3 ? CacheHealth::fuse_tripped : CacheHealth::degraded;
    }
  }
  out.after = e.state;
  out.entry = e;
  return out;
}

// Does not touch the key, so asking leaves the eviction order as it was; an unknown conversation
// is not tripped.
bool FuseState::tripped(const std::string& conversation) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conversation);
  return it != entries_.end() && it->second.state == CacheHealth::fuse_tripped;
}

void FuseState::reset(const std::string& conversation) {
  std::lock_guard lock(mu_);
  touch_locked(conversation);
  // A fresh record has `first_large` set again, so the next large request goes unjudged.
  entries_[conversation] = FuseEntry{};
}

void FuseState::remove_prefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->starts_with(prefix)) {
      entries_.erase(*it);
      positions_.erase(*it);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<FuseEntry> FuseState::entry(const std::string& conversation) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conversation);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Counts records; keys that were touched but have none are left out.
std::size_t FuseState::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string_view conversation_scope(std::string_view conversation) {
  // Tested first, so a "bridge-" id that also contains "-agent-" is still "fallback".
  if (conversation.starts_with("bridge-")) return "fallback";
  if (conversation.find("-agent-") != std::string_view::npos) return "agent";
  return "main";
}

// A body without a text effort is ignored. The publisher gets a view into `body`, valid only
// during the call.
void push_effort_event(StatusSink& sink, const nlohmann::ordered_json& body, bool agent) {
  if (!body.is_object()) return;
  const auto config = body.find("output_config");
  if (config == body.end() || !config->is_object()) return;
  const auto effort = config->find("effort");
  if (effort == config->end() || !effort->is_string()) return;
  std::function<void(std::string_view, bool)> publisher;
  {
    std::lock_guard lock(sink.mu);
    publisher = sink.effort_publisher;
  }
  if (publisher) publisher(effort->get_ref<const std::string&>(), agent);
}

void clear_usage_totals(StatusSink& sink) {
  std::function<void(const StatusUsage&)> publisher;
  StatusUsage status;
  {
    std::lock_guard lock(sink.mu);
    auto& t = sink.totals;
    // Saved before the totals are zeroed, because the assignment below would also reset the
    // generation.
    const auto generation = sat_add(t.generation, 1);
    t = StatusTotals{};
    t.generation = generation;
    if (!sink.publisher) return;
    publisher = sink.publisher;
    status.generation = generation;
  }
  publisher(status);
}

void publish_usage(StatusSink& sink, std::string_view provider, std::string_view model,
                   std::string_view cache_health, const TurnUsage& usage) {
  std::function<void(const StatusUsage&)> publisher;
  StatusUsage status;
  {
    std::lock_guard lock(sink.mu);
    auto& t = sink.totals;
    t.request_count = sat_add(t.request_count, 1);
    t.input_tokens = sat_add(t.input_tokens, usage.input_tokens);
    t.cached_input_tokens = sat_add(t.cached_input_tokens, usage.cached_input_tokens);
    t.output_tokens = sat_add(t.output_tokens, usage.output_tokens);
    // The totals are already updated here, so a publisher attached later still gets the earlier
    // turns in its first figures.
    if (!sink.publisher) return;
    publisher = sink.publisher;
    status = StatusUsage{
        std::string(provider),
        std::string(model),
        std::string(cache_health),
        t.request_count,
        t.cached_input_tokens,
        t.input_tokens > t.cached_input_tokens ? t.input_tokens - t.cached_input_tokens : 0,
        t.output_tokens,
        t.generation};
  }
  publisher(status);
}

void record_turn_usage(FuseState& fuse, StatusSink& sink, const std::string& conversation,
                       std::string_view model, const std::optional<TurnUsage>& usage,
                       const std::function<void(nlohmann::ordered_json)>& log_event) {
  if (!usage) return;
  const auto update = fuse.record(conversation, *usage);
  publish_usage(sink, "codex", model, cache_health_name(update.after), *usage);
  // Only changes go further: from healthy, the first miss is reported, the second is silent, the
  // third is reported again.
  if (update.after == update.before) return;
  if (log_event) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["ts_ms"] = common::unix_ms_now();
    e["event"] = "cache_health";
    e["conversation_scope"] = conversation_scope(conversation);
    e["state"] = cache_health_name(update.after);
    e["input_tokens"] = usage->input_tokens;
    e["cached_input_tokens"] = usage->cached_input_tokens;
    e["uncached_input_tokens"] = usage->input_tokens > usage->cached_input_tokens
                                     ? usage->input_tokens - usage->cached_input_tokens
                                     : 0;
    e["output_tokens"] = usage->output_tokens;
    e["request_count"] = update.entry.request_count;
    e["total_input_tokens"] = update.entry.input_total;
    e["total_cached_input_tokens"] = update.entry.cached_total;
    e["total_output_tokens"] = update.entry.output_total;
    log_event(std::move(e));
  }
  if (update.after == CacheHealth::degraded) {
    hold_lines::eprint_or_hold_line(
        "\a[dorv] codex bridge: repeated large requests have little cache credit; the next "
        "misses may be stopped before more plan usage is consumed");
  } else if (update.after == CacheHealth::fuse_tripped) {
    hold_lines::eprint_or_hold_line(
        "\a[dorv] codex bridge: cache-health fuse armed; the next Codex request will be stopped "
        "before another large uncached replay");
  }
}

std::string fuse_refusal_body() {
  return R"({"type":"error","error":{"type":"invalid_request_error","message":"dorv cache-health fuse: this conversation sent repeated large uncached requests and was stopped before another one. This is not retryable and is not a provider rate limit. The likely cause is a wrong or oversized diff range (for example a stale @{upstream} after a rebase): check the range, then run /clear or restart to resume, or switch to --harness codex"}})";
}

}  // namespace dorv::codex_bridge
