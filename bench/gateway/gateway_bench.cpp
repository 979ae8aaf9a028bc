// The gateway's Codex road against a loopback upstream that answers at once, in one run:
// - AddedTime/1: one connection, requests one after another, alternately through the gateway and
//   straight to the upstream; the counters give each median and the added median (target ≤ 0.3 ms).
// - Gateway/16 and Forwarder/16: requests per second at 16 connections through the gateway and
//   through a minimal Beast forwarder relaying the same bytes untranslated (target ≥ 0.7x).
// - Memory: resident and peak memory after a warm-up and after 10,000 requests (target: flat).
// - ChatGateway/1,16 and ChatForwarder/1,16: streamed Chat Completions requests per second
//   through the unified gateway to a Messages upstream, against the forwarder relaying the same
//   upstream's Messages answer untranslated.
// - KeyRouteGateway/1,16: streamed Messages requests per second through the unified gateway's
//   API-key road (the DeepSeek route) to the same Messages upstream; ChatForwarder/1,16 is its
//   baseline, relaying the same request and answer untranslated.
// - TranslateRequest/TranslateStream: the dialect translation alone (0 chat, 1 legacy
//   completions, 2 responses, 3 gemini), per request and per streamed event.
// - ReadMessagesRequest/CodexTurnInput: a Messages request of 40 turns with every block kind
//   read into its record, and read then made into the Codex backend's input items as JSON values.
// The gateway answers one request per connection, so every client request opens its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "../../tests/test_support/http_client.hpp"
#include "common/thread_name.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_translate/translate.hpp"
#include "gateway/completions_ingress/completions.hpp"
#include "gateway/gemini_client_ingress/client.hpp"
#include "gateway/messages_api/messages_request.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/chat_request.hpp"
#include "gateway/responses_ingress/responses.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The model manifest is asked of a closed loopback port: the run stays offline. Set before main,
// while no thread runs.
[[maybe_unused]] const bool kOfflineManifest =
    ::setenv("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/m.json", 1) == 0;

// A short Responses stream: created, one message with one delta, completed with usage.
const std::string kAnswer =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n"
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\","
    "\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"m\"}}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
    "\"output_index\":0,\"delta\":\"Hello.\"}\n\n"
    "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\","
    "\"output_index\":0,\"item\":{\"type\":\"message\"}}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
    "{\"input_tokens\":12,\"output_tokens\":2}}}\n\n";

const std::string kMessages =
    R"({"model":"claude-opus-4-7","max_tokens":100,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// A Beast server, one thread per connection, that owns and ends its threads; `handle` answers one
// request on the socket (false: close it).
class BeastServer {
 public:
  using Handler = std::function<bool(asio::ip::tcp::socket&, bhttp::request<bhttp::string_body>&)>;
  explicit BeastServer(Handler h) : handle_(std::move(h)) {
    accept_ = std::jthread([this] {
      common::set_thread_name("bench-accept");
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mu_);
        // Finished connections are joined here, so their threads do not pile up.
        std::erase_if(conns_, [](Conn& c) { return c.done->load(); });
        fds_.push_back(s.native_handle());
        auto done = std::make_shared<std::atomic<bool>>(false);
        conns_.push_back({std::jthread([this, done, s = std::move(s)]() mutable {
                            common::set_thread_name("bench-conn");
                            boost::beast::flat_buffer buf;
                            for (;;) {
                              bhttp::request<bhttp::string_body> req;
                              boost::system::error_code rec;
                              bhttp::read(s, buf, req, rec);
                              if (rec || !handle_(s, req)) break;
                            }
                            std::lock_guard lock(mu_);
                            std::erase(fds_, s.native_handle());
                            *done = true;
                          }),
                          done});
      }
    });
  }
  ~BeastServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_.join();
    std::vector<Conn> ending;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      ending.swap(conns_);
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  Handler handle_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::mutex mu_;
  std::vector<int> fds_;
  struct Conn {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Conn> conns_;
  std::atomic<bool> stopping_{false};
  std::jthread accept_;
};

