#pragma once
// Loopback HTTP answers for soul fetch tests. `git_cgi_answer` serves a folder of bare repositories
// through the real `git http-backend`, so git sources are cloned over smart HTTP as from a real
// host.
#include <poll.h>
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

#include "common/ascii.hpp"
#include "vantor_api/loopback_server.hpp"

namespace dorv::test {

struct LoopbackRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// The client tests' loopback server, answering with whole raw replies: the handler writes the
// status line, headers and body itself, or returns nothing to hold the connection silent until the
// peer gives up or the server stops.
class LoopbackServer {
 public:
  using Handler = std::function<std::optional<std::string>(const LoopbackRequest&)>;

  explicit LoopbackServer(Handler handler)
      : server_([this, handler = std::move(handler)](const vantor_test::SeenRequest& seen) {
          LoopbackRequest req{seen.method, seen.target, {}, seen.body};
          for (const auto& [k, v] : seen.headers) {
            req.headers[common::ascii::lower(k)] = v;
          }
          {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
          }
          vantor_test::Reply reply;
          auto answer = handler(req);
          reply.raw = [this, answer](int fd) {
            if (answer) {
              (void)vantor_test::send_all(fd, *answer);
              return;
            }
            // Silent until the client leaves or the server stops.
            char sink[256];
            while (!stop_) {
              pollfd p{fd, POLLIN, 0};
              if (::poll(&p, 1, 50) > 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
            }
          };
          return reply;
        }) {}
  ~LoopbackServer() { stop_ = true; }
  std::string url(const std::string& path) const { return server_.base() + path; }
  std::vector<LoopbackRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<LoopbackRequest> requests_;
  vantor_test::LoopbackServer server_;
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
