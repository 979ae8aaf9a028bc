/*
 * Keeps a bounded queue of numbered messages and serves pages of it by cursor. A post is checked,
 * numbered and appended, and a full queue gives up its oldest message to make room. A read filters
 * the queue for one reader and, when it claims or deduplicates without peeking, records the direct
 * messages it hands over so that later reads of that kind skip them. The waiting read repeats the
 * plain read whenever the condition variable is signalled, until a message, shutdown or the
 * deadline ends it.
 */
#include "daemon/board/messages.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/clock.hpp"
#include "common/utf8.hpp"

namespace dorv::daemon::board {

namespace {

// Measures characters, not bytes: the text is too long when its first `chars` characters leave
// some bytes over.
bool longer_than(std::string_view s, std::size_t chars) {
  return common::utf8::first_chars(s, chars).size() < s.size();
}

// Cursors of messages no longer queued are forgotten; empty sets leave the map.
void forget_dropped(MessageStore& s) {
  // An empty queue gives the largest value as the bound, so the sets are emptied. With a front
  // cursor of 10, a set {3, 9, 12} keeps only 12.
  const std::uint64_t oldest =
      s.queue.empty() ? std::numeric_limits<std::uint64_t>::max() : s.queue.front().cursor;
  for (auto it = s.claimed.begin(); it != s.claimed.end();) {
    auto& set = it->second;
    set.erase(set.begin(), set.lower_bound(oldest));
    it = set.empty() ? s.claimed.erase(it) : std::next(it);
  }
}

}  // namespace

common::Result<BoardMessage> post_message(MessageStore& s, std::string_view from,
                                          std::string_view to, std::string_view body,
                                          std::uint64_t now) {
  const auto t = common::utf8::trim_white_space(to);
  if (t.empty() || longer_than(t, 256))
    return common::fail(R"(`to` must be a non-empty session id or "all")");
  if (longer_than(from, 256)) return common::fail("`from` is too long");
  if (common::utf8::trim_white_space(body).empty() || longer_than(body, 16384))
    return common::fail("`body` must be non-empty and at most 16384 characters");
  BoardMessage m;
  // The number is taken only after the checks have passed, so a refusal leaves no gap;
  // read_messages relies on that to compute positions. The first message gets 1, so `after` = 0
  // reads from the start.
  m.cursor = ++s.last_cursor;
  m.at_ms = now;
  m.from = std::string(common::utf8::trim_white_space(from));
  m.to = std::string(t);
  m.body = std::string(body);
  bool dropped = false;
  if (s.queue.size() >= kQueueCapacity) {
    s.queue.pop_front();
    dropped = true;
  }
  s.queue.push_back(m);
  if (dropped) forget_dropped(s);
  return m;
}

void post_daemon_message(MessageStore& s, std::string_view to, std::string_view body) {
  if (common::utf8::trim_white_space(to) == "all") return;
  bool ok = false;
  {
    std::lock_guard lock(s.mu);
    ok = post_message(s, "dorv", to, body, common::unix_ms_now()).has_value();
  }
  if (ok) s.cv.notify_all();
}

MessagePage read_messages(MessageStore& s, std::string_view reader, std::uint64_t after,
                          std::uint64_t limit, const MessageReadOptions& o) {
  const std::size_t page_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kPageSize));
  const bool direct = o.direct_only || o.claim;
  MessagePage page;
  // A direct read without a single named reader matches nothing. The cursor still moves to the
  // end, and nothing is claimed.
  if (direct && (reader.empty() || reader == "all")) {
    page.next_cursor = std::max(after, s.last_cursor);
    return page;
  }
  // Points into the claimed map, so it must not be used after the recording step below, which can
  // erase sets. A peeking read still hides messages handed over earlier.
  const std::set<std::uint64_t>* seen = nullptr;
  if (!reader.empty() && !s.claimed.empty() && (o.claim || o.dedup_direct)) {
    const auto it = s.claimed.find(std::string(reader));
    if (it != s.claimed.end()) seen = &it->second;
  }
  // Cursors in the queue are consecutive: the walk starts at the first one above `after`.
  auto from = s.queue.begin();
  // With a front cursor of 5 and `after` 7 the offset is 3, which lands on cursor 8. The minimum
  // keeps an `after` beyond the newest message from stepping past the end.
  if (!s.queue.empty() && after >= s.queue.front().cursor)
    from += static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(after - s.queue.front().cursor + 1, s.queue.size()));
  for (auto it = from; it != s.queue.end(); ++it) {
    const auto& m = *it;
    if (page.messages.size() >= page_size) break;
    if (m.cursor <= after) continue;
    if (direct) {
      if (m.to != reader) continue;
    } else if (!reader.empty() && m.to != reader && m.to != "all") {
      continue;
    }
    if (o.claim && (m.from.empty() || m.from == reader)) continue;
    if (o.allow_from &&
        std::find(o.allow_from->begin(), o.allow_from->end(), m.from) == o.allow_from->end())
      continue;
    if (seen && m.to == reader && reader != "all" && seen->contains(m.cursor)) continue;
    page.messages.push_back(m);
  }
  // A full page resumes behind its last message, because later ones were not looked at. Otherwise
  // the whole queue was searched, so the cursor passes the filtered messages too.
  page.next_cursor = page.messages.size() >= page_size ? page.messages.back().cursor
                                                       : std::max(after, s.last_cursor);
  if (!reader.empty() && !o.peek && (o.claim || o.dedup_direct)) {
    std::vector<std::uint64_t> mine;
    for (const auto& m : page.messages)
      if (m.to == reader && m.to != "all") mine.push_back(m.cursor);
    if (!mine.empty()) {
      const std::string key(reader);
      if (!s.claimed.contains(key) && s.claimed.size() >= kClaimReaders) {
        forget_dropped(s);
        if (s.claimed.size() >= kClaimReaders) {
          // The map is full of sets that still matter, so the reader whose newest claim is the
          // oldest is forgotten and may be handed those messages again. Dereferencing rbegin needs
          // non-empty sets, which forget_dropped has just ensured.
          auto victim = std::min_element(
              s.claimed.begin(), s.claimed.end(),
              [](const auto& a, const auto& b) { return *a.second.rbegin() < *b.second.rbegin(); });
          s.claimed.erase(victim);
        }
      }
      s.claimed[key].insert(mine.begin(), mine.end());
    }
  }
  return page;
}

MessagePage wait_for_page(MessageStore& s, std::string_view reader, std::uint64_t after,
                          std::uint64_t limit, const MessageReadOptions& o, std::uint64_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock lock(s.mu);
  while (true) {
    auto page = read_messages(s, reader, after, limit, o);
    if (!page.messages.empty() || s.closing || std::chrono::steady_clock::now() >= deadline)
      return page;
    // The lock is held from the read until the wait releases it, so a post made under the lock
    // cannot slip in between unnoticed. A wake-up for another reader's message only repeats the
    // read.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout)
      return read_messages(s, reader, after, limit, o);
  }
}

std::string messages_reply_json(const MessagePage& page, bool claimed) {
  strict_json::Writer w;
  w.begin_object();
  w.field("messages", page.messages);
  w.field("next_cursor", page.next_cursor);
  if (claimed) w.field("claimed", true);
  w.end_object();
  return w.take();
}

}  // namespace dorv::daemon::board