// An upstream whose every request gets `answer` at once, keep-alive.
BeastServer::Handler answering(const std::string& answer) {
  return [&answer](asio::ip::tcp::socket& sock, bhttp::request<bhttp::string_body>& req) {
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/event-stream");
    res.body() = answer;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(sock, res, ec);
    return !ec && req.keep_alive();
  };
}
// The Codex upstream: the Responses answer.
BeastServer& upstream() {
  static BeastServer s(answering(kAnswer));
  return s;
}

// The baseline forwarder: the client's bytes go to the upstream untranslated over a connection
// of its own, and the answer comes back; one request per client connection, as the gateway does.
BeastServer::Handler forward_to(BeastServer& (*target)()) {
  return [target](asio::ip::tcp::socket& sock, bhttp::request<bhttp::string_body>& req) {
    asio::io_context io;
    asio::ip::tcp::socket up(io);
    boost::system::error_code ec;
    up.connect({asio::ip::address_v4::loopback(), target().port()}, ec);
    if (ec) return false;
    req.keep_alive(false);
    bhttp::write(up, req, ec);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(up, buf, res, ec);
    if (ec) return false;
    res.keep_alive(false);
    bhttp::write(sock, res, ec);
    return false;
  };
}
BeastServer& forwarder() {
  static BeastServer s(forward_to(&upstream));
  return s;
}

// A Messages upstream for the Chat Completions road: a short streamed text answer with usage.
const std::string kMessagesAnswer =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
    "\"model\":\"claude-opus-4-7\",\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello.\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
    "\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
BeastServer& messages_upstream() {
  static BeastServer s(answering(kMessagesAnswer));
  return s;
}
BeastServer& messages_forwarder() {
  static BeastServer s(forward_to(&messages_upstream));
  return s;
}

struct Gateway {
  std::filesystem::path log = std::filesystem::temp_directory_path() / "dorv-bench-gateway.jsonl";
  std::unique_ptr<dorv::codex_bridge::GatewayHandle> handle;
  Gateway() {
    auto o = dorv::codex_bridge::new_gateway_options();
    o.request_log_path = log;
    o.served_model = "gpt-bench";
    o = dorv::codex_bridge::set_codex_upstream_base_url(
        std::move(o), "http://127.0.0.1:" + std::to_string(upstream().port()) + "/v1");
    auto h = dorv::codex_bridge::start_gateway(std::move(o));
    if (h) handle = std::move(*h);
  }
  ~Gateway() {
    if (handle) (void)handle->shutdown();
    std::error_code ec;
    std::filesystem::remove(log, ec);
  }
};
Gateway& gateway() {
  static Gateway g;
  return g;
}

// A unified gateway over `config`, serving up to 64 clients at once.
struct UnifiedGateway {
  std::unique_ptr<dorv::codex_bridge::GatewayHandle> handle;
  explicit UnifiedGateway(dorv::codex_bridge::UnifiedGatewayConfig config) {
    auto finalized = dorv::codex_bridge::finalize_unified_config(std::move(config), 0);
    if (!finalized) return;
    auto o = dorv::codex_bridge::set_unified_upstreams(dorv::codex_bridge::GatewayOptions{},
                                                       std::move(*finalized));
    o.connection_limit = 64;
    auto h = dorv::codex_bridge::start_gateway(std::move(o));
    if (h) handle = std::move(*h);
  }
  ~UnifiedGateway() {
    if (handle) (void)handle->shutdown();
  }
};
std::string messages_upstream_url() {
  return "http://127.0.0.1:" + std::to_string(messages_upstream().port());
}
// Chat Completions clients are translated; the Messages API route is the Messages upstream.
UnifiedGateway& unified_gateway() {
  static UnifiedGateway g([] {
    auto config = dorv::codex_bridge::new_unified_config(std::nullopt, false);
    config.messages_base_url = messages_upstream_url();
    return config;
  }());
  return g;
}
// The API-key road: the DeepSeek route, whose upstream is the same Messages one.
UnifiedGateway& key_route_gateway() {
  static UnifiedGateway g([] {
    auto config = dorv::codex_bridge::new_unified_config(std::string("sk-bench"), false);
    dorv::codex_bridge::set_base_url_override(config, dorv::codex_bridge::kRouteDeepSeek,
                                              messages_upstream_url());
    return config;
  }());
  return g;
}

