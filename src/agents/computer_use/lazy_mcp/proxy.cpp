/*
 * Serves MCP over line-delimited JSON while putting off the driver's installation and start until
 * a request needs it. Until then Proxy answers ping itself, and initialize and the list requests
 * from a snapshot if it has one. The first other request makes start() install, spawn and
 * initialise the driver, after which running() only passes lines both ways. ClientLines queues
 * client input on its own thread throughout, and ClientWriter's lock keeps output lines whole.
 * capture_snapshot, snapshot_document and parse_snapshot are the other half: they produce and
 * reload the canned answers.
 */
#include "agents/computer_use/lazy_mcp/proxy.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "common/version.hpp"
#include "common/write_all.hpp"
#include "core/assets.hpp"

namespace dorv::computer_use::lazy_mcp {

using json = nlohmann::ordered_json;
using common::fail;

namespace {

constexpr std::string_view kSnapshotAsset = "computer-use/zeto-mcp-snapshot.json";
// await_answer consumes the reply carrying this id, so the client doesn't see an answer to a
// request it never sent.
constexpr std::string_view kLazyInitId = "dorv-lazy-initialize";

// Indent -1 keeps the message on one line, which the line framing depends on. The replace handler
// substitutes invalid UTF-8 instead of throwing, so odd text from the driver or client can't end
// the proxy here.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The id is copied as JSON, not text, so a client that sent the number 7 gets 7 back and not "7".
json reply_result(const json& id, json result) {
  json r;
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

json reply_error(const json& id, int code, std::string message) {
  json r;
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  json e;
  e["code"] = code;
  e["message"] = std::move(message);
  r["error"] = std::move(e);
  return r;
}

json notification(std::string_view method) {
  json n;
  n["jsonrpc"] = "2.0";
  n["method"] = method;
  return n;
}

// Client lines, read on a thread of their own so that they keep being taken while the driver
// installs or initialises; the main thread takes them in order.
class ClientLines {
 public:
  explicit ClientLines(int fd) {
    // Started in the constructor body, once the mutex, queue and flags that run() uses all exist.
    reader_ = std::jthread([this, fd](std::stop_token st) { run(fd, st); });
  }
  ~ClientLines() {
    // run() wakes from poll every 100 ms, so the stop is noticed even when the client sends
    // nothing. The join must come before the other members are destroyed.
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
  }
  // The next line; none at the end of the input, or once the driver ended when `until_driver_end`.
  std::optional<std::string> next(bool until_driver_end) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !lines_.empty() || eof_ || (until_driver_end && driver_done_); });
    // Tested before the queue, so lines still waiting when the driver has ended are dropped:
    // nobody is left to take them. At the end of the input, by contrast, queued lines are handed
    // out first.
    if (until_driver_end && driver_done_) return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    auto l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  // Called from the forwarding thread to wake the main thread, which may be blocked in next(true)
  // on a client that is silent.
  void driver_ended() {
    std::lock_guard lk(mu_);
    driver_done_ = true;
    cv_.notify_all();
  }

 private:
  void push(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Blank lines are dropped here; before_start would otherwise answer each with a parse error.
    if (line.empty()) return;
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  void run(int fd, std::stop_token st) {
    common::set_thread_name("zeto-client-in");
    std::string pending;
    char buf[65536];
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      const int pr = ::poll(&p, 1, 100);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) continue;
      ssize_t n = pr < 0 ? -1 : ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error are treated alike: both end the queue.
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // One read may hold several lines or part of one. "a\nb\nc" queues a and b and keeps c until
      // its line feed arrives.
      for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
        push(pending.substr(0, lf + 1));
        pending.erase(0, lf + 1);
      }
    }
    // A last line without a line feed still counts. It is queued before eof_ is set, so next()
    // returns it before reporting the end.
    if (!pending.empty()) push(std::move(pending));
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false, driver_done_ = false;
  std::jthread reader_;
};

struct StartFailure {
  std::string message;
};

