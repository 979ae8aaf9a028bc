#pragma once
// Short messages between agents on the board: a bounded queue with rising cursors, and for each
// reader the direct messages already handed to it once. In memory only.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/board/records.hpp"

namespace dorv::daemon::board {

using dorv::board::BoardMessage;

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kPageSize = 128;
inline constexpr std::size_t kClaimReaders = 2048;
inline constexpr std::uint64_t kLongestWaitMs = 60'000;

struct MessageStore {
  std::mutex mu;
  std::condition_variable cv;  // signalled to all after every accepted post
  std::deque<BoardMessage> queue;
  std::uint64_t last_cursor = 0;
  std::map<std::string, std::set<std::uint64_t>> claimed;
  bool closing = false;  // the daemon is going: waiters answer with what they have
};

struct MessageReadOptions {
  std::optional<std::vector<std::string>> allow_from;
  bool direct_only = false;
  bool claim = false;
  bool dedup_direct = false;
  bool peek = false;
};

struct MessagePage {
  std::vector<BoardMessage> messages;
  std::uint64_t next_cursor = 0;
};

// Under the store's lock; the caller signals the condition variable after a success.
common::Result<BoardMessage> post_message(MessageStore& s, std::string_view from,
                                          std::string_view to, std::string_view body,
                                          std::uint64_t now);
// Takes the lock, posts as "dorv" (never to "all") and wakes the waiters; a refusal is dropped.
void post_daemon_message(MessageStore& s, std::string_view to, std::string_view body);
// Under the store's lock; may change the reader's claimed set.
MessagePage read_messages(MessageStore& s, std::string_view reader, std::uint64_t after,
                          std::uint64_t limit, const MessageReadOptions& o);
// Waits on the store's condition variable until the reader has a message or the wait has passed,
// and returns the last page read. Takes the lock itself.
MessagePage wait_for_page(MessageStore& s, std::string_view reader, std::uint64_t after,
                          std::uint64_t limit, const MessageReadOptions& o, std::uint64_t wait_ms);

// {"messages":[...],"next_cursor":N[,"claimed":true]}
std::string messages_reply_json(const MessagePage& page, bool claimed);

}  // namespace dorv::daemon::board