const std::string kChat =
    R"({"model":"claude-opus-4-7","stream":true,"messages":[{"role":"user","content":"hi"}]})";

const std::string kKeyRouteMessages =
    R"({"model":"deepseek-v4-pro","max_tokens":100,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// One streamed Chat Completions request on a fresh connection, through the gateway (translated)
// or the forwarder (the same Messages answer relayed untranslated).
// Each client is a conversation of its own (one conversation's turns run one after another).
bool chat_request(std::uint16_t port, const std::string& token, bool translated,
                  const std::string& session) {
  dorv::test::HttpConnection c(port);
  if (!c.connected()) return false;
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                              {"X-Dorv-Gateway-Token", token},
                                                              {"x-claude-code-session-id", session},
                                                              {"Content-Type", "application/json"}};
  auto r = c.request("POST", translated ? "/v1/chat/completions" : "/v1/messages", headers,
                     translated ? kChat : kMessages);
  return r.ok && r.status == 200 &&
         r.body.find(translated ? "data: [DONE]" : "message_stop") != std::string::npos;
}

// One Messages request on a fresh connection; true on a complete 200 answer that holds `marker`.
bool one_request(std::uint16_t port, const std::string& token,
                 std::string_view marker = "message_stop") {
  dorv::test::HttpConnection c(port);
  if (!c.connected()) return false;
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                              {"Authorization", "Bearer " + token},
                                                              {"Content-Type", "application/json"}};
  auto r = c.request("POST", "/v1/messages", headers, kMessages);
  return r.ok && r.status == 200 && r.body.find(marker) != std::string::npos;
}
bool direct_request(std::uint16_t port) {
  dorv::test::HttpConnection c(port);
  if (!c.connected()) return false;
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Connection", "close"}};
  auto r = c.request("POST", "/v1/responses", headers, kMessages);
  return r.ok && r.status == 200 && r.body.find("response.completed") != std::string::npos;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_AddedTime(benchmark::State& state) {
  auto& g = gateway();
  if (!g.handle) return state.SkipWithError("the gateway did not start");
  std::vector<double> through, straight;
  bool failed = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    failed |= !one_request(g.handle->port(), g.handle->token());
    auto t1 = Clock::now();
    failed |= !direct_request(upstream().port());
    auto t2 = Clock::now();
    through.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    straight.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  if (failed) state.SkipWithError("a request failed");
  const double a = median(through), b = median(straight);
  state.counters["gateway_median_us"] = a;
  state.counters["direct_median_us"] = b;
  state.counters["added_median_us"] = a - b;
}

constexpr int kPerConnection = 100;

void drive(benchmark::State& state, bool through_gateway) {
  auto& g = gateway();
  if (!g.handle) return state.SkipWithError("the gateway did not start");
  const int conns = static_cast<int>(state.range(0));
  const std::uint16_t port = through_gateway ? g.handle->port() : forwarder().port();
  // The forwarder relays the upstream's own events untranslated.
  const std::string_view marker = through_gateway ? "message_stop" : "response.completed";
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < conns; ++i)
      clients.emplace_back([&] {
        for (int n = 0; n < kPerConnection; ++n)
          if (!one_request(port, g.handle->token(), marker)) ++failures;
      });
    for (auto& t : clients) t.join();
  }
  if (failures) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * conns * kPerConnection);
}
void BM_Gateway(benchmark::State& s) {
  drive(s, true);
}
void BM_Forwarder(benchmark::State& s) {
  drive(s, false);
}

void drive_chat(benchmark::State& state, bool through_gateway) {
  auto& g = unified_gateway();
  if (!g.handle) return state.SkipWithError("the unified gateway did not start");
  const int conns = static_cast<int>(state.range(0));
  const std::uint16_t port = through_gateway ? g.handle->port() : messages_forwarder().port();
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < conns; ++i)
      clients.emplace_back([&, i] {
        const std::string session = "bench-" + std::to_string(i);
        for (int n = 0; n < kPerConnection; ++n)
          if (!chat_request(port, g.handle->token(), through_gateway, session)) ++failures;
      });
    for (auto& t : clients) t.join();
  }
  if (failures) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * conns * kPerConnection);
}
void BM_ChatGateway(benchmark::State& s) {
  drive_chat(s, true);
}
void BM_ChatForwarder(benchmark::State& s) {
  drive_chat(s, false);
}

