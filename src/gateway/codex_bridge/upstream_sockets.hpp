#pragma once
// The upstream sockets of one running gateway: every upstream call registers its socket while it
// is open, so shutdown can cut them all at once instead of waiting out their read time-outs, and
// a call that starts once shutdown has begun never gets a connection.
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {

class UpstreamSocketRegistry : public vantor_api::http::SocketWatch {
 public:
  bool opened(int fd) override;
  void closed(int fd) override;
  // Shuts every registered socket down both ways; later sockets are refused.
  void cut_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<int> fds_;
  bool shutting_down_ = false;
};

}  // namespace dorv::codex_bridge