// Reads driver lines until the answer whose `id` equals `id`; other lines go to `other`.
common::Result<json> await_answer(DriverProcess& driver, const json& id,
                                  std::chrono::milliseconds limit,
                                  const std::function<void(const std::string&)>& other) {
  // One deadline covers the whole wait, so a driver that keeps sending other lines can't extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Clamped to zero, so a line handled just past the deadline doesn't lead to a negative
    // timeout.
    const auto left =
        std::max(std::chrono::nanoseconds(0),
                 std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now()));
    bool timed_out = false;
    auto line = driver.read_line(left, &timed_out);
    if (timed_out)
      return fail(fmt::format("the zeto driver did not answer initialize within {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    if (!line) return fail("the zeto driver exited before it answered");
    auto j = json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    // A line that isn't JSON also lands here. With an empty `other`, as in capture_snapshot, such
    // lines are discarded.
    if (other) other(*line);
  }
}

class Proxy {
 public:
  Proxy(const ServeOptions& o, ClientWriter& w, const std::optional<McpSnapshot>& s,
        const Installer& i, const Spawner& sp)
      : options_(o), writer_(w), snapshot_(s), install_(i), spawn_(sp), lines_(o.input_fd) {}

  // Returns 0 if the input ends before a driver was ever started, and otherwise the driver's exit
  // code.
  int run() {
    for (;;) {
      auto line = lines_.next(false);
      if (!line) return 0;
      if (before_start(*line)) break;
    }
    return running();
  }

 private:
  void send(const json& j) { (void)writer_.write_line(dump(j)); }

  // True when the driver was started and the proxy is now a pipe.
  bool before_start(const std::string& line) {
    json req;
    try {
      req = json::parse(line);
    } catch (const std::exception&) {
      send(reply_error(nullptr, -32700, "parse error"));
      return false;
    }
    if (!req.is_object()) return false;
    auto m = req.find("method");
    // Messages without an id get no reply and don't start the driver. With a snapshot, the
    // client's notifications/initialized is dropped here, and start() later sends the driver one
    // of its own.
    if (m == req.end() || !m->is_string() || !req.contains("id")) return false;
    const std::string method = m->get<std::string>();
    const json id = req["id"];
    if (method == "ping") {
      send(reply_result(id, json::object()));
      return false;
    }
    if (method == "initialize") {
      auto p = req.find("params");
      // Kept so that start() can replay the client's own parameters to the driver.
      stored_init_ = p == req.end() ? std::nullopt : std::optional<json>(*p);
      if (snapshot_) {
        // A copy, since the snapshot is shared and const. Parts that aren't objects are replaced
        // first, because indexing a string or number by key throws.
        json r = *snapshot_->initialize;
        if (!r.contains("capabilities") || !r["capabilities"].is_object())
          r["capabilities"] = json::object();
        if (!r["capabilities"].contains("tools") || !r["capabilities"]["tools"].is_object())
          r["capabilities"]["tools"] = json::object();
        // Announces that the tool list may change, which prepares the client for the list_changed
        // notice start() sends once the real driver is up.
        r["capabilities"]["tools"]["listChanged"] = true;
        send(reply_result(id, std::move(r)));
        return false;
      }
    }
    if (snapshot_ && method == "tools/list") {
      send(reply_result(id, *snapshot_->tools_list));
      return false;
    }
    if (snapshot_ && method == "resources/list") {
      send(reply_result(id, *snapshot_->resources_list));
      return false;
    }
    // Everything not answered above needs the driver, including initialize and the lists when
    // there is no snapshot. The triggering line is handed over so that start() can forward it.
    auto started = start(line, req, method, id);
    if (started) return true;
    const std::string& msg = started.error().message();
    std::fprintf(stderr, "[dorv] computer use: %s\n", msg.c_str());
    const std::string t = fmt::format(
        "computer use is unavailable: {}. Retry the call, or run `dorv computer-use install` and "
        "check `dorv computer-use status`.",
        msg);
    // A failed tool call is reported as a result with isError, so its text arrives as tool output.
    // Other methods get a JSON-RPC internal error.
    if (method == "tools/call") {
      json content = json::array();
      content.push_back(json{{"type", "text"}, {"text", t}});
      send(reply_result(id, json{{"content", std::move(content)}, {"isError", true}}));
    } else {
      send(reply_error(id, -32603, t));
    }
    // driver_ is null if the failure came before the spawn. Clearing it returns the proxy to its
    // waiting state, so the next request tries the whole start again.
    if (driver_) driver_->kill();
    driver_.reset();
    return false;
  }

