#pragma once
// A loopback HTTP/1.1 server for soul fetch tests: one connection at a time, `Connection: close`,
// the handler writes the whole answer (status line, headers, body) or nothing at all to hold the
// connection silent. `git_cgi_answer` serves a folder of bare repositories through the real
// `git http-backend`, so git sources are cloned over smart HTTP as from a real host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {

struct LoopbackRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class LoopbackServer {
 public:
  // The handler's answer is written as is; std::nullopt keeps the connection open, silent, until
  // the server stops.
  using Handler = std::function<std::optional<std::string>(const LoopbackRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<LoopbackRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      LoopbackRequest req;
      if (!read_request(c, req)) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      auto answer = handler_(req);
      if (!answer) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      std::size_t off = 0;
      while (off < answer->size()) {
        auto n = ::send(c, answer->data() + off, answer->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char sink[256];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    }
  }

  static bool read_request(int c, LoopbackRequest& req) {
    std::string data;
    char buf[8192];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    auto first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t p = line_end == std::string::npos ? head.size() : line_end + 2;
         p < head.size();) {
      auto e = head.find("\r\n", p);
      auto l = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
      p = e == std::string::npos ? head.size() : e + 2;
      auto colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string name = l.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers[name] = v;
    }
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      std::size_t want = std::stoul(it->second);
      while (rest.size() < want) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        rest.append(buf, static_cast<std::size_t>(n));
      }
      req.body = rest.substr(0, want);
    } else if (req.headers.count("transfer-encoding")) {
      // Chunked: read until the last chunk, then decode.
      while (rest.find("\r\n0\r\n\r\n") == std::string::npos && !rest.starts_with("0\r\n\r\n")) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        rest.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t p = 0;
      for (;;) {
        auto e = rest.find("\r\n", p);
        std::size_t size = std::stoul(rest.substr(p, e - p), nullptr, 16);
        if (size == 0) break;
        req.body += rest.substr(e + 2, size);
        p = e + 2 + size + 2;
      }
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<LoopbackRequest> requests_;
  std::vector<int> held_;
};

inline std::string http_answer(
    int status, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  bool typed = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    typed = typed || k == "Content-Type";
  }
  if (!typed) out += "Content-Type: text/markdown\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// One smart-HTTP exchange answered by `git http-backend` over the bare repositories in `root`.
inline std::string git_cgi_answer(const std::filesystem::path& root, const LoopbackRequest& req) {
  auto q = req.target.find('?');
  std::string path = req.target.substr(0, q);
  std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  char in_tmpl[] = "/tmp/dorv-cgi-in-XXXXXX";
  int in_fd = ::mkstemp(in_tmpl);
  ::write(in_fd, req.body.data(), req.body.size());
  ::lseek(in_fd, 0, SEEK_SET);
  int pipe_fd[2];
  ::pipe(pipe_fd);
  std::vector<std::string> env = {"GIT_PROJECT_ROOT=" + root.string(),
                                  "GIT_HTTP_EXPORT_ALL=1",
                                  "PATH_INFO=" + path,
                                  "QUERY_STRING=" + query,
                                  "REQUEST_METHOD=" + req.method,
                                  "REMOTE_ADDR=127.0.0.1",
                                  "PATH=/usr/bin:/bin"};
  if (auto it = req.headers.find("content-type"); it != req.headers.end())
    env.push_back("CONTENT_TYPE=" + it->second);
  if (auto it = req.headers.find("content-encoding"); it != req.headers.end())
    env.push_back("HTTP_CONTENT_ENCODING=" + it->second);
  if (auto it = req.headers.find("git-protocol"); it != req.headers.end())
    env.push_back("GIT_PROTOCOL=" + it->second);
  env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(pipe_fd[1], 1);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char git[] = "git", sub[] = "http-backend";
    char* argv[] = {git, sub, nullptr};
    ::execvpe("git", argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  ::close(in_fd);
  ::unlink(in_tmpl);
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  auto sep = out.find("\r\n\r\n");
  std::size_t skip = 4;
  if (sep == std::string::npos) {
    sep = out.find("\n\n");
    skip = 2;
  }
  if (sep == std::string::npos) return http_answer(500, "cgi failed");
  std::string head = out.substr(0, sep), body = out.substr(sep + skip);
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t p = 0; p < head.size();) {
    auto e = head.find('\n', p);
    auto l = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
    p = e == std::string::npos ? head.size() : e + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    auto k = l.substr(0, colon), v = l.substr(colon + 2);
    if (k == "Status")
      status = std::atoi(v.c_str());
    else
      headers.emplace_back(k, v);
  }
  return http_answer(status, body, headers);
}

}  // namespace dorv::test
