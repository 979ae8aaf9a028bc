/*
 * Answers the board's HTTP routes for agent cards, repositories and messages. The dispatcher picks
 * a handler by path and method, and the handler parses its input, works on the shared card board
 * or message store under that store's lock, and replies once the lock is released. A message read
 * that finds nothing may move with its request to a waiter thread, so the calling thread is not
 * held up. Finished waiters are swept when the next one starts, and the destructor wakes and joins
 * the rest.
 */
#include "daemon/board/service.hpp"

#include <charconv>

#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "daemon/board/query.hpp"
#include "daemon/http_response/reply.hpp"
#include "strict_json/reader.hpp"

namespace dorv::daemon::board {

namespace hr = http_response;

namespace {

constexpr std::string_view kAgentsMethods = "use GET, POST, or DELETE /v1/board/agents/<id>/lease";
constexpr std::string_view kUpdateShape =
    "expected {id, parent?, cwd?, worktree?, kind?, repo?, branch?, working_on?, lease_ttl_ms?, "
    "active?, release?}";
constexpr std::string_view kPostShape = "expected {to, body, from?}";

void bad_request(http::Request req, std::string_view message) {
  hr::respond_error_json(std::move(req), 400, "invalid_request", message);
}
void not_allowed(http::Request req, std::string_view message) {
  hr::respond_error_json(std::move(req), 405, "method_not_allowed", message);
}

std::string card_json(const AgentCardView& v) {
  strict_json::Writer w;
  dorv::board::write_json(w, v);
  return w.take();
}

// A text parameter: decoded with "+" as a space; empty counts as absent.
std::optional<std::string> text_param(std::string_view url, std::string_view name) {
  auto raw = query_param(url, name);
  if (!raw) return std::nullopt;
  auto s = percent_decode(*raw, true);
  if (s.empty()) return std::nullopt;
  return s;
}

// The whole body up to the board's cap; none after a 413 (or a failed read, which answers as
// the route's bad-shape reply).
std::optional<std::string> read_capped_body(http::Request& req, std::string_view shape_error) {
  // This early test applies only when the whole header parses as a number. Other values fall
  // through to the capped read, which enforces the limit by the bytes received.
  if (auto len = req.header("Content-Length")) {
    std::uint64_t n = 0;
    const auto* end = len->data() + len->size();
    // A body far past the cap is refused unread; a nearer one is read to the cap first, so the
    // server can skip the rest and the client reads the refusal instead of a reset connection.
    if (std::from_chars(len->data(), end, n).ptr == end && n > 2 * kBoardBodyLimit) {
      hr::respond_error_json(std::move(req), 413, "payload_too_large",
                             "request body is larger than 1048576 bytes");
      return std::nullopt;
    }
  }
  // One byte beyond the cap is requested so that a body of exactly the cap, which is accepted, can
  // be told from a longer one.
  auto body = hr::read_body(req, kBoardBodyLimit + 1);
  if (!body) {
    bad_request(std::move(req), shape_error);
    return std::nullopt;
  }
  if (body->size() > kBoardBodyLimit) {
    hr::respond_error_json(std::move(req), 413, "payload_too_large",
                           "request body is larger than 1048576 bytes");
    return std::nullopt;
  }
  return std::move(*body);
}

// The repository listing passes false for `with_parent`, so a "parent" parameter in its URL has no
// effect there.
AgentFilter listing_filter(std::string_view url, std::optional<AgentStateFilter> state,
                           bool with_parent) {
  AgentFilter f;
  f.state = state;
  if (with_parent) f.parent = text_param(url, "parent");
  f.repo = text_param(url, "repo");
  f.cwd = text_param(url, "cwd");
  f.worktree = text_param(url, "worktree");
  return f;
}

void list_agents_route(BoardService& b, http::Request req, const http::RequestLine& line) {
  auto state = parse_state_filter(line.url);
  if (!state) return bad_request(std::move(req), state.error().message());
  const auto f = listing_filter(line.url, *state, true);
  // The response is filled under the lock but serialized and sent after it, so a slow client does
  // not hold up other users of the board.
  dorv::board::AgentsResponse resp;
  {
    std::lock_guard lock(b.agents.mu);
    auto list = list_agents(b.agents, f, common::unix_ms_now());
    resp.agents = std::move(list.agents);
    resp.active_count = list.active_count;
    resp.idle_count = list.idle_count;
  }
  strict_json::Writer w;
  dorv::board::write_json(w, resp);
  hr::respond_json(std::move(req), 200, w.str());
}

void list_repos_route(BoardService& b, http::Request req, const http::RequestLine& line) {
  auto state = parse_state_filter(line.url);
  if (!state) return bad_request(std::move(req), state.error().message());
  const auto f = listing_filter(line.url, *state, false);
  dorv::board::ReposResponse resp;
  {
    std::lock_guard lock(b.agents.mu);
    resp.repos = list_repos(b.agents, f, common::unix_ms_now());
  }
  strict_json::Writer w;
  dorv::board::write_json(w, resp);
  hr::respond_json(std::move(req), 200, w.str());
}

void show_card_route(BoardService& b, http::Request req, const std::string& id) {
  std::optional<AgentCardView> view;
  {
    std::lock_guard lock(b.agents.mu);
    const auto now = common::unix_ms_now();
    // Pruning comes before the lookup, so a card it removes is answered with 404 and no iterator
    // is held across the erase. The same clock reading serves the pruning and the view, so both
    // judge the card at one moment.
    prune_idle_cards(b.agents, now);
    if (auto it = b.agents.cards.find(id); it != b.agents.cards.end())
      view = card_view(it->second, now);
  }
  if (!view) return hr::respond_error_json(std::move(req), 404, "not_found", "no such agent");
  hr::respond_json(std::move(req), 200, card_json(*view));
}

void upsert_route(BoardService& b, http::Request req) {
  auto body = read_capped_body(req, kUpdateShape);
  if (!body) return;
  auto update = strict_json::parse<dorv::board::AgentUpdate>(*body);
  if (!update) return bad_request(std::move(req), kUpdateShape);
  // Called without the board lock because upsert_agent takes it itself; locking here as well would
  // lock a non-recursive mutex twice.
  auto out = upsert_agent(b.agents, *update);
  if (!out) return bad_request(std::move(req), out.error().message());
  strict_json::Writer w;
  dorv::board::write_card_with_conflicts(w, out->card, out->conflicts);
  hr::respond_json(std::move(req), 200, w.str());
}

void release_route(BoardService& b, http::Request req, const std::string& id) {
  auto view = release_agent_lease(b.agents, id);
  if (!view) return hr::respond_error_json(std::move(req), 404, "not_found", "no such agent");
  hr::respond_json(std::move(req), 200, card_json(*view));
}

void read_messages_route(BoardService& b, http::Request req, const http::RequestLine& line) {
  const std::string_view url = line.url;
  const auto raw_to = query_param(url, "to");
  // A missing "to" becomes the empty reader, for whom an ordinary read returns messages to every
  // recipient, while a direct or claiming read returns none.
  const std::string to = raw_to ? percent_decode(*raw_to, true) : std::string();
  // A malformed number counts as a missing one and takes the fallback: "limit=abc" gives the
  // default page size instead of an error.
  const auto number = [&](std::string_view name, std::uint64_t fallback) {
    const auto raw = query_param(url, name);
    return raw ? parse_query_u64(*raw).value_or(fallback) : fallback;
  };
  const std::uint64_t after = number("after", 0);
  const std::uint64_t limit = number("limit", kPageSize);
  const std::uint64_t wait_ms = std::min(number("wait_ms", 0), kLongestWaitMs);
  MessageReadOptions o;
  o.direct_only = query_flag(url, "direct_only");
  o.claim = query_flag(url, "claim");
  o.dedup_direct = query_flag(url, "dedup_direct");
  o.peek = query_flag(url, "peek");
  // Splits the decoded list at commas and drops blank names, so "a, b,,c" gives a, b and c. If no
  // name is left the filter stays unset, because an empty list would reject every sender.
  if (auto allow = text_param(url, "allow_from")) {
    std::vector<std::string> names;
    std::string_view rest = *allow;
    while (true) {
      const auto comma = rest.find(',');
      const auto name = common::utf8::trim_white_space(rest.substr(0, comma));
      if (!name.empty()) names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (!names.empty()) o.allow_from = std::move(names);
  }
  // A peek records nothing as handed over, so its reply must not say "claimed" even when the claim
  // flag was given.
  const bool claimed = o.claim && !o.peek;
  MessagePage page;
  {
    std::lock_guard lock(b.messages.mu);
    page = read_messages(b.messages, to, after, limit, o);
  }
  // The empty first page has claimed nothing, so the waiter can repeat the read from the same
  // `after` and also catches a message posted in between. When no waiter can be started the
  // request has not been moved, and the empty page is sent at once.
  if (wait_ms > 0 && page.messages.empty() && b.start_waiter(req, to, after, limit, o, wait_ms))
    return;
  hr::respond_json(std::move(req), 200, messages_reply_json(page, claimed));
}

// The sender is compared in trimmed form because post_message stores it trimmed: " dorv " would
// otherwise pass the check and end up in the queue as "dorv".
void post_message_route(BoardService& b, http::Request req) {
  auto body = read_capped_body(req, kPostShape);
  if (!body) return;
  auto dto = strict_json::parse<dorv::board::PostDto>(*body);
  if (!dto) return bad_request(std::move(req), kPostShape);
  // Only the daemon speaks as dorv: a client's claim to be it would forge its notices.
  if (common::utf8::trim_white_space(dto->from) == "dorv")
    return hr::respond_error_json(std::move(req), 403, "forbidden",
                                  R"(only the daemon posts as "dorv")");
  common::Result<BoardMessage> posted = common::fail("");
  {
    std::lock_guard lock(b.messages.mu);
    posted = post_message(b.messages, dto->from, dto->to, dto->body, common::unix_ms_now());
  }
  if (!posted) return bad_request(std::move(req), posted.error().message());
  // Signalled after the lock is released, so that woken waiters can take it. All are woken because
  // each may be waiting for a different reader, and one wake-up could go to a waiter the message
  // does not concern.
  b.messages.cv.notify_all();
  strict_json::Writer w;
  dorv::board::write_json(w, *posted);
  hr::respond_json(std::move(req), 201, w.str());
}

}  // namespace

// Shutdown order matters. The closing flag is set under the store's lock, so a waiter either sees
// it before sleeping or is asleep when the signal comes. The list is then moved out under `mu_`
// but joined without it, because each waiter needs `mu_` for its last step and joining under the
// lock would deadlock. Swapping a std::list keeps its elements in place, so the slot references
// held by the threads stay valid.
BoardService::~BoardService() {
  {
    std::lock_guard lock(messages.mu);
    messages.closing = true;
  }
  messages.cv.notify_all();
  std::list<Waiter> all;
  {
    std::lock_guard lock(mu_);
    all.swap(waiters_);
  }
  all.clear();  // joins
}

// Counts waiters still at work, which can be fewer than the entries in `waiters_`, where finished
// ones stay until the next sweep.
std::size_t BoardService::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// Takes over the request only when it returns true; on false `req` is untouched and the caller
// must answer it.
bool BoardService::start_waiter(http::Request& req, std::string reader, std::uint64_t after,
                                std::uint64_t limit, MessageReadOptions options,
                                std::uint64_t wait_ms) {
  std::lock_guard lock(mu_);
  // Erasing a slot joins its thread while `mu_` is held. That cannot deadlock, because `done` is
  // set under the same lock as the thread's final step, so a thread seen as done no longer needs
  // it.
  std::erase_if(waiters_, [](const Waiter& w) { return w.done; });
  if (waiting_ >= kMaxWaiters) return false;
  ++waiting_;
  // The thread keeps this reference for its whole run, which relies on std::list leaving elements
  // in place while others are added or erased.
  auto& slot = waiters_.emplace_back();
  // Worked out before `options` is moved into the thread's closure.
  const bool claimed = options.claim && !options.peek;
  slot.thread = std::jthread([this, &slot, r = std::move(req), reader = std::move(reader), after,
                              limit, options = std::move(options), wait_ms, claimed]() mutable {
    common::set_thread_name("dorv-board-wait");
    auto page = wait_for_page(messages, reader, after, limit, options, wait_ms);
    hr::respond_json(std::move(r), 200, messages_reply_json(page, claimed));
    // Runs after the reply, so a waiter still sending counts towards the limit. The starting call
    // holds `mu_` until it returns, so the slot cannot be marked done before its thread has been
    // stored in it.
    std::lock_guard l(mu_);
    if (waiting_ > 0) --waiting_;
    slot.done = true;
  });
  return true;
}

// Returns nothing once the request has been answered, and hands the request back unchanged when
// the path is not one of the board's, so that the caller can pass it on.
std::optional<http::Request> handle_board_request(BoardService& b, http::Request req,
                                                  const http::RequestLine& line) {
  const std::string_view path = line.path;
  const std::string_view method = line.method;
  constexpr std::string_view kAgentsPrefix = "/v1/board/agents/";
  if (path == "/v1/board/repos") {
    if (method != "GET")
      not_allowed(std::move(req), "use GET");
    else
      list_repos_route(b, std::move(req), line);
    return std::nullopt;
  }
  if (path == "/v1/board/messages") {
    if (method == "GET")
      read_messages_route(b, std::move(req), line);
    else if (method == "POST")
      post_message_route(b, std::move(req));
    else
      not_allowed(std::move(req), "use GET or POST");
    return std::nullopt;
  }
  std::string id;
  bool lease = false;
  if (path.starts_with(kAgentsPrefix)) {
    std::string_view part = path.substr(kAgentsPrefix.size());
    // The suffix is cut before decoding, so an encoded slash stays part of the id: "a%2Fb/lease"
    // is the lease of "a/b", while "x%2Flease" is the card "x/lease". A plus sign in a path is
    // literal and is kept.
    if (part.size() >= 6 && part.ends_with("/lease")) {
      part.remove_suffix(6);
      lease = true;
    }
    id = percent_decode(part, false);
    if (id.empty()) lease = false;
  } else if (path != "/v1/board/agents") {
    return req;
  }
  // An empty id means the whole collection, so "/v1/board/agents/" and "/v1/board/agents//lease"
  // behave like the path without a trailing slash.
  if (id.empty()) {
    if (method == "GET")
      list_agents_route(b, std::move(req), line);
    else if (method == "POST")
      upsert_route(b, std::move(req));
    else
      not_allowed(std::move(req), kAgentsMethods);
  } else if (lease) {
    if (method == "DELETE")
      release_route(b, std::move(req), id);
    else
      not_allowed(std::move(req), kAgentsMethods);
  } else {
    if (method == "GET")
      show_card_route(b, std::move(req), id);
    else
      not_allowed(std::move(req), kAgentsMethods);
  }
  return std::nullopt;
}

// The returned function shares ownership of the service, which therefore lives at least as long as
// any copy of the delegate.
http::Delegate board_delegate(std::shared_ptr<BoardService> board) {
  return [board = std::move(board)](http::Request req, const http::RequestLine& line) {
    return handle_board_request(*board, std::move(req), line);
  };
}

}  // namespace dorv::daemon::board