  common::Result<void> start(const std::string& line, const json& req, const std::string& method,
                             const json& id) {
    // Declared outside the nested ifs because `progress` captures it by reference and is called
    // during install_ below.
    std::optional<ProgressReporter> reporter;
    Progress progress;
    if (auto p = req.find("params"); p != req.end() && p->is_object()) {
      auto meta = p->find("_meta");
      if (meta != p->end() && meta->is_object()) {
        auto tok = meta->find("progressToken");
        if (tok != meta->end() && !tok->is_null()) {
          reporter.emplace(std::make_shared<const json>(*tok), writer_);
          progress = [&reporter](const std::string& m) { reporter->report(m); };
        }
      }
    }
    auto path = install_(reporter ? &progress : nullptr);
    if (!path) return fail("could not install the zeto driver: " + path.error().message());
    auto spawned = spawn_(*path);
    if (!spawned) return fail("could not start the zeto driver: " + spawned.error().message());
    driver_ = *spawned;
    // Whatever the driver sends before its initialize answer goes to the client unchanged.
    auto pass = [this](const std::string& l) { (void)writer_.write_line(l); };
    if (!snapshot_ && method == "initialize") {
      // Nothing was answered from a snapshot: the driver's own answer is the client's.
      if (auto w = driver_->write_line(line); !w)
        return fail("write to the zeto driver: " + w.error().message());
      auto answer = DORV_TRY(await_answer(*driver_, id, options_.initialize_limit, pass));
      (void)writer_.write_line(dump(answer));
      return {};
    }
    json params;
    // The fallback applies when the client's initialize had no params, or when another request
    // came first. It then takes the protocol version from the snapshot if there is one.
    if (stored_init_) {
      params = *stored_init_;
    } else {
      json pv = nullptr;
      if (snapshot_ && snapshot_->initialize->contains("protocolVersion"))
        pv = (*snapshot_->initialize)["protocolVersion"];
      params["protocolVersion"] = pv;
      params["capabilities"] = json::object();
      params["clientInfo"] = json{{"name", "dorv"}, {"version", std::string(common::kVersion)}};
    }
    json init;
    init["jsonrpc"] = "2.0";
    init["id"] = kLazyInitId;
    init["method"] = "initialize";
    init["params"] = std::move(params);
    if (auto w = driver_->write_line(dump(init)); !w)
      return fail("write to the zeto driver: " + w.error().message());
    // The driver's answer is checked but not passed on: the client either has the snapshot's
    // answer or never asked.
    auto answer =
        DORV_TRY(await_answer(*driver_, json(kLazyInitId), options_.initialize_limit, pass));
    if (answer.contains("error"))
      return fail("the zeto driver refused initialize: " + dump(answer["error"]));
    if (auto w = driver_->write_line(dump(notification("notifications/initialized"))); !w)
      return fail("write to the zeto driver: " + w.error().message());
    // Sent last, since the driver must be initialised before it takes requests. Its answer isn't
    // awaited here; the forwarding thread in running() delivers it.
    if (auto w = driver_->write_line(line); !w)
      return fail("write to the zeto driver: " + w.error().message());
    // The client may hold the snapshot's tool list, so it is told to fetch the list again, this
    // time from the driver.
    if (snapshot_) send(notification("notifications/tools/list_changed"));
    return {};
  }

  // Two loops share the work: the thread carries driver output to the client, and this one carries
  // client lines to the driver. Lines queued during the installation are sent first, in order.
  int running() {
    std::jthread forward([this](std::stop_token st) {
      common::set_thread_name("zeto-forward");
      while (!st.stop_requested()) {
        bool timed_out = false;
        // The timeout only lets the loop look at the stop request; a quiet driver is not an error.
        auto l = driver_->read_line(std::chrono::milliseconds(200), &timed_out);
        if (timed_out) continue;
        if (!l || !writer_.write_line(*l)) break;
      }
      lines_.driver_ended();
    });
    for (;;) {
      auto line = lines_.next(true);
      if (!line) break;
      if (!driver_->write_line(*line)) break;
    }
    // The thread keeps forwarding while this waits for the driver to exit. Joining afterwards lets
    // the remaining output reach the client before the exit code is returned.
    const int code = driver_->wait();
    forward.join();
    return code;
  }

  // The references point at the caller's objects, which must outlive the Proxy; serve() keeps it
  // on its own stack for that reason.
  const ServeOptions& options_;
  ClientWriter& writer_;
  const std::optional<McpSnapshot>& snapshot_;
  const Installer& install_;
  const Spawner& spawn_;
  ClientLines lines_;
  std::optional<json> stored_init_;
  std::shared_ptr<DriverProcess> driver_;
};

}  // namespace

