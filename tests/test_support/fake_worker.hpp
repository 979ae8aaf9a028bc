#pragma once
// A scripted stand-in for a session worker's attach port on 127.0.0.1: each accepted connection
// runs the test's script on a thread of its own, which reads the client's lines and answers with
// worker messages in the line form of the client's first line.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client/lines.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::test {

class FakeWorkerConn {
 public:
  explicit FakeWorkerConn(int fd) : fd_(fd) {}
  ~FakeWorkerConn() { close(); }
  // The next line without its line feed; nothing at the end of the stream or after `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The next client message; the first one fixes the line form of the answers.
  std::optional<daemon::wire::WorkerClientMessage> read_message(
      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto line = read_line(wait);
    if (!line) return std::nullopt;
    lines.push_back(*line);
    auto m = daemon::client::decode_worker_client_line(*line);
    if (!m) return std::nullopt;
    if (!format) format = m->second;
    return m->first;
  }
  void send(const daemon::wire::WorkerServerMessage& m) {
    auto line = daemon::client::encode_worker_server_line(
        m, format.value_or(daemon::client::WireFormat::Json));
    if (line) send_raw(*line);
  }
  void send_raw(std::string_view bytes) {
    if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::optional<daemon::client::WireFormat> format;
  std::vector<std::string> lines;  // every line read, as it came

 private:
  int fd_;
  std::string buf_;
};

class FakeWorker {
 public:
  using Script = std::function<void(FakeWorkerConn&, int index)>;
  explicit FakeWorker(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      int index = 0;
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int i = index++;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, fd, i] {
          FakeWorkerConn c(fd);
          script_(c, i);
        });
      }
    });
  }
  ~FakeWorker() {
    stop_ = true;
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

}  // namespace dorv::test