void BM_KeyRouteGateway(benchmark::State& state) {
  auto& g = key_route_gateway();
  if (!g.handle) return state.SkipWithError("the gateway did not start");
  const int conns = static_cast<int>(state.range(0));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < conns; ++i)
      clients.emplace_back([&, i] {
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Host", "127.0.0.1"},
            {"X-Dorv-Gateway-Token", g.handle->token()},
            {"x-claude-code-session-id", "bench-" + std::to_string(i)},
            {"Content-Type", "application/json"}};
        for (int n = 0; n < kPerConnection; ++n) {
          dorv::test::HttpConnection c(g.handle->port());
          auto r = c.request("POST", "/v1/messages", headers, kKeyRouteMessages);
          if (!r.ok || r.status != 200 || r.body.find("message_stop") == std::string::npos)
            ++failures;
        }
      });
    for (auto& t : clients) t.join();
  }
  if (failures) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * conns * kPerConnection);
}

// The translation alone, per dialect: one request into Messages, and one Messages answer stream
// into the dialect's stream (time per event of the 6-event answer).
const std::string kResponsesRequest =
    R"({"model":"claude-opus-4-7","instructions":"be brief","input":[{"role":"user","content":"hi"},)"
    R"({"type":"function_call","call_id":"c1","name":"Bash","arguments":"{\"command\":\"ls\"}"},)"
    R"({"type":"function_call_output","call_id":"c1","output":"a b"}],"tools":[{"type":"function",)"
    R"("name":"Bash","parameters":{"type":"object","properties":{"command":{"type":"string"}}}}]})";
const std::string kChatRequest =
    R"({"model":"claude-opus-4-7","messages":[{"role":"system","content":"be brief"},{"role":"user",)"
    R"("content":"hi"},{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":)"
    R"({"name":"Bash","arguments":"{\"command\":\"ls\"}"}}]},{"role":"tool","tool_call_id":"c1",)"
    R"("content":"a b"}],"tools":[{"type":"function","function":{"name":"Bash","parameters":)"
    R"({"type":"object","properties":{"command":{"type":"string"}}}}}]})";
const std::string kCompletionsRequest = R"({"model":"claude-opus-4-7","prompt":"say hi"})";
const std::string kGeminiRequest =
    R"({"systemInstruction":{"parts":[{"text":"be brief"}]},"contents":[{"role":"user","parts":)"
    R"([{"text":"hi"}]},{"role":"model","parts":[{"functionCall":{"name":"Bash","args":)"
    R"({"command":"ls"}}}]},{"role":"user","parts":[{"functionResponse":{"name":"Bash",)"
    R"("response":{"result":"a b"}}}]}],"tools":[{"functionDeclarations":[{"name":"Bash",)"
    R"("parameters":{"type":"OBJECT","properties":{"command":{"type":"STRING"}}}}]}]})";

constexpr const char* kDialectNames[] = {"chat", "completions", "responses", "gemini"};

void BM_TranslateRequest(benchmark::State& state) {
  const int dialect = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bool ok = false;
    if (dialect == 0)
      ok = static_cast<bool>(dorv::openai_ingress::translate_chat_request(kChatRequest));
    if (dialect == 1)
      ok = static_cast<bool>(
          dorv::completions_ingress::translate_completions_request(kCompletionsRequest));
    if (dialect == 3)
      ok = static_cast<bool>(
          dorv::gemini_client_ingress::translate_request("claude-opus-4-7", false, kGeminiRequest));
    if (dialect == 2)
      ok = static_cast<bool>(
          dorv::responses_ingress::responses_request_to_messages(kResponsesRequest));
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(kDialectNames[dialect]);
}
void BM_TranslateStream(benchmark::State& state) {
  const int dialect = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string out =
        dialect == 0   ? dorv::openai_ingress::chat_stream_body("m", kMessagesAnswer)
        : dialect == 1 ? dorv::completions_ingress::completion_stream_body(kMessagesAnswer, "m")
        : dialect == 2 ? dorv::responses_ingress::responses_sse_from_messages("m", kMessagesAnswer)
                       : dorv::gemini_client_ingress::stream_route_body("m", kMessagesAnswer);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 6);  // events per answer
  state.SetLabel(kDialectNames[dialect]);
}