bool ClientWriter::write_line(std::string_view line) {
  std::string bytes(line);
  // The line feed joins the same buffer and goes out under one lock, so lines from different
  // threads can't interleave.
  bytes += '\n';
  std::lock_guard lk(mu_);
  return common::write_all(fd_, bytes);
}

void ProgressReporter::report(const std::string& message) {
  // Raised before use, so each report carries a higher value than the last. It counts messages and
  // is not a percentage.
  ++counter_;
  json n = notification("notifications/progress");
  n["params"] = json{{"progressToken", *token_}, {"progress", counter_}, {"message", message}};
  (void)writer_->write_line(dump(n));
}

common::Result<McpSnapshot> parse_snapshot(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return fail(fmt::format("zeto MCP snapshot: {}", e.what()));
  }
  if (!doc.is_object() || !doc.contains("driver_version") || !doc["driver_version"].is_string())
    return fail("zeto MCP snapshot has no driver_version");
  McpSnapshot s;
  s.driver_version = doc["driver_version"].get<std::string>();
  // All three answers must be present as objects. Proxy dereferences these pointers without a
  // test, so a parsed snapshot must never leave one null.
  for (auto [name, out] :
       {std::pair{"initialize", &s.initialize}, std::pair{"tools/list", &s.tools_list},
        std::pair{"resources/list", &s.resources_list}}) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_object())
      return fail(fmt::format("zeto MCP snapshot has no `{}` object", name));
    *out = std::make_shared<const json>(*it);
  }
  return s;
}

std::optional<std::string_view> builtin_snapshot_text() {
  return assets::find(kSnapshotAsset);
}

// Expects a driver that hasn't been initialised yet, as it performs the handshake itself. The
// requests run one after another, each with its own 60-second limit, and the first failure ends
// the capture.
common::Result<McpSnapshot> capture_snapshot(DriverProcess& driver) {
  auto request = [&](std::string_view id, std::string_view method,
                     json params) -> common::Result<json> {
    json r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["method"] = method;
    r["params"] = std::move(params);
    if (auto w = driver.write_line(dump(r)); !w)
      return fail("write to the zeto driver: " + w.error().message());
    auto answer = DORV_TRY(await_answer(driver, json(id), std::chrono::seconds(60), {}));
    if (!answer.contains("result"))
      return fail(fmt::format("the zeto driver failed {}: {}", method, dump(answer)));
    return answer["result"];
  };
  json init_params;
  init_params["protocolVersion"] = "2025-06-18";
  init_params["capabilities"] = json::object();
  init_params["clientInfo"] = json{{"name", "dorv"}, {"version", "0"}};
  auto init = DORV_TRY(request("snapshot-initialize", "initialize", std::move(init_params)));
  if (auto w = driver.write_line(dump(notification("notifications/initialized"))); !w)
    return fail("write to the zeto driver: " + w.error().message());
  auto tools = DORV_TRY(request("snapshot-tools", "tools/list", json::object()));
  auto resources = DORV_TRY(request("snapshot-resources", "resources/list", json::object()));
  McpSnapshot s;
  // The version stays empty if the driver doesn't report one as a string. It has to be read before
  // `init` is moved from below.
  if (init.is_object() && init.contains("serverInfo") && init["serverInfo"].is_object() &&
      init["serverInfo"].contains("version") && init["serverInfo"]["version"].is_string())
    s.driver_version = init["serverInfo"]["version"].get<std::string>();
  s.initialize = std::make_shared<const json>(std::move(init));
  s.tools_list = std::make_shared<const json>(std::move(tools));
  s.resources_list = std::make_shared<const json>(std::move(resources));
  return s;
}

// Writes the same four keys parse_snapshot reads, so the two must change together. All three
// pointers must be set.
json snapshot_document(const McpSnapshot& s) {
  json d;
  d["driver_version"] = s.driver_version;
  d["initialize"] = *s.initialize;
  d["tools/list"] = *s.tools_list;
  d["resources/list"] = *s.resources_list;
  return d;
}

int serve(const ServeOptions& options, ClientWriter& writer,
          const std::optional<McpSnapshot>& snapshot, const Installer& install,
          const Spawner& spawn) {
  Proxy p(options, writer, snapshot, install, spawn);
  return p.run();
}

}  // namespace dorv::computer_use::lazy_mcp
