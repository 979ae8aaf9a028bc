#pragma once
// The daemon's board: its cards, its messages, and the long-poll readers waiting on them, each on
// a thread of its own that this service owns (at most 64 at a time).
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/board/cards.hpp"
#include "daemon/board/messages.hpp"
#include "daemon/http/router.hpp"

namespace dorv::daemon::board {

inline constexpr std::size_t kMaxWaiters = 64;
// Request bodies of the board routes; a longer one is answered 413.
inline constexpr std::size_t kBoardBodyLimit = 1024 * 1024;

class BoardService {
 public:
  BoardService() = default;
  BoardService(const BoardService&) = delete;
  BoardService& operator=(const BoardService&) = delete;
  // Wakes every waiter (each answers with what it has) and joins their threads.
  ~BoardService();

  AgentBoard agents;
  MessageStore messages;

  // Starts a waiter that answers `req`; false when all slots are taken (the request is then
  // given back in `req`, unanswered).
  bool start_waiter(http::Request& req, std::string reader, std::uint64_t after,
                    std::uint64_t limit, MessageReadOptions options, std::uint64_t wait_ms);
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::jthread thread;
    bool done = false;
  };
  mutable std::mutex mu_;  // the waiter count and the thread list
  std::size_t waiting_ = 0;
  std::list<Waiter> waiters_;
};

// The route handler of /v1/board/...: answers the board's paths, gives every other back.
std::optional<http::Request> handle_board_request(BoardService& board, http::Request req,
                                                  const http::RequestLine& line);
http::Delegate board_delegate(std::shared_ptr<BoardService> board);

}  // namespace dorv::daemon::board