// A long Codex conversation: tool calls with their results, thinking, images, a system prompt
// and tool schemas; its newest turn holds one of each block a user turn holds.
std::string long_messages_request() {
  std::string m = R"({"model":"claude-opus-4-7","max_tokens":100,"stream":true,)"
                  R"("metadata":{"user_id":"u"},"system":[{"type":"text","text":"Be brief.",)"
                  R"("cache_control":{"type":"ephemeral"}}],"tools":[)";
  for (int t = 0; t < 8; ++t) {
    if (t) m += ',';
    m += R"({"name":"Tool)" + std::to_string(t) +
         R"(","description":"does things","input_schema":{"type":"object","properties":)"
         R"({"command":{"type":"string"},"timeout":{"type":"number"}},"required":["command"]}})";
  }
  m += R"(],"thinking":{"type":"enabled","budget_tokens":2048},"messages":[)";
  for (int i = 0; i < 20; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    m += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
         (i ? "toolu_" + std::to_string(i - 1) : std::string("none")) +
         R"(","content":[{"type":"text","text":"a.txt b.txt c.txt"}]},{"type":"text",)"
         R"("text":"go on with the next step please"}]},)";
    m += R"({"role":"assistant","content":[{"type":"thinking","thinking":"why","signature":"s"},)"
         R"({"type":"text","text":"Let me look at the files."},{"type":"tool_use","id":")" +
         id + R"(","name":"Tool1","input":{"command":"ls -la","timeout":30}}]},)";
  }
  m += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_19",)"
       R"("content":"done"},{"type":"image","source":{"type":"base64","media_type":"image/png",)"
       R"("data":"iVBORw0KGgo="}},{"type":"text","text":"and now?"}]}]})";
  return m;
}
const std::string kLongMessages = long_messages_request();

void BM_ReadMessagesRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = dorv::messages_api::parse_messages_request(kLongMessages);
    if (!r) return state.SkipWithError("the request did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLongMessages.size()));
}
void BM_CodexTurnInput(benchmark::State& state) {
  const dorv::codex_translate::SpillSettings keep_whole{0, {}};
  for (auto _ : state) {
    auto r = dorv::messages_api::parse_messages_request(kLongMessages);
    if (!r) return state.SkipWithError("the request did not read");
    const auto shell_ids = dorv::codex_translate::collect_shell_call_ids(r->messages);
    std::vector<dorv::messages_api::InputItem> items;
    for (const auto& m : r->messages) {
      if (!dorv::codex_translate::translate_message(m, items, shell_ids, keep_whole))
        return state.SkipWithError("a message did not translate");
    }
    auto values = dorv::codex_translate::collect_translated_values(items);
    benchmark::DoNotOptimize(values);
  }
}

// The process's resident and peak memory in KiB.
std::pair<double, double> memory_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6));
  }
  return {rss, hwm};
}

void BM_Memory(benchmark::State& state) {
  auto& g = gateway();
  if (!g.handle) return state.SkipWithError("the gateway did not start");
  auto run = [&](int total) {
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
      clients.emplace_back([&] {
        while (next.fetch_add(1) < total)
          if (!one_request(g.handle->port(), g.handle->token())) ++failures;
      });
    for (auto& t : clients) t.join();
    return failures.load();
  };
  int failures = 0;
  for (auto _ : state) {
    failures += run(1'000);
    const auto warm = memory_kib();
    failures += run(10'000);
    const auto after = memory_kib();
    state.counters["rss_warm_kib"] = warm.first;
    state.counters["rss_after_10k_kib"] = after.first;
    state.counters["peak_kib"] = after.second;
  }
  if (failures) state.SkipWithError("a request failed");
}

BENCHMARK(BM_AddedTime)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gateway)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forwarder)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatGateway)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatForwarder)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyRouteGateway)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateRequest)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateStream)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMessagesRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodexTurnInput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
