/*
 * Starts `agy acp` in a folder and asks it for its saved sessions, speaking JSON-RPC with one
 * message per line over the child's stdin and stdout. The calls have a fixed order: `initialize`
 * must report protocol version 1, then `session/list` repeats with the cursor of the page before
 * until a page has none. Each reply passes from the line reader through id matching into
 * `parse_page`. One deadline covers the whole conversation, and any failure drops the sessions
 * gathered so far.
 */
#include "settings/antigravity_cli/history.hpp"

#include <fmt/core.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/utf8.hpp"
#include "ravelproc/spawn.hpp"
#include "ravelproc/stream.hpp"

namespace dorv::antigravity_cli::history {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Null and a string are both fine, null giving an empty optional; any other type is an error that
// names the field.
common::Result<std::optional<std::string>> optional_text(const json& v, const char* name) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string())
    return common::fail(
        fmt::format("invalid type for `{}`: {}, expected a string", name, v.type_name()));
  return std::optional<std::string>(v.get<std::string>());
}

// Takes an object, or an array of exactly three values in the order id, title, update time. Only
// the id is required, and it must be a string: null is refused there but means "none" for the
// other two. Unknown object keys are ignored. The pointers look into `v` and copy nothing until
// the types are checked.
common::Result<Session> parse_session(const json& v) {
  Session s;
  const json *id = nullptr, *title = nullptr, *updated = nullptr;
  if (v.is_array()) {
    if (v.size() != 3)
      return common::fail(fmt::format("invalid length {}, expected 3 elements", v.size()));
    id = &v[0];
    title = &v[1];
    updated = &v[2];
  } else if (v.is_object()) {
    if (auto it = v.find("sessionId"); it != v.end()) id = &*it;
    if (auto it = v.find("title"); it != v.end()) title = &*it;
    if (auto it = v.find("updatedAt"); it != v.end()) updated = &*it;
  } else {
    return common::fail(fmt::format("invalid type: {}, expected a session", v.type_name()));
  }
  if (!id) return common::fail(std::string("missing field `sessionId`"));
  if (!id->is_string())
    return common::fail(
        fmt::format("invalid type for `sessionId`: {}, expected a string", id->type_name()));
  s.session_id = id->get<std::string>();
  if (title) {
    auto t = optional_text(*title, "title");
    if (!t) return std::unexpected(t.error());
    s.title = *t;
  }
  if (updated) {
    auto t = optional_text(*updated, "updatedAt");
    if (!t) return std::unexpected(t.error());
    s.updated_at = *t;
  }
  return s;
}

