#pragma once
// The cache-health fuse: per bridge conversation, how much of each large request (50,000 input
// tokens or more) the upstream drew from its prompt cache. Three large misses in a row trip the
// fuse and the conversation's next turn is refused. Only the 256 most recently touched
// conversation keys keep a record: touching a 257th drops the oldest key's record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace dorv::codex_bridge {

enum class CacheHealth : std::uint8_t { cold = 0, healthy = 1, degraded = 2, fuse_tripped = 3 };
std::string_view cache_health_name(CacheHealth state);

struct TurnUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct FuseEntry {
  std::uint64_t request_count = 0;
  std::uint64_t input_total = 0;
  std::uint64_t cached_total = 0;
  std::uint64_t output_total = 0;
  std::uint8_t misses = 0;
  CacheHealth state = CacheHealth::cold;
  bool first_large = true;
};

inline constexpr std::uint64_t kLargeRequestTokens = 50'000;
inline constexpr std::size_t kMaxFuseConversations = 256;

class FuseState {
 public:
  explicit FuseState(std::size_t max_conversations = kMaxFuseConversations)
      : max_(max_conversations == 0 ? 1 : max_conversations) {}

  struct Update {
    CacheHealth before = CacheHealth::cold;
    CacheHealth after = CacheHealth::cold;
    FuseEntry entry;  // after the update; all zero when the conversation has no entry
  };
  // Adds one turn's usage; a usage whose cached input exceeds its input changes nothing.
  Update record(const std::string& conversation, const TurnUsage& usage);
  // Whether the conversation's next turn must be refused.
  bool tripped(const std::string& conversation) const;
  // Marks the conversation as the most recently used.
  void touch(const std::string& conversation);
  // Touches the conversation and gives it a fresh record (its route changed).
  void reset(const std::string& conversation);
  // Forgets every conversation whose id begins with `prefix`.
  void remove_prefix(std::string_view prefix);
  std::optional<FuseEntry> entry(const std::string& conversation) const;
  std::size_t size() const;

 private:
  void touch_locked(const std::string& conversation);

  mutable std::mutex mu_;
  std::size_t max_;
  // The touched keys, most recently used first, each once; a key may be touched without a record.
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> positions_;
  std::unordered_map<std::string, FuseEntry> entries_;
};

// "fallback" for an id the gateway made without a session id, "agent" for a sub-agent's, else
// "main".
std::string_view conversation_scope(std::string_view conversation);

// The gateway's running totals for the launch's status line.
struct StatusTotals {
  std::uint64_t request_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t generation = 0;
};
struct StatusUsage {
  std::string provider;
  std::string model;
  std::string cache_health;
  std::uint64_t request_count = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t uncached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t generation = 0;
};
struct StatusSink {
  std::mutex mu;
  StatusTotals totals;
  std::function<void(const StatusUsage&)> publisher;  // empty until a launch attaches one
  // The launch's effort events: the level text and whether a sub-agent asked.
  std::function<void(std::string_view level, bool agent)> effort_publisher;
};

// Tells the attached effort publisher about a request body's "/output_config/effort" text; the
// sink is locked only while the publisher is taken.
void push_effort_event(StatusSink& sink, const nlohmann::ordered_json& body, bool agent);

// Zeroes the gateway totals under a newer generation (a cleared session) and publishes them.
void clear_usage_totals(StatusSink& sink);

// Adds one answer's usage to the gateway totals (saturating) and publishes them.
void publish_usage(StatusSink& sink, std::string_view provider, std::string_view model,
                   std::string_view cache_health, const TurnUsage& usage);

// After a successful Codex turn: the fuse, the gateway totals and the status line, the
// "cache_health" event when the conversation's state changed (handed to `log_event`), and the
// two notices on standard error.
void record_turn_usage(FuseState& fuse, StatusSink& sink, const std::string& conversation,
                       std::string_view model, const std::optional<TurnUsage>& usage,
                       const std::function<void(nlohmann::ordered_json)>& log_event);

// The 400 answered instead of a turn once the conversation's fuse has tripped.
std::string fuse_refusal_body();

}  // namespace dorv::codex_bridge