// The child's output read line by line against one deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { line, timed_out, closed, too_long, failed };
  // Gives one line without its newline; bytes after it stay in `buf_` for the next call. Buffered
  // lines are handed out before the clock is looked at. At end of input an unterminated rest still
  // counts as a line: "a\nb" and then the end gives "a", "b", then `closed`.
  Status next(Clock::time_point deadline, std::string& line) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl > kMaxResponseLine) return Status::too_long;
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Status::line;
      }
      // Stops a line that has no newline yet from growing without bound; the buffer passes the
      // limit by one read at most.
      if (buf_.size() > kMaxResponseLine) return Status::too_long;
      if (eof_) {
        if (buf_.empty()) return Status::closed;
        line = std::move(buf_);
        buf_.clear();
        return Status::line;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Status::timed_out;
      pollfd p{fd_, POLLIN, 0};
      // Rounded up, so 0.4 ms left waits 1 ms; rounding down would poll with 0 and report a
      // timeout before the deadline.
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::failed;
      if (r == 0) return Status::timed_out;
      char tmp[65536];
      // `poll` also wakes for a hangup with no data, so the read decides: 0 bytes mean the end of
      // input.
      const ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::failed;
      if (n == 0)
        eof_ = true;
      else
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  // Borrowed: the owner of the pipe must outlive the reader.
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Member order matters: `job` is set up first, then `input` takes its stdin pipe and `reader`
// borrows the descriptor of the stdout pipe, which `job` keeps.
struct Acp {
  ravelproc::JobChild job;
  ravelproc::FdStream input;
  LineReader reader;
  explicit Acp(ravelproc::JobChild j)
      : job(std::move(j)), input(std::move(job.stdin_pipe)), reader(job.stdout_pipe.get()) {}

  // Sends one request and reads until the reply with the same id arrives. Notifications, replies
  // to other ids and JSON that is not an object are skipped, but a line that is not JSON at all
  // ends the request with an error.
  common::Result<json> request(std::int64_t id, std::string_view method,
                               nlohmann::ordered_json params, Clock::time_point deadline) {
    nlohmann::ordered_json req = nlohmann::ordered_json::object();
    req["jsonrpc"] = "2.0";
    req["id"] = id;
    req["method"] = method;
    req["params"] = std::move(params);
    const std::string line = req.dump() + "\n";
    if (auto w = ravelproc::write_all(input, line.data(), line.size()); !w)
      return common::fail(w.error().message());
    const auto timed_out = [&] { return fmt::format("Antigravity ACP {} timed out", method); };
    for (;;) {
      // Needed besides the reader's own check: a child that keeps the buffer full of unrelated
      // lines would otherwise hold this loop past the deadline.
      if (Clock::now() >= deadline) return common::fail(timed_out());
      std::string got;
      switch (reader.next(deadline, got)) {
        case LineReader::Status::line:
          break;
        case LineReader::Status::timed_out:
          return common::fail(timed_out());
        case LineReader::Status::closed:
        case LineReader::Status::failed:
          return common::fail(fmt::format("Antigravity ACP closed during {}", method));
        case LineReader::Status::too_long:
          return common::fail(std::string("Antigravity ACP response exceeded 1 MiB"));
      }
      json v;
      try {
        v = json::parse(got);
      } catch (const json::exception& e) {
        return common::fail(std::string(e.what()));
      }
      if (!v.is_object()) continue;
      auto it = v.find("id");
      if (it == v.end() || !it->is_number_integer() || it->get<std::int64_t>() != id) continue;
      // Presence decides, not content: `"result": null` is a success carrying null. With neither
      // `result` nor `error`, the error text ends in "null".
      if (auto r = v.find("result"); r != v.end()) return *r;
      auto e = v.find("error");
      return common::fail(acp_error_text(method, e == v.end() ? nullptr : &*e));
    }
  }

  // Input closed first, so a well-behaved agy leaves on its own; killed only when it does not.
  void shutdown() {
    input = ravelproc::FdStream();
    // True once the child is gone, or when asking about it fails; looks every 10 ms until `limit`
    // has passed.
    const auto wait_for = [&](std::chrono::milliseconds limit) {
      const auto end = Clock::now() + limit;
      for (;;) {
        auto done = job.child->try_wait();
        if (!done || *done) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    // The two waits come on top of the caller's budget, about 1.5 seconds at worst.
    if (wait_for(std::chrono::milliseconds(500))) return;
    job.child->kill_tree();
    (void)wait_for(std::chrono::milliseconds(1000));
  }
};

common::Result<std::vector<Session>> converse(Acp& acp, const std::string& cwd,
                                              Clock::time_point deadline) {
  nlohmann::ordered_json init = nlohmann::ordered_json::object();
  init["protocolVersion"] = 1;
  init["clientCapabilities"] = nlohmann::ordered_json::object();
  auto hello = acp.request(1, "initialize", std::move(init), deadline);
  if (!hello) return std::unexpected(hello.error());
  const json* version = nullptr;
  if (hello->is_object())
    if (auto it = hello->find("protocolVersion"); it != hello->end()) version = &*it;
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return common::fail(std::string("Antigravity returned an unsupported ACP version"));
  std::vector<Session> out;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  // Id 1 went to `initialize`, so page n is asked for with id n + 1.
  for (std::int64_t id = 2;; ++id) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["cwd"] = cwd;
    if (cursor) params["cursor"] = *cursor;
    auto result = acp.request(id, "session/list", std::move(params), deadline);
    if (!result) return std::unexpected(result.error());
    auto page = parse_page(*result);
    if (!page) return std::unexpected(page.error());
    for (auto& s : page->sessions) out.push_back(std::move(s));
    if (!page->next_cursor) return out;
    // Remembers every cursor, so a longer cycle such as A, B, A is caught too, not just an
    // immediate repeat.
    if (!seen.insert(*page->next_cursor).second)
      return common::fail(std::string("Antigravity repeated an ACP history cursor"));
    // Reached only when yet another page is offered: with a limit of 3, id 4 fetches the third
    // page, and a list ending there still succeeds.
    if (id == 1 + kMaxPages)
      return common::fail(std::string("Antigravity ACP history exceeded the page limit"));
    cursor = page->next_cursor;
  }
}

}  // namespace

// Takes an object, or an array of exactly sessions and cursor. A missing or null cursor marks the
// last page; one malformed session fails the whole page.
common::Result<Page> parse_page(const json& v) {
  const json *sessions = nullptr, *next = nullptr;
  if (v.is_array()) {
    if (v.size() != 2)
      return common::fail(fmt::format("invalid length {}, expected 2 elements", v.size()));
    sessions = &v[0];
    next = &v[1];
  } else if (v.is_object()) {
    if (auto it = v.find("sessions"); it != v.end()) sessions = &*it;
    if (auto it = v.find("nextCursor"); it != v.end()) next = &*it;
  } else {
    return common::fail(fmt::format("invalid type: {}, expected a page", v.type_name()));
  }
  if (!sessions) return common::fail(std::string("missing field `sessions`"));
  if (!sessions->is_array())
    return common::fail(
        fmt::format("invalid type for `sessions`: {}, expected an array", sessions->type_name()));
  Page p;
  for (const auto& s : *sessions) {
    auto one = parse_session(s);
    if (!one) return std::unexpected(one.error());
    p.sessions.push_back(std::move(*one));
  }
  if (next) {
    auto t = optional_text(*next, "nextCursor");
    if (!t) return std::unexpected(t.error());
    p.next_cursor = *t;
  }
  return p;
}

std::string acp_error_text(std::string_view method, const json* error) {
  return fmt::format("Antigravity ACP {} failed: {}", method, error ? error->dump() : "null");
}

common::Result<std::vector<Session>> list_antigravity_sessions(const std::string& agy,
                                                               const std::filesystem::path& cwd,
                                                               std::chrono::seconds budget) {
  const std::string folder = cwd.string();
  // The folder goes into the JSON parameters, and dumping a string that is not valid UTF-8 would
  // throw.
  if (!common::utf8::valid(folder))
    return common::fail(std::string("path contains invalid UTF-8 characters"));
  ravelproc::CommandSpec cmd;
  cmd.program = agy;
  cmd.args = {"acp"};
  cmd.cwd = folder;
  ravelproc::JobSpawnOptions io;
  io.stdin_spec = ravelproc::StdioSpec::pipe();
  io.stdout_spec = ravelproc::StdioSpec::pipe();
  // Nobody reads stderr here; a pipe could fill up and block the child.
  io.stderr_spec = ravelproc::StdioSpec::null();
  auto job = ravelproc::spawn_in_kill_on_close_job(cmd, io, ravelproc::EnvironmentSource::Inherit);
  if (!job) return common::fail(job.error().message());
  Acp acp(std::move(*job));
  auto r = converse(acp, folder, Clock::now() + budget);
  // Runs after success and failure alike, since `converse` reports its errors by value.
  acp.shutdown();
  return r;
}

}  // namespace dorv::antigravity_cli::history
