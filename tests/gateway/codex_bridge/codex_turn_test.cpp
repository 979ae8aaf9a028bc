// The Codex road over real sockets: a client speaks Messages to the gateway, which speaks
// Responses to a scripted loopback Codex backend (success, a rejected credential, repeated 503s,
// a stream cut mid-way, a slow first byte), and the exact bytes that come back.
#include "gateway/codex_bridge/codex_turn.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/messages_route.hpp"
#include "gateway/codex_bridge/relay_calls.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/upstream_client.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/serve_transport.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::codex_bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The model manifest is asked of a closed loopback port: no test reaches the network. Set before
// main, while no thread runs.
[[maybe_unused]] const bool kOfflineManifest =
    ::setenv("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/m.json", 1) == 0;
using namespace std::chrono_literals;

std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) {
    const auto type = Json::parse(e).value("type", "");
    out += "event: " + type + "\ndata: " + e + "\n\n";
  }
  return out;
}

// A plain text answer: created, one message item with two deltas, completed with usage.
std::string text_answer(std::string_view text_a = "Hel", std::string_view text_b = "lo") {
  return sse({
      R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-test"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1"}})",
      fmt::format(R"({{"type":"response.output_text.delta","output_index":0,"delta":"{}"}})",
                  text_a),
      fmt::format(R"({{"type":"response.output_text.delta","output_index":0,"delta":"{}"}})",
                  text_b),
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message"}})",
      R"({"type":"response.completed","response":{"model":"gpt-test","usage":{"input_tokens":120,"input_tokens_details":{"cached_tokens":20},"output_tokens":7}}})",
  });
}

// One step of the backend's script: what it writes for one request.
struct Step {
  std::uint16_t status = 200;
  std::string body;
  bool cut = false;  // the body is sent and the connection closed with no end of the stream
  std::chrono::milliseconds first_byte_delay{0};
  std::chrono::milliseconds pause{0};  // after `body`, before `rest`
  std::string rest;
};

class ScriptedCodex {
 public:
  explicit ScriptedCodex(std::vector<Step> script) : script_(std::move(script)) {
    http_server::Limits limits;
    auto s = http_server::Server::bind_loopback(
        0, limits, [this](http_server::Request r) { serve(std::move(r)); });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    EXPECT_TRUE(server_->start("codex-script"));
  }
  ~ScriptedCodex() { server_->stop(); }
  std::string base_url() const {
    return fmt::format("http://127.0.0.1:{}/backend-api/codex", server_->port());
  }
  std::vector<Json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> raw_bodies() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  std::vector<std::vector<http_server::Header>> headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  void serve(http_server::Request r) {
    Step step;
    {
      std::lock_guard lock(mu_);
      auto body = r.read_body(64 << 20);
      requests_.push_back(body ? Json::parse(*body, nullptr, false) : Json());
      raw_.push_back(body ? *body : std::string());
      headers_.push_back(r.headers());
      auth_.push_back(std::string(r.header("authorization").value_or("")));
      paths_.push_back(std::string(r.target()));
      step = next_ < script_.size() ? script_[next_++] : Step{500, "script ended"};
    }
    std::this_thread::sleep_for(step.first_byte_delay);
    auto w = std::move(r).respond_raw();
    const bool events = step.status == 200;
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nConnection: close\r\n",
                                   step.status, events ? "text/event-stream" : "application/json");
    if (!step.cut)
      head += fmt::format("Content-Length: {}\r\n", step.body.size() + step.rest.size());
    w.write(head + "\r\n" + step.body);
    if (step.rest.empty()) return;
    std::this_thread::sleep_for(step.pause);
    w.write(step.rest);
  }

  std::mutex mu_;
  std::vector<Step> script_;
  std::size_t next_ = 0;
  std::vector<Json> requests_;
  std::vector<std::string> auth_, paths_, raw_;
  std::vector<std::vector<http_server::Header>> headers_;
  std::unique_ptr<http_server::Server> server_;
};

// The whole reply: read until the gateway closes the connection.
std::string exchange(std::uint16_t port, std::string_view request) {
  test::HttpConnection c(port);
  if (!c.connected() || !c.send(request)) return "connect failed";
  return c.read_until(std::string_view("\0", 1));
}

// The chunks of a chunked body, in order; the last one empty when the body was ended.
std::vector<std::string> chunks_of(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    const auto nl = body.find("\r\n");
    if (nl == std::string_view::npos) break;
    const auto len = std::stoul(std::string(body.substr(0, nl)), nullptr, 16);
    out.emplace_back(body.substr(nl + 2, len));
    body.remove_prefix(nl + 2 + len + 2);
    if (len == 0) break;
  }
  return out;
}

struct Fixture {
  test::TempDir tmp{"dorv-codex-turn"};
  fs::path dir = tmp.path();
  ScriptedCodex backend;
  std::unique_ptr<GatewayHandle> gateway;

  explicit Fixture(std::vector<Step> script, GatewayOptions o = {}) : backend(std::move(script)) {
    o.request_log_path = dir / "bridge.jsonl";
    o.served_model = "gpt-test";
    o = set_codex_upstream_base_url(std::move(o), backend.base_url());
    auto h = start_gateway(std::move(o));
    EXPECT_TRUE(h);
    if (h) gateway = std::move(*h);
  }
  ~Fixture() { gateway.reset(); }
  std::string post(std::string_view body, std::string_view extra = "") {
    return exchange(gateway->port(),
                    fmt::format("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}"
                                "\r\n{}",
                                gateway->token(), body.size(), extra, body));
  }
  // A request of the unified gateway, which takes its token in its own header.
  std::string post_unified(std::string_view path, std::string_view body) {
    return exchange(gateway->port(),
                    fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nX-Dorv-Gateway-Token: {}\r\n"
                                "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                path, gateway->token(), body.size(), body));
  }
  std::string log() {
    EXPECT_TRUE(gateway->shutdown());
    std::ifstream in(dir / "bridge.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::string messages_body(bool stream, std::string_view model = "claude-opus-4-7") {
  Json b = Json::parse(
      R"({"max_tokens":100,"system":"Be brief.","messages":[{"role":"user","content":"hi"}],
    "tools":[{"name":"Bash","description":"run","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}]})");
  b["model"] = model;
  b["stream"] = stream;
  return b.dump();
}

std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

TEST(CodexTurn, StreamedTurnRelaysTranslatedEventsExactly) {
  Fixture f({{200, text_answer()}});
  const auto reply = f.post(messages_body(true));
  ASSERT_TRUE(reply.starts_with(kSseHead)) << reply;
  const auto chunks = chunks_of(std::string_view(reply).substr(kSseHead.size()));
  ASSERT_EQ(chunks.size(), 8u) << reply;
  EXPECT_TRUE(
      chunks[0].starts_with("event: message_start\ndata: {\"type\":\"message_start\","
                            "\"message\":{\"id\":\"msg_"));
  EXPECT_EQ(chunks[1],
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
            "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
  EXPECT_EQ(chunks[2],
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n");
  EXPECT_EQ(chunks[4],
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
  EXPECT_EQ(chunks[5],
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
            "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":100,"
            "\"output_tokens\":7,\"cache_read_input_tokens\":20}}\n\n");
  EXPECT_EQ(chunks[6], "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  EXPECT_EQ(chunks[7], "");

  // What went upstream: the launch's model for a Claude name, the system prompt as
  // instructions, the tool, a stream that the backend does not store.
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "gpt-test");
  EXPECT_EQ(sent[0]["instructions"], "Be brief.");
  EXPECT_EQ(sent[0]["stream"], true);
  EXPECT_EQ(sent[0]["store"], false);
  EXPECT_EQ(sent[0]["tools"][0]["name"], "Bash");
  EXPECT_EQ(sent[0]["input"][0]["content"][0]["text"], "hi");
  EXPECT_EQ(f.backend.authorizations()[0], "Bearer dorv-codex-test-bridge");
}

TEST(CodexTurn, CollectedTurnAnswersOneJsonWithTheToolCall) {
  const std::string tool_answer = sse({
      R"({"type":"response.created","response":{"model":"gpt-test"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"Bash"}})",
      R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"command\":"})",
      R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"\"ls\"}"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"Bash","arguments":"{\"command\":\"ls\"}"}})",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3}}})",
  });
  Fixture f({{200, tool_answer}, {200, text_answer("do", "ne")}});
  const auto reply = f.post(messages_body(false));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << reply;
  const auto answer = Json::parse(body_of(reply));
  EXPECT_EQ(answer["stop_reason"], "tool_use");
  EXPECT_EQ(answer["content"][0]["type"], "tool_use");
  EXPECT_EQ(answer["content"][0]["id"], "call_1");
  EXPECT_EQ(answer["content"][0]["input"], Json::parse(R"({"command":"ls"})"));

  // The tool's result goes back as the call's output on the next turn.
  Json next = Json::parse(messages_body(false));
  next["messages"].push_back({{"role", "assistant"}, {"content", answer["content"]}});
  next["messages"].push_back(Json::parse(
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"a.txt"}]})"));
  const auto second = Json::parse(body_of(f.post(next.dump())));
  EXPECT_EQ(second["content"][0]["text"], "done");
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& input = sent[1]["input"];
  ASSERT_EQ(input.size(), 3u) << input.dump();
  EXPECT_EQ(input[1]["type"], "function_call");
  EXPECT_EQ(input[1]["arguments"], R"({"command":"ls"})");
  EXPECT_EQ(input[2]["type"], "function_call_output");
  EXPECT_EQ(input[2]["output"], "a.txt");
}

// Items the backend reports only once finished (no "added", no deltas) still reach the client,
// streamed and collected, each exactly once.
TEST(CodexTurn, ItemsReportedOnlyWhenDoneBecomeBlocks) {
  const std::string done_only = sse({
      R"({"type":"response.created","response":{"model":"gpt-test"}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"Let me "},{"type":"output_text","text":"look."}]}})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","call_id":"call_9","name":"Bash","arguments":"{\"command\":\"ls\"}"}})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","call_id":"call_9","name":"Bash","arguments":"{\"command\":\"ls\"}"}})",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3}}})",
  });
  Fixture f({{200, done_only}, {200, done_only}});
  const auto answer = Json::parse(body_of(f.post(messages_body(false))));
  ASSERT_EQ(answer["content"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["content"][0]["text"], "Let me look.");
  EXPECT_EQ(answer["content"][1]["id"], "call_9");
  EXPECT_EQ(answer["content"][1]["input"], Json::parse(R"({"command":"ls"})"));
  EXPECT_EQ(answer["stop_reason"], "tool_use");

  const auto reply = f.post(messages_body(true));
  const auto chunks = chunks_of(std::string_view(reply).substr(kSseHead.size()));
  std::vector<std::string> deltas;
  std::size_t starts = 0;
  for (const auto& c : chunks) {
    if (c.starts_with("event: content_block_start")) ++starts;
    if (c.starts_with("event: content_block_delta")) deltas.push_back(c);
  }
  EXPECT_EQ(starts, 2u) << reply;
  ASSERT_EQ(deltas.size(), 2u) << reply;
  EXPECT_NE(deltas[0].find(R"("text":"Let me look.")"), std::string::npos) << deltas[0];
  EXPECT_NE(deltas[1].find(R"("partial_json":"{\"command\":\"ls\"}")"), std::string::npos)
      << deltas[1];
}

// The placeholder credential of a configured backend cannot be renewed: its rejection is the
// answer (a renewed subscription login is the upstream client's own test).
TEST(CodexTurn, ARejectedFixedCredentialIsAnsweredAtOnce) {
  Fixture f({{401, R"({"error":{"message":"expired"}})"}, {200, text_answer()}});
  const auto reply = f.post(messages_body(false));
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(f.backend.requests().size(), 1u);
  EXPECT_NE(f.log().find(R"("event":"upstream_attempt")"), std::string::npos);
}

// An attempt that announced the response and then fell silent past the first-output deadline is
// tried again; the client sees the second attempt's answer alone, its message started once.
TEST(CodexTurn, ASilentAttemptIsRetriedUnseen) {
  GatewayOptions o;
  o.upstream_call_timeout = std::chrono::milliseconds(1000);  // the first-output deadline
  const std::string created =
      sse({R"({"type":"response.created","response":{"model":"gpt-test"}})"});
  Fixture f({{200, created, false, 0ms, 4000ms, text_answer("Lat", "e")}, {200, text_answer()}},
            std::move(o));
  const auto streamed = f.post(messages_body(true));
  ASSERT_TRUE(streamed.starts_with(kSseHead)) << streamed;
  EXPECT_EQ(f.backend.requests().size(), 2u);
  std::size_t starts = 0;
  for (auto at = streamed.find("event: message_start"); at != std::string::npos;
       at = streamed.find("event: message_start", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << streamed;
  EXPECT_NE(streamed.find("\"Hel\""), std::string::npos);
  EXPECT_EQ(streamed.find("\"Lat\""), std::string::npos);
  EXPECT_NE(streamed.find("event: message_stop"), std::string::npos);
}

TEST(CodexTurn, RepeatedUnavailableEndsInOneFailureAnswer) {
  // A server error without a transient sign is tried twice, an empty one four times.
  {
    Fixture f({{500, "busy"}, {500, "busy"}, {200, text_answer()}});
    const auto reply = f.post(messages_body(false));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;
    EXPECT_EQ(f.backend.requests().size(), 2u);
  }
  Fixture f({{503, ""}, {503, ""}, {503, "Service Unavailable"}, {503, ""}, {200, text_answer()}});
  const auto reply = f.post(messages_body(true));
  // Nothing reached the client before the failure, so it is a JSON answer, not a stream.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\n"))
      << reply;
  const auto body = Json::parse(body_of(reply));
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["message"], "upstream provider returned status 503");
  EXPECT_EQ(f.backend.requests().size(), 4u);
  const auto log = f.log();
  EXPECT_NE(log.find(R"("event":"pipeline_failure")"), std::string::npos) << log;
}

TEST(CodexTurn, StreamCutMidwayEndsTheBodyWithoutMessageStop) {
  const std::string partial = sse({
      R"({"type":"response.created","response":{"model":"gpt-test"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
      R"({"type":"response.output_text.delta","output_index":0,"delta":"Hal"})",
  });
  Fixture f({{200, partial, true}, {200, partial, true}});
  const auto streamed = f.post(messages_body(true));
  ASSERT_TRUE(streamed.starts_with(kSseHead)) << streamed;
  const auto chunks = chunks_of(std::string_view(streamed).substr(kSseHead.size()));
  // The open block is stopped and the client told the answer broke off, in fixed words.
  ASSERT_EQ(chunks.size(), 6u) << streamed;
  EXPECT_NE(chunks[2].find("\"Hal\""), std::string::npos);
  EXPECT_EQ(chunks[3],
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
  EXPECT_EQ(chunks[4],
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
            "\"message\":\"upstream provider error\"}}\n\n");
  EXPECT_EQ(chunks[5], "");
  EXPECT_EQ(streamed.find("message_stop"), std::string::npos);

  const auto collected = f.post(messages_body(false));
  EXPECT_TRUE(collected.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << collected;
  EXPECT_EQ(Json::parse(body_of(collected))["error"]["message"], "upstream unreachable");
}

// A streamed answer is written under the upstream read time-out, not the short head time-out: a
// client that pauses before reading a large answer still gets all of it.
TEST(CodexTurn, ASlowReaderOfAStreamedAnswerGetsItWhole) {
  // 8 MiB in 128 deltas: more than the socket buffers between gateway and client hold.
  const std::string piece(64 << 10, 'a');
  std::vector<std::string> events = {
      R"({"type":"response.created","response":{"model":"gpt-test"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1"}})"};
  for (int i = 0; i < 128; ++i)
    events.push_back(fmt::format(
        R"({{"type":"response.output_text.delta","output_index":0,"delta":"{}"}})", piece));
  events.push_back(
      R"({"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":1}}})");
  GatewayOptions o;
  o.head_timeout = std::chrono::milliseconds(300);
  o.upstream_read_timeout = std::chrono::seconds(60);
  Fixture f({{200, sse(events)}}, std::move(o));
  const auto body = messages_body(true);
  test::HttpConnection c(f.gateway->port());
  ASSERT_TRUE(
      c.send(fmt::format("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                         "{}\r\nContent-Type: application/json\r\nContent-Length: "
                         "{}\r\n\r\n{}",
                         f.gateway->token(), body.size(), body)));
  std::string reply = c.read_until("event: content_block_delta");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // well past the head time-out
  reply += c.read_until("event: message_stop");
  EXPECT_NE(reply.find("event: message_stop"), std::string::npos) << reply.substr(0, 2000);
  EXPECT_GT(reply.size(), 128 * piece.size());
}

TEST(CodexTurn, SlowFirstByteStillServes) {
  Fixture f({{200, text_answer(), false, 400ms}});
  const auto reply = f.post(messages_body(false));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(Json::parse(body_of(reply))["content"][0]["text"], "Hello");
}

TEST(CodexTurn, InBandErrorOfACollectedStreamIsAFailureAnswer) {
  Fixture f(
      {{200,
        sse({R"({"type":"response.created","response":{}})",
             R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded","message":"slow down"}}})"})}});
  const auto reply = f.post(messages_body(false));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << reply;
  EXPECT_EQ(Json::parse(body_of(reply))["error"]["type"], "rate_limit_error");
}

TEST(CodexTurn, InBandErrorWithNullMembersBeforeAnyOutput) {
  Fixture f({{200, sse({R"({"type":"error","code":null,"message":null,"param":null})"})}});
  const auto reply = f.post(messages_body(true));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json"))
      << reply;
  EXPECT_EQ(Json::parse(body_of(reply))["error"]["message"], "upstream provider error");
}

// The message was announced but no block started when the backend failed: the client gets the
// failure answer alone, not a stream that began and broke.
TEST(CodexTurn, AnErrorAfterTheAnnouncementButBeforeContentIsAPlainAnswer) {
  Fixture f(
      {{200,
        sse({R"({"type":"response.created","response":{"model":"gpt-test"}})",
             R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded"}}})"})}});
  const auto reply = f.post(messages_body(true));
  EXPECT_FALSE(reply.starts_with(kSseHead)) << reply;
  EXPECT_EQ(reply.find("message_start"), std::string::npos) << reply;
}

TEST(CodexTurn, AnErrorAfterTextStopsTheBlockAndTellsTheClient) {
  Fixture f(
      {{200,
        sse({R"({"type":"response.created","response":{"model":"gpt-test"}})",
             R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
             R"({"type":"response.output_text.delta","output_index":0,"delta":"Hi"})",
             R"({"type":"error","code":"server_error","message":"secret words"})",
             R"({"type":"response.output_text.delta","output_index":0,"delta":"late"})"})}});
  const auto streamed = f.post(messages_body(true));
  ASSERT_TRUE(streamed.starts_with(kSseHead)) << streamed;
  const auto chunks = chunks_of(std::string_view(streamed).substr(kSseHead.size()));
  ASSERT_EQ(chunks.size(), 6u) << streamed;
  EXPECT_TRUE(chunks[3].starts_with("event: content_block_stop\n")) << chunks[3];
  EXPECT_TRUE(chunks[4].starts_with("event: error\n")) << chunks[4];
  EXPECT_EQ(streamed.find("secret words"), std::string::npos);
  EXPECT_EQ(streamed.find("late"), std::string::npos);
}

TEST(CodexTurn, StopReasonsOfTheTerminalEvent) {
  struct Case {
    std::string terminal;
    bool tool;
    std::string stop_reason;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response.incomplete","response":{}})", false, "max_tokens"},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       false, "max_tokens"},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})",
       false, "refusal"},
      {R"({"type":"response.completed","response":{"stop_reason":"pause_turn"}})", false,
       "pause_turn"},
      {R"({"type":"response.completed","response":{"stop_reason":"something new"}})", false,
       "end_turn"},
      {R"({"type":"response.incomplete","response":{}})", true, "tool_use"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events = {R"({"type":"response.created","response":{}})"};
    if (c.tool) {
      events.push_back(
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"Bash","arguments":"{}"}})");
    } else {
      events.push_back(
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"x"}]}})");
    }
    events.push_back(c.terminal);
    Fixture f({{200, sse(events)}});
    const auto reply = f.post(messages_body(false));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(Json::parse(body_of(reply))["stop_reason"], c.stop_reason) << c.terminal;
  }
}

TEST(CodexTurn, RepeatedLargeUncachedTurnsTripTheFuse) {
  const std::string large = sse({
      R"({"type":"response.created","response":{}})",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":100000,"input_tokens_details":{"cached_tokens":0},"output_tokens":1}}})",
  });
  Fixture f({{200, large}, {200, large}, {200, large}, {200, large}, {200, large}});
  const std::string session = "x-claude-code-session-id: s1\r\n";
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(f.post(messages_body(false), session).starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  const auto refused = f.post(messages_body(false), session);
  EXPECT_EQ(refused, response_bytes(400, "application/json", fuse_refusal_body()));
  EXPECT_EQ(f.backend.requests().size(), 4u);
  // Another session is not stopped.
  EXPECT_TRUE(f.post(messages_body(false), "x-claude-code-session-id: s2\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  const auto log = f.log();
  EXPECT_NE(log.find(R"("event":"cache_health_fuse_refused","conversation_scope":"main")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("state":"fuse_tripped")"), std::string::npos);
}

TEST(CodexTurn, ModelRulesRefuseUnknownAndUnservedNames) {
  Fixture f({});
  const auto unknown = f.post(messages_body(false, "gpt-9"));
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 400 Bad Request\r\n")) << unknown;
  EXPECT_EQ(body_of(unknown),
            "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":"
            "\"unknown dorv Codex model 'gpt-9'; available IDs: " +
                codex_slot_names() + "\"}}");
  const auto other = f.post(messages_body(false, "deepseek-v4-pro"));
  EXPECT_NE(body_of(other).find("this Codex gateway is not serving it"), std::string::npos)
      << other;
  EXPECT_EQ(f.post("{"), error_response_bytes(400));
  EXPECT_TRUE(f.backend.requests().empty());
  const auto log = f.log();
  EXPECT_NE(log.find(R"("reason":"unknown_model","model":"gpt-9")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("reason":"model_not_served_here")"), std::string::npos);
  EXPECT_NE(log.find(R"("reason":"invalid_json")"), std::string::npos);
}

// The envelope's model goes through the Codex slot resolver: the launch's model for a Claude name,
// and an effort qualifier in the resolver's words (a word, a thinking budget, "auto" for none).
TEST(CodexTurn, TheEnvelopeModelComesFromTheSlotResolver) {
  struct Case {
    const char* model;
    const char* sent_model;  // none: refused before anything is sent
    const char* effort;
  };
  const Case cases[] = {
      {"Claude-Sonnet-5", "gpt-test", "medium"}, {"gpt-test@HIGH", "gpt-test", "high"},
      {"gpt-test@4096", "gpt-test", "medium"},   {"gpt-test@30000", "gpt-test", "xhigh"},
      {"gpt-test@auto", "gpt-test", "medium"},   {"gpt-test@loud", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Fixture f({{200, text_answer()}});
    const auto reply = f.post(messages_body(false, c.model));
    const auto sent = f.backend.requests();
    if (!c.sent_model) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
      EXPECT_NE(body_of(reply).find("unknown reasoning effort 'loud' \u2014 valid efforts are "
                                    "none, low, medium, high, xhigh, max"),
                std::string::npos)
          << reply;
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["model"], c.sent_model);
    EXPECT_EQ(sent[0]["reasoning"]["effort"], c.effort) << sent[0].dump();
  }
}

TEST(CodexTurn, AllowListRefusesOtherCodexModels) {
  EXPECT_TRUE(model_allowed({}, "anything"));
  EXPECT_TRUE(model_allowed({"gpt-a"}, " GPT-A "));
  EXPECT_TRUE(model_allowed({"gpt-a"}, "claude-opus-4-7"));
  EXPECT_FALSE(model_allowed({"gpt-a"}, "claude-haiku-4-5"));
  GatewayOptions o;
  o.allowed_models = {"gpt-a"};
  Fixture f({{200, text_answer()}}, o);
  const auto refused = f.post(messages_body(false, "dorv-claude-codex-terra"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused;
  EXPECT_NE(body_of(refused).find("allowed models: gpt-a"), std::string::npos) << refused;
  EXPECT_TRUE(f.post(messages_body(false)).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(f.log().find(R"("reason":"model_not_allowed","model":"dorv-claude-codex-terra")"),
            std::string::npos);
}

TEST(CodexTurn, ModelRewriteOfCodexEntries) {
  GatewayOptions o;
  o.served_model = "gpt-6.1-sol";
  o.catalog_model_id = "codex-sol";
  EXPECT_EQ(apply_model_rules(o, "codex-sol").rewritten, "gpt-6.1-sol");
  const auto names = codex_slot_names();
  EXPECT_TRUE(names.starts_with("dorv-claude-codex-sol, dorv-claude-codex-terra")) << names;
  GatewayOptions plain;
  const auto claude = apply_model_rules(plain, "claude-opus-4-7");
  EXPECT_TRUE(claude.accepted && claude.anthropic_name && !claude.rewritten);
  const auto haiku = apply_model_rules(plain, "claude-haiku-4-5");
  EXPECT_TRUE(haiku.accepted && !haiku.anthropic_name);
  EXPECT_TRUE(apply_model_rules(plain, "").accepted);
  const auto q = apply_model_rules(plain, "codex-sol(high)");
  ASSERT_TRUE(q.rewritten);
  EXPECT_TRUE(q.rewritten->ends_with("@high")) << *q.rewritten;
}

TEST(CodexTurn, SyntheticScopesGroupOneClientConversation) {
  GatewayOptions o;
  std::atomic<bool> shutdown{false};
  ConversationStore store(4);
  FuseState fuse;
  StatusSink status;
  TurnContext c{o, shutdown, store, fuse, status, nullptr, true, "INST", std::nullopt};
  const auto a =
      Json::parse(R"({"prompt_cache_key":"k1","messages":[{"role":"user","content":"a"}]})");
  const auto b =
      Json::parse(R"({"prompt_cache_key":"k1","messages":[{"role":"user","content":"b"}]})");
  EXPECT_EQ(derive_conversation_id(c, a), "bridge-INST-p" + short_hash("client:k1") + "-main");
  EXPECT_EQ(derive_conversation_id(c, a), derive_conversation_id(c, b));
  // Without a key, the opening of the conversation decides.
  const auto p1 = Json::parse(
      R"({"model":"m","system":"s","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"x"}]})");
  const auto p2 =
      Json::parse(R"({"model":"m","system":"s","messages":[{"role":"user","content":"a"}]})");
  EXPECT_EQ(derive_conversation_id(c, p1), derive_conversation_id(c, p2));
  EXPECT_EQ(derive_conversation_id(c, p2),
            "bridge-INST-p" +
                short_hash(R"(prefix:["m","s",null,null,{"role":"user","content":"a"}])") +
                "-main");
  c.agent_id = "sub";
  EXPECT_EQ(derive_conversation_id(c, a),
            "bridge-INST-p" + short_hash("client:k1") + "-agent-" + short_hash("sub"));
  c.synthetic_scope = false;
  EXPECT_FALSE(derive_conversation_id(c, a));
}

TEST(ConversationStore, EvictsTheLeastRecentlyUsedIdleConversation) {
  ConversationStore store(2);
  auto a = store.acquire("a");
  auto b = store.acquire("b");
  ASSERT_TRUE(a && b);
  a->reset();  // a is idle, b is held by a turn
  auto c = store.acquire("c");
  ASSERT_TRUE(c);
  EXPECT_FALSE(store.contains("a"));
  EXPECT_TRUE(store.contains("b"));
  EXPECT_EQ(store.size(), 2u);
  // Every conversation busy: the new one is refused, the others keep working.
  auto d = store.acquire("d");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "bridge conversation capacity reached");
  EXPECT_TRUE(store.acquire("b"));
}

TEST(ConversationStore, ThirtyThirdConversationDoesNotRefuseForGood) {
  ConversationStore store(32);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(store.acquire("c" + std::to_string(i))) << i;
  EXPECT_EQ(store.size(), 32u);
}

TEST(CodexTurn, SideRequestsAndPhases) {
  EXPECT_EQ(side_conversation_key(R"({"tools":[],"system":"t"})", "conv"),
            "conv-side-" + short_hash("\"t\""));
  EXPECT_EQ(side_conversation_key(R"({"tools":[]})", "conv"), "conv-side-" + short_hash(""));
  EXPECT_FALSE(side_conversation_key(R"({"tools":[],"thinking":{}})", "conv"));
  EXPECT_FALSE(side_conversation_key(R"({"tools":[{}]})", "conv"));
  EXPECT_FALSE(side_conversation_key("{", "conv"));
  EXPECT_EQ(request_phase(R"({"messages":[{"role":"assistant"}]})"), "continuation");
  EXPECT_EQ(request_phase(R"({"messages":[{"role":"user"}]})"), "initial");
  EXPECT_EQ(request_phase("nope"), "initial");
  const auto id = new_message_id();
  EXPECT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("msg_"));
}

TEST(CodexTurn, WithoutALoginTheTurnSaysItHasNoCredentials) {
  GatewayOptions o;
  o.request_log_path.reset();
  auto h = start_gateway(o);
  ASSERT_TRUE(h);
  const std::string body = messages_body(false);
  const auto reply = exchange(
      (*h)->port(), fmt::format("POST /v1/messages HTTP/1.1\r\nAuthorization: Bearer {}\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                (*h)->token(), body.size(), body));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;
  EXPECT_EQ(Json::parse(body_of(reply))["error"]["message"],
            "the Codex bridge has no upstream credentials");
}

// Clients of the other dialects on the Codex route of the unified gateway: the turn's answer,
// whole or streamed, reaches each in its own shape, and a refused turn in its error shape.
TEST(CodexTurn, OtherDialectClientsGetTheCodexAnswerRestored) {
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    std::vector<std::string> expected;  // in the body, in this order
  };
  const std::string chat =
      R"({"model":"dorv-claude-codex-sol","messages":[{"role":"user","content":"hi"}])";
  const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  const std::vector<Case> cases = {
      {"/v1/chat/completions",
       chat + "}",
       "application/json",
       {R"("object":"chat.completion")", R"("content":"Hello")", R"("finish_reason":"stop")"}},
      {"/v1/chat/completions",
       chat + R"(,"stream":true})",
       "text/event-stream",
       {R"("object":"chat.completion.chunk")", R"("content":"Hel")", R"("content":"lo")",
        "data: [DONE]"}},
      {"/v1/completions",
       R"({"model":"dorv-claude-codex-sol","prompt":"hi","max_tokens":9})",
       "application/json",
       {R"("object":"text_completion")", R"("text":"Hello")"}},
      {"/v1/responses",
       R"({"model":"dorv-claude-codex-sol","input":"hi"})",
       "application/json",
       {R"("object":"response")", R"("status":"completed")", R"("text":"Hello")"}},
      {"/v1/responses",
       R"({"model":"dorv-claude-codex-sol","input":"hi","stream":true})",
       "text/event-stream",
       {"event: response.created", R"("delta":"Hel")", "event: response.completed"}},
      {"/v1beta/models/dorv-claude-codex-sol:generateContent",
       gemini,
       "application/json",
       {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]})",
        R"("finishReason":"STOP")"}},
      {"/v1beta/models/dorv-claude-codex-sol:streamGenerateContent",
       gemini,
       "text/event-stream",
       {R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]})",
        R"("finishReason":"STOP")"}},
  };
  std::vector<Step> script;
  for (std::size_t i = 0; i < cases.size(); ++i) script.push_back({200, text_answer()});
  script.push_back({400, R"({"error":{"message":"the model refused the request"}})"});
  GatewayOptions o;
  o = set_unified_upstreams(std::move(o), new_unified_config(std::nullopt, true));
  Fixture f(std::move(script), std::move(o));
  for (const auto& c : cases) {
    const auto reply = f.post_unified(c.path, c.body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Upstream\r\nContent-Type: " + c.content_type))
        << c.path << "\n"
        << reply;
    std::size_t at = 0;
    for (const auto& piece : c.expected) {
      const auto found = reply.find(piece, at);
      EXPECT_NE(found, std::string::npos) << c.path << ": " << piece << "\n" << reply;
      if (found != std::string::npos) at = found + piece.size();
    }
    EXPECT_TRUE(reply.ends_with("0\r\n\r\n")) << reply;
  }
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0]["input"][0]["content"][0]["text"], "hi");
  EXPECT_EQ(sent[1]["stream"], true);

  // The backend's refusal: the client's error shape with the failure's words, not a 200.
  const auto refused = f.post_unified("/v1/chat/completions", chat + "}");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Upstream\r\n")) << refused;
  EXPECT_NE(refused.find(R"("param":null,"code":null}})"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"error":{"message":"upstream provider returned status 400")"),
            std::string::npos)
      << refused;
}

TEST(CodexTurn, RequestHeadersInTheirOrder) {
  CodexRelayClient u;
  u.authorization = "Bearer t";
  u.session_id = "conv-1";
  u.extra_headers = {{"ChatGPT-Account-ID", "acct"},
                     {"originator", "codex_cli_rs"},
                     {"x-extra", "1"},
                     {"x-client-request-id", "again"}};
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(codex_request_headers(u, "text/event-stream", true),
            (H{{"Content-Type", "application/json"},
               {"Accept", "text/event-stream"},
               {"Authorization", "Bearer t"},
               {"version", "0.171.0"},
               {"session-id", "conv-1"},
               {"thread-id", "conv-1"},
               {"x-client-request-id", "conv-1"},
               {"User-Agent", "codex_cli_rs/0.171.0 (dorv)"},
               {"OpenAI-Beta", "responses=experimental"},
               {"ChatGPT-Account-ID", "acct"},
               {"originator", "codex_cli_rs"},
               {"x-extra", "1"},
               {"x-client-request-id", "again"}}));
}

TEST(CodexTurn, ACapturedAnswerPastTheBufferIsRefusedWhole) {
  std::string captured;
  AnswerWriter capture(captured, 10);
  EXPECT_TRUE(capture.write("12345"));
  EXPECT_FALSE(capture.write("678901"));
  EXPECT_TRUE(capture.overflowed());
  EXPECT_FALSE(capture.write("6"));
  EXPECT_EQ(captured, "12345");
}

// A unified gateway whose Codex route is the scripted backend, redacting its upstream key.
struct UnifiedCodex {
  test::TempDir tmp{"dorv-codex-unified"};
  ScriptedCodex backend;
  std::unique_ptr<GatewayHandle> gateway;
  std::shared_ptr<RedactionSession> session;

  explicit UnifiedCodex(std::vector<Step> script, std::uint8_t redaction = 1,
                        std::optional<std::string> base_url = std::nullopt)
      : backend(std::move(script)) {
    auto config = new_unified_config(std::string(kUpstreamKey), true);
    auto finalized = finalize_unified_config(std::move(config), redaction);
    EXPECT_TRUE(finalized);
    session = finalized->redaction_session;
    GatewayOptions o;
    o.request_log_path = tmp.path() / "bridge.jsonl";
    o = set_codex_upstream_base_url(std::move(o), base_url.value_or(backend.base_url()));
    o = set_unified_upstreams(std::move(o), std::move(*finalized));
    auto h = start_gateway(std::move(o));
    EXPECT_TRUE(h);
    if (h) gateway = std::move(*h);
  }
  std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return exchange(gateway->port(),
                    fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nX-Dorv-Gateway-Token: {}\r\n"
                                "Content-Length: {}\r\n{}\r\n{}",
                                path, gateway->token(), body.size(), extra, body));
  }
  std::string log() {
    EXPECT_TRUE(gateway->shutdown());
    std::ifstream in(tmp.path() / "bridge.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static constexpr std::string_view kUpstreamKey = "sk-deepseek-0123456789abcdef";
};

std::string codex_body(bool stream) {
  Json b = Json::parse(messages_body(stream, "codex-sol"));
  b["messages"][0]["content"] =
      "my key is sk-deepseek-0123456789abcdef, the backend's dorv-codex-test-bridge";
  return b.dump();
}

TEST(CodexTurnRedaction, SecretsNeverReachTheBackendAndComeBackInTheAnswer) {
  UnifiedCodex u(
      {{200, text_answer("[[dorv-secret-1]]", "!")}, {200, text_answer("[[dorv-secret-1]]", "!")}});
  const auto streamed = u.post("/v1/messages", codex_body(true));
  ASSERT_TRUE(streamed.starts_with(kSseHead)) << streamed;
  const auto chunks = chunks_of(std::string_view(streamed).substr(kSseHead.size()));
  ASSERT_GE(chunks.size(), 3u) << streamed;
  EXPECT_NE(chunks[2].find(R"("text":"sk-deepseek-0123456789abcdef")"), std::string::npos)
      << chunks[2];
  EXPECT_EQ(chunks.back(), "");

  const auto whole = u.post("/v1/messages", codex_body(false));
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_NE(body_of(whole).find("sk-deepseek-0123456789abcdef!"), std::string::npos) << whole;

  const auto raw = u.backend.raw_bodies();
  ASSERT_EQ(raw.size(), 2u);
  for (const auto& sent : raw) {
    EXPECT_EQ(sent.find(UnifiedCodex::kUpstreamKey), std::string::npos) << sent;
    EXPECT_NE(sent.find("[[dorv-secret-1]]"), std::string::npos) << sent;
    // The backend's own access token is always among the redacted strings.
    EXPECT_EQ(sent.find("dorv-codex-test-bridge"), std::string::npos) << sent;
  }
}

TEST(CodexTurnRedaction, BrokenSessionsAndTheBridge) {
  for (bool stream : {false, true}) {
    UnifiedCodex u({{200, text_answer(), false, 1500ms}, {200, text_answer()}});
    // The session breaks while the backend thinks: the answer cannot get its secrets back, so it
    // is not sent, and it is not taken for a client that left either.
    auto answer =
        std::async(std::launch::async, [&] { return u.post("/v1/messages", codex_body(stream)); });
    for (int i = 0; i < 3000 && u.backend.raw_bodies().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    u.session->broken = true;
    const auto got = answer.get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 499 ")) << got;
    EXPECT_NE(got.find("downstream client disconnected"), std::string::npos) << got;
    // From then on every request is refused before it leaves, until the gateway restarts.
    EXPECT_EQ(u.post("/v1/messages", codex_body(stream)), error_response_bytes(500));
    EXPECT_EQ(u.backend.raw_bodies().size(), 1u);
  }
  // A redaction setting of 0 leaves the body alone even in the unified gateway.
  UnifiedCodex off({{200, text_answer()}}, 0);
  EXPECT_TRUE(off.post("/v1/messages", codex_body(false)).starts_with("HTTP/1.1 200 "));
  EXPECT_NE(off.backend.raw_bodies().at(0).find(UnifiedCodex::kUpstreamKey), std::string::npos);
  // The discovery bridge has no session: the body goes up as the client sent it.
  Fixture f({{200, text_answer()}});
  EXPECT_TRUE(f.post(codex_body(false)).starts_with("HTTP/1.1 200 "));
  EXPECT_NE(f.backend.raw_bodies().at(0).find(UnifiedCodex::kUpstreamKey), std::string::npos);
}

TEST(CodexTurnEffort, EffortEventsReachTheAttachedPublisher) {
  Fixture f({{200, text_answer()}, {200, text_answer()}, {200, text_answer()}});
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  Json b = Json::parse(messages_body(false));
  b["output_config"] = {{"effort", "high"}};
  // Nothing is attached yet: the request is served and nothing is told.
  EXPECT_TRUE(f.post(b.dump()).starts_with("HTTP/1.1 200 "));
  f.gateway->attach_effort_publisher([&](std::string_view level, bool agent) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(level), agent);
  });
  b["output_config"]["effort"] = "xhigh";
  EXPECT_TRUE(f.post(b.dump(), "x-claude-code-agent-id: a1\r\n").starts_with("HTTP/1.1 200 "));
  b["output_config"]["effort"] = 3;  // not a text: no event
  (void)f.post(b.dump());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"xhigh", true}}));
}

TEST(CodexRelayRoutes, ImagesAndSearchGoToTheBackend) {
  UnifiedCodex u({{200, R"({"data":[{"b64_json":"AAAA"}]})"},
                  {404, R"({"error":"no such search"})"},
                  {200, "event: image_generation.completed\ndata: {\"b64_json\":\"AA\"}\n\n"},
                  {503, R"({"error":"busy"})"}});
  const auto image = u.post("/v1/images/generations",
                            R"({"prompt":"a cat","model":"OpenAI/GPT-Image-1","stream":false})");
  EXPECT_EQ(image, response_bytes(200, "application/json", R"({"data":[{"b64_json":"AAAA"}]})"));
  // The search body loses its cache fields; the backend's failure status comes back as it was.
  const auto search = u.post("/v1/alpha/search", R"({"q":"x","prompt_cache_key":"k"})");
  EXPECT_EQ(search, response_bytes(404, "application/json", R"({"error":"no such search"})"));
  const auto streamed =
      u.post("/v1/images/generations", R"({"prompt":"p","model":"gpt-image-1","stream":true})");
  EXPECT_EQ(streamed, std::string(kSseHead) +
                          chunk_bytes("event: image_generation.completed\ndata: "
                                      "{\"b64_json\":\"AA\"}\n\n") +
                          "0\r\n\r\n");
  // A failure status before any event is a whole JSON answer.
  EXPECT_EQ(
      u.post("/v1/images/generations", R"({"prompt":"p","model":"gpt-image-1","stream":true})"),
      response_bytes(503, "application/json", R"({"error":"busy"})"));
  // A request the reader refuses never reaches the backend.
  const auto refused = u.post("/v1/images/generations", R"({"prompt":"p","model":"dall-e-3"})");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_NE(refused.find("is not served by the Codex images route"), std::string::npos);

  const auto paths = u.backend.paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/backend-api/codex/v1/images/generations");
  EXPECT_EQ(paths[1], "/backend-api/codex/alpha/search");
  const auto raw = u.backend.raw_bodies();
  EXPECT_EQ(raw[0], R"({"prompt":"a cat","model":"gpt-image-1"})");
  EXPECT_EQ(raw[1], R"({"q":"x"})");
  std::vector<std::string> names;
  const auto headers = u.backend.headers();
  for (const auto& [name, value] : headers.at(2)) {
    if (name == "Accept" || name == "originator" || name == "OpenAI-Beta" || name == "User-Agent" ||
        name == "Authorization")
      names.push_back(name + ": " + value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Accept: text/event-stream", "Authorization: Bearer dorv-codex-test-bridge",
                       "originator: codex_cli_rs", "User-Agent: codex_cli_rs/0.171.0 (dorv)",
                       "OpenAI-Beta: responses=experimental"}));
}

TEST(CodexRelayRoutes, EditFormsAndBackendFailures) {
  UnifiedCodex u({{200, R"({"data":[]})"}});
  const std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nedit it\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-image-1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.png\"\r\n"
      "Content-Type: image/png\r\n\r\nPNG\r\n--B--\r\n";
  EXPECT_EQ(u.post("/v1/images/edits", form, "Content-Type: multipart/form-data; boundary=B\r\n"),
            response_bytes(200, "application/json", R"({"data":[]})"));
  EXPECT_EQ(
      u.backend.raw_bodies().at(0),
      R"({"model":"gpt-image-1","prompt":"edit it","images":[{"image_url":"data:image/png;base64,UE5H"}]})");
  // No backend at all: the failure is the gateway's own answer in each route's shape.
  UnifiedCodex gone({}, 1, "http://127.0.0.1:1/backend-api/codex");
  EXPECT_EQ(gone.post("/v1/images/generations", R"({"prompt":"p","model":"gpt-image-1"})"),
            response_bytes(502, "application/json",
                           R"({"error":{"message":"the Codex upstream failed before returning an )"
                           R"(image","type":"api_error","param":null,"code":null}})"));
  EXPECT_EQ(gone.post("/v1/alpha/search", "{}"),
            response_bytes(502, "application/json",
                           R"({"error":"the Codex upstream failed before returning a search )"
                           R"(answer"})"));
  const auto log = gone.log();
  EXPECT_NE(log.find(R"("downstream_status":502,"reason":"images_upstream_failure")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("downstream_status":502,"reason":"alpha_search_upstream_failure")"),
            std::string::npos)
      << log;
}

TEST(CodexRelayCalls, BudgetsUrlsAndHeaders) {
  EXPECT_EQ(codex_responses_url("https://chatgpt.com/backend-api/codex//"),
            "https://chatgpt.com/backend-api/codex/responses");
  EXPECT_EQ(codex_responses_url("https://api.example/v1"), "https://api.example/v1/responses");
  EXPECT_EQ(codex_responses_url("https://api.example"), "https://api.example/v1/responses");
  EXPECT_EQ(codex_search_url("https://x/alpha/search/"), "https://x/alpha/search");
  EXPECT_EQ(codex_images_url("https://chatgpt.com/backend-api/codex"),
            "https://chatgpt.com/backend-api/codex/images/generations");
  EXPECT_EQ(codex_images_url("https://x/images/generations"), "https://x/images/generations");
  EXPECT_EQ(codex_images_url("https://x"), "https://x/v1/images/generations");
  CodexRelayClient c;
  c.authorization = "Bearer t";
  c.session_id = "s";
  c.extra_headers = {{"originator", "other"}, {"x-extra", "1"}, {"x-extra", "2"}};
  const auto h = codex_request_headers(c, "application/json", false);
  EXPECT_EQ(h, (std::vector<std::pair<std::string, std::string>>{
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"Authorization", "Bearer t"},
                   {"version", "0.171.0"},
                   {"session-id", "s"},
                   {"thread-id", "s"},
                   {"x-client-request-id", "s"},
                   {"User-Agent", "codex_cli_rs/0.171.0 (dorv)"},
                   {"originator", "other"},
                   {"x-extra", "1"},
                   {"x-extra", "2"}}));

  // An answer over its budget is a failure, never a cut body passed on as whole.
  ScriptedCodex big({{200, std::string(kSearchBudget + 1, 'a')},
                     {200, "event: a\ndata: 0123456789\n\n"},
                     {200, "x"}});
  CodexRelayClient client;
  client.base_url = big.base_url();
  client.authorization = "Bearer t";
  std::atomic<bool> cancel{false};
  auto search = post_search(client, "{}", cancel);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().kind, FailureKind::too_large);
  std::string got;
  auto stream = post_images_stream(
      client, "{}", cancel,
      [&](std::string_view piece) -> common::Result<void, UpstreamError> {
        got += piece;
        return {};
      },
      10);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, FailureKind::too_large);
  cancel = true;
  auto cancelled = post_images(client, "{}", cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, FailureKind::cancelled);
}

TEST(CodexRelayRoutes, ResponsesCompact) {
  UnifiedCodex u({{400, R"({"error":{"message":"bad"}})"},
                  {200, R"({"output":[]})"},
                  {200, std::string(kCompactBudget + 1, 'a')}});
  const std::string plain = R"({"model":"m",  "input":[]})";
  EXPECT_EQ(u.post("/v1/responses/compact", plain),
            response_bytes(400, "application/json", R"({"error":{"message":"bad"}})"));
  EXPECT_EQ(u.post("/v1/responses/compact", R"({"model":"m","stream":false})"),
            response_bytes(200, "application/json", R"({"output":[]})"));
  // An answer over the compact budget is the gateway's failure, not a cut answer with a 200.
  const auto big = u.post("/v1/responses/compact", "{}");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 502 ")) << big.substr(0, 200);
  EXPECT_NE(big.find("the Codex upstream failed before returning a compaction"), std::string::npos);
  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"stream":true})", "Streaming not supported for compact responses"},
           {"[1]", "request body is not valid JSON"}}) {
    const auto refused = u.post("/v1/responses/compact", body);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
    EXPECT_NE(refused.find(text), std::string::npos) << refused;
  }
  const auto raw = u.backend.raw_bodies();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], plain);  // byte for byte
  EXPECT_EQ(raw[1], R"({"model":"m"})");
  EXPECT_EQ(u.backend.paths()[0], "/backend-api/codex/v1/responses/compact");
  const auto log = u.log();
  EXPECT_NE(log.find(R"("downstream_status":400,"reason":"invalid_compact_request")"),
            std::string::npos);
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

// A Fernet-shaped encrypted reasoning blob of 89 decoded bytes.
std::string reasoning_blob() {
  std::string raw(89, 'r');
  raw[0] = static_cast<char>(0x80);
  return base64url_unpadded(raw);
}

// Turn one: reasoning, then a call whose id the client could not echo back as sent.
std::string call_answer(std::string_view call_id) {
  return sse({
      R"({"type":"response.created","response":{"model":"gpt-test"}})",
      fmt::format(
          R"({{"type":"response.output_item.done","output_index":0,"item":{{"id":"rs_1","type":"reasoning","summary":[],"encrypted_content":"{}"}}}})",
          reasoning_blob()),
      fmt::format(
          R"({{"type":"response.output_item.done","output_index":1,"item":{{"id":"fc_1","type":"function_call","call_id":"{}","name":"Bash","arguments":"{{\"command\":\"ls\"}}"}}}})",
          call_id),
      R"({"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3}}})",
  });
}

// The client's second request: its first turn, the assistant's call as it was shown, the result.
std::string tool_result_body(const Json& shown_call, bool stream) {
  Json b = Json::parse(messages_body(stream));
  Json assistant = Json::object();
  assistant["role"] = "assistant";
  assistant["content"] = Json::array({shown_call});
  Json result =
      Json::parse(R"({"role":"user","content":[{"type":"tool_result","content":"a.txt"}]})");
  result["content"][0]["tool_use_id"] = shown_call["id"];
  b["messages"].push_back(assistant);
  b["messages"].push_back(result);
  return b.dump();
}

TEST(CodexConversation, ToolCallAcrossTwoTurnsPairsWithTheStoredCall) {
  const std::string raw_id = "call.9/" + std::string(70, 'x');
  Fixture f({{200, call_answer(raw_id)}, {200, text_answer()}});
  const auto first = Json::parse(body_of(f.post(messages_body(false))));
  ASSERT_EQ(first["content"].size(), 2u) << first.dump();
  const Json call = first["content"][1];
  const std::string shown = call["id"];
  // Cleaned of what a client refuses in an id, and clamped.
  EXPECT_LE(shown.size(), 64u);
  EXPECT_TRUE(shown.starts_with("call_9_xxx")) << shown;
  EXPECT_EQ(
      shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
      std::string::npos);

  const auto second = f.post(tool_result_body(call, false));
  ASSERT_TRUE(second.starts_with("HTTP/1.1 200 ")) << second;
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The stored turn as the backend gave it (no item ids, since it stores nothing), then the
  // client's output for the same call id.
  const auto& input = sent[1]["input"];
  ASSERT_EQ(input.size(), 4u) << input.dump();
  EXPECT_EQ(input[0]["content"][0]["text"], "hi");
  EXPECT_EQ(input[1]["type"], "reasoning");
  EXPECT_EQ(input[1]["encrypted_content"], reasoning_blob());
  EXPECT_FALSE(input[1].contains("id"));
  EXPECT_EQ(input[2]["type"], "function_call");
  EXPECT_EQ(input[2]["call_id"], shown);
  EXPECT_EQ(input[3]["type"], "function_call_output");
  EXPECT_EQ(input[3]["call_id"], shown);
  EXPECT_EQ(input[3]["output"], "a.txt");
}

TEST(CodexConversation, ContextLengthRefusalCompactsTheHistoryOnceAndRetries) {
  const std::string too_long =
      R"({"error":{"code":"context_length_exceeded","message":"too long"}})";
  const std::string compacted =
      R"({"output":[{"type":"compaction","encrypted_content":"blob-1"}]})";
  Fixture f({{200, call_answer("call_1")},
             {400, too_long},
             {200, compacted},
             {200, text_answer()},
             {400, too_long},
             {200, compacted},
             {400, too_long}});
  const auto first = Json::parse(body_of(f.post(messages_body(false))));
  const Json call = first["content"][1];
  const auto second = f.post(tool_result_body(call, true));
  ASSERT_TRUE(second.starts_with(kSseHead)) << second;
  const auto sent = f.backend.requests();
  const auto paths = f.backend.paths();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(paths[2].ends_with("/responses/compact")) << paths[2];
  // The compaction call carries the stored items; the retry the compacted ones and the turn,
  // whose output lost its call and goes as text.
  EXPECT_EQ(sent[2]["input"].size(), 3u) << sent[2].dump();
  EXPECT_EQ(sent[2]["text"], Json::object());
  const auto& retry = sent[3]["input"];
  ASSERT_EQ(retry.size(), 2u) << retry.dump();
  EXPECT_EQ(retry[0]["type"], "compaction");
  EXPECT_EQ(retry[1]["type"], "message");
  EXPECT_NE(retry[1]["content"][0]["text"].get<std::string>().find(
                "the call itself was elided by history compaction]: a.txt"),
            std::string::npos);

  // A second refusal after the compaction reaches the client.
  Json third = Json::parse(tool_result_body(call, false));
  third["messages"].push_back(Json::parse(R"({"role":"assistant","content":"Hello"})"));
  third["messages"].push_back(Json::parse(R"({"role":"user","content":"more"})"));
  const auto refused = f.post(third.dump());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_EQ(f.backend.requests().size(), 7u);
  const auto log = f.log();
  EXPECT_NE(log.find(R"("event":"orphaned_outputs_repaired")"), std::string::npos) << log;
}

TEST(CodexConversation, AMissingToolOutputIsRefusedBeforeAnythingIsSent) {
  Fixture f({{200, call_answer("call_1")}});
  const auto first = Json::parse(body_of(f.post(messages_body(false))));
  Json next = Json::parse(messages_body(false));
  Json assistant = Json::object();
  assistant["role"] = "assistant";
  assistant["content"] = Json::array({first["content"][1]});
  next["messages"].push_back(assistant);
  next["messages"].push_back(Json::parse(R"({"role":"user","content":"go on"})"));
  const auto reply = f.post(next.dump());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  EXPECT_NE(reply.find("invalid tool continuation: 1 function call(s) have no tool output"),
            std::string::npos)
      << reply;
  EXPECT_EQ(f.backend.requests().size(), 1u);
  const auto log = f.log();
  EXPECT_NE(log.find(R"("event":"continuation_invariant_failure","downstream_status":400,)"
                     R"("conversation_scope":"fallback","input_count":4)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("unmatched_call_count":1,"source":"canonical_history")"),
            std::string::npos);
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

std::string control(Fixture& f, std::string_view path, std::string_view body) {
  return exchange(f.gateway->port(),
                  fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              path, f.gateway->token(), body.size(), body));
}

constexpr std::string_view kPreCompact = R"({"hook_event_name":"PreCompact","trigger":"auto"})";
constexpr std::string_view kCompacted = R"({"hook_event_name":"SessionStart","source":"compact"})";
const std::string kNoContent = response_bytes(204, "application/json", "");

// A conversation of two text turns: the client's history as the second turn sends it.
std::string second_turn_body() {
  Json b = Json::parse(messages_body(false));
  b["messages"].push_back(Json::parse(R"({"role":"assistant","content":"Hello"})"));
  b["messages"].push_back(Json::parse(R"({"role":"user","content":"more"})"));
  return b.dump();
}

TEST(CodexContextControl, CompactThenFinishRollsBackToTheCompactedItems) {
  const std::string compacted =
      R"({"output":[{"type":"compaction","encrypted_content":"blob-1"}]})";
  Fixture f({{200, text_answer()}, {200, compacted}, {200, text_answer()}, {200, text_answer()}});
  ASSERT_TRUE(f.post(messages_body(false)).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(control(f, "/_dorv/context/compact", kPreCompact), kNoContent);
  ASSERT_TRUE(f.post(second_turn_body()).starts_with("HTTP/1.1 200 "));
  auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(sent[1]["input"].size(), 2u);  // the stored user turn and the answer
  // The turn after the compaction starts from the compacted items.
  ASSERT_EQ(sent[2]["input"].size(), 2u) << sent[2]["input"].dump();
  EXPECT_EQ(sent[2]["input"][0]["type"], "compaction");
  EXPECT_EQ(sent[2]["input"][1]["content"][0]["text"], "more");

  // The agent's compaction finished: the history goes back to the compacted item alone.
  EXPECT_EQ(control(f, "/_dorv/context/compact-finished", kCompacted), kNoContent);
  Json third = Json::parse(second_turn_body());
  third["messages"].push_back(Json::parse(R"({"role":"assistant","content":"Hello"})"));
  third["messages"].push_back(Json::parse(R"({"role":"user","content":"last"})"));
  ASSERT_TRUE(f.post(third.dump()).starts_with("HTTP/1.1 200 "));
  sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(sent[3]["input"].size(), 2u) << sent[3]["input"].dump();
  EXPECT_EQ(sent[3]["input"][1]["content"][0]["text"], "last");
  const auto log = f.log();
  EXPECT_NE(
      log.find(R"("event":"context_compact_fallback_finished","conversation_scope":"fallback")"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(R"("event":"context_compact_fallback",)"), std::string::npos) << log;
}

TEST(CodexContextControl, FailedCompactionIsLoggedAndTheNextFinishEmptiesTheHistory) {
  Fixture f({{200, text_answer()}, {401, R"({"error":{"message":"no"}})"}, {200, text_answer()}});
  ASSERT_TRUE(f.post(messages_body(false)).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(control(f, "/_dorv/context/compact", kPreCompact), kNoContent);
  EXPECT_EQ(control(f, "/_dorv/context/compact-finished", kCompacted), kNoContent);
  // An empty history: the next turn sends the client's whole history again.
  ASSERT_TRUE(f.post(second_turn_body()).starts_with("HTTP/1.1 200 "));
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["input"].size(), 3u) << sent[2]["input"].dump();
  const auto log = f.log();
  EXPECT_NE(log.find(R"("event":"context_compact_fallback","conversation_scope":"fallback",)"
                     R"("kind":"status","upstream_status":401)"),
            std::string::npos)
      << log;
}

TEST(CodexContextControl, ClearForgetsTheSessionAndRefusesOtherEvents) {
  Fixture f({{200, text_answer()}, {200, text_answer()}});
  const std::string session = "x-claude-code-session-id: s1\r\n";
  ASSERT_TRUE(f.post(messages_body(false), session).starts_with("HTTP/1.1 200 "));
  const auto refused =
      control(f, "/_dorv/context/clear", R"({"hook_event_name":"SessionStart","source":"resume"})");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_EQ(control(f, "/_dorv/context/clear",
                    R"({"hook_event_name":"SessionStart","source":"clear","session_id":"s1"})"),
            kNoContent);
  ASSERT_TRUE(f.post(second_turn_body(), session).starts_with("HTTP/1.1 200 "));
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["input"].size(), 3u) << sent[1]["input"].dump();
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

// This process's spill files of long shell outputs.
std::vector<fs::path> spill_files() {
  std::vector<fs::path> out;
  const std::string prefix = fmt::format("dorv-tool-result-{}-", ::getpid());
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(CodexConversation, ALongShellOutputIsSpilledOnceAndStoredWithItsReplacement) {
  for (const auto& p : spill_files()) fs::remove(p);
  Fixture f({{200, text_answer()}, {200, text_answer()}});
  Json b = Json::parse(messages_body(false));
  b["messages"].push_back(Json::parse(
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]})"));
  Json result =
      Json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]})");
  result["content"][0]["content"] = std::string(10'000, 'o');
  b["messages"].push_back(result);
  ASSERT_TRUE(f.post(b.dump()).starts_with("HTTP/1.1 200 "));
  b["messages"].push_back(Json::parse(R"({"role":"assistant","content":"Hello"})"));
  b["messages"].push_back(Json::parse(R"({"role":"user","content":"more"})"));
  ASSERT_TRUE(f.post(b.dump()).starts_with("HTTP/1.1 200 "));
  const auto files = spill_files();
  EXPECT_EQ(files.size(), 1u);
  for (const auto& p : files) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(p), 10'000u);
  }
  // Both turns sent the same replacement text, so the backend's prompt cache holds.
  const auto sent = f.backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_FALSE(sent[0].is_discarded());
  ASSERT_FALSE(sent[1].is_discarded()) << f.backend.raw_bodies()[1].substr(0, 300);
  ASSERT_EQ(sent[0]["input"].size(), 3u) << sent[0].dump();
  ASSERT_EQ(sent[1]["input"].size(), 5u) << sent[1].dump();
  EXPECT_EQ(sent[0]["input"][2].dump(), sent[1]["input"][2].dump());
  EXPECT_NE(sent[1]["input"][2]["output"].get<std::string>().find("full text in"),
            std::string::npos);
  for (const auto& p : files) fs::remove(p);
}

// A bearer value whose token is a JWT expiring `seconds` from now.
std::string bearer_in(std::int64_t seconds, std::string_view tag) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   seconds;
  return "Bearer " + common::base64::url_unpadded(R"({"alg":"none"})") + "." +
         common::base64::url_unpadded(fmt::format(R"({{"exp":{},"t":"{}"}})", exp, tag)) + ".sig";
}

// The gateway's credential cache on the resolved road (here the permitted OPENAI_API_KEY): a
// newer token an earlier request left serves the next turn, an older one does not, and neither
// reaches the request log.
TEST(CodexTurn, TheCredentialCacheServesTheNewerTokenOnly) {
  test::TempHome home;
  ScriptedCodex backend({{200, text_answer()}, {200, text_answer()}});
  const std::string resolved = bearer_in(600, "resolved");
  test::ScopedEnv metered("DORV_ALLOW_METERED", "1");
  test::ScopedEnv provider("DORV_METERED_PROVIDER", "codex");
  test::ScopedEnv key("OPENAI_API_KEY", resolved.substr(7));
  test::ScopedEnv base("OPENAI_BASE_URL", backend.base_url());
  test::TempDir tmp("dorv-codex-cache");
  const std::string newer = bearer_in(3600, "newer");
  const std::string older = bearer_in(120, "older");
  for (const auto& [cached, expected] : {std::pair{newer, newer}, std::pair{older, resolved}}) {
    GatewayOptions o;
    o.request_log_path = tmp.path() / "bridge.jsonl";
    o.served_model = "gpt-test";
    o.codex_credential_cache = std::make_shared<CodexCredentialCache>();
    CodexUpstreamConfig c;
    c.base_url = backend.base_url();
    c.authorization = cached;
    o.codex_credential_cache->credential = c;
    auto h = start_gateway(o);
    ASSERT_TRUE(h);
    const std::string body = messages_body(false);
    const auto reply = exchange(
        (*h)->port(), fmt::format("POST /v1/messages HTTP/1.1\r\nAuthorization: Bearer {}\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  (*h)->token(), body.size(), body));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    ASSERT_FALSE(backend.authorizations().empty());
    EXPECT_EQ(backend.authorizations().back(), expected);
    ASSERT_TRUE((*h)->shutdown());
    // The used newer token is back in the cache once the request is done; the unused older one
    // went back for a later request.
    ASSERT_TRUE(o.codex_credential_cache->credential);
    EXPECT_EQ(o.codex_credential_cache->credential->authorization, cached);
  }
  std::ifstream in(tmp.path() / "bridge.jsonl");
  std::stringstream log;
  log << in.rdbuf();
  for (const auto& token : {resolved, newer, older})
    EXPECT_EQ(log.str().find(token.substr(7)), std::string::npos);
}

// What the backend is sent for a request holding every block kind, optional members absent and
// present, members the reader does not know and tool inputs of every shape: the exact bytes.
TEST(CodexTurnBytes, EveryBlockKindTranslatesToTheSameRequest) {
  const std::string request =
      R"({"model":"claude-opus-4-7","max_tokens":100,"stream":false,)"
      R"("metadata":{"user_id":"u1"},"unknown_top":{"x":[1,2]},)"
      R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"text"},{"type":"text","text":"Twice."}],)"
      R"("tools":[{"name":"Bash","description":"run","input_schema":{"$schema":"s","type":"object",)"
      R"("properties":{"command":{"type":"string"}},"required":["command"],)"
      R"("cache_control":{"type":"ephemeral"}}},{"name":"Ping"},)"
      R"({"name":"Nul","input_schema":null,"x":1},{"name":"Str","description":"","input_schema":"s"}],)"
      R"("tool_choice":{"type":"tool","name":"Bash","disable_parallel_tool_use":true},)"
      R"("thinking":{"type":"enabled","budget_tokens":2048},"output_config":{"effort":"high"},)"
      R"("messages":[{"role":"user","content":"first question"},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"why","signature":"sig"},)"
      R"({"type":"redacted_thinking","data":"zzz"},{"type":"text","text":"Let me look."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls","b":[1,2.5,null]}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"Ping"},)"
      R"({"type":"tool_use","id":"toolu_3","name":"Ping","input":"{\"a\":1}"},)"
      R"({"type":"tool_use","id":"toolu_4_)" +
      std::string(70, 'x') +
      R"(","name":"Ping","input":null},)"
      R"({"type":"server_tool_use","id":"s1","name":"web","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt\nb.txt"},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":[)"
      R"({"type":"text","text":"no"},{"type":"image","source":{"type":"base64",)"
      R"("media_type":"image/png","data":"iVBORw0KGgo="}}]},)"
      R"({"type":"tool_result","tool_use_id":"toolu_3"},)"
      R"({"type":"tool_result","tool_use_id":"toolu_4_)" +
      std::string(70, 'x') +
      R"(","content":null},)"
      R"({"type":"image","source":{"type":"url","url":"https://example.invalid/a.png"}},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}},)"
      R"({"type":"text","text":"go on \u00fc \u0001 \ud83d\ude00","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"document","source":{}}]}]})";
  Fixture f({{200, text_answer()}});
  const auto reply = f.post(request);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  const auto sent = f.backend.raw_bodies();
  ASSERT_EQ(sent.size(), 1u);
  // The cache key holds the gateway's random instance id.
  const std::string masked = std::regex_replace(
      sent[0], std::regex(R"("prompt_cache_key":"[^"]*")"), R"("prompt_cache_key":"KEY")");
  EXPECT_EQ(
      masked,
      R"({"model":"gpt-test","input":[{"type":"message","role":"user","content":[{"type":"input_t)"
      R"(ext","text":"first question"}]},{"type":"message","role":"assistant","content":[{"type":)"
      R"("output_text","text":"Let me look."}]},{"type":"function_call","call_id":"toolu_1","name)"
      R"(":"Bash","arguments":"{\"command\":\"ls\",\"b\":[1,2.5,null]}"},{"type":"function_call",)"
      R"("call_id":"toolu_2","name":"Ping","arguments":"{}"},{"type":"function_call","call_id":"t)"
      R"(oolu_3","name":"Ping","arguments":"{\"a\":1}"},{"type":"function_call","call_id":"toolu_)"
      R"(4_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx_8ad7f666cf509ce8","name":"Ping","arguments":"{)"
      R"(}"},{"type":"function_call_output","call_id":"toolu_1","output":"a.txt\nb.txt"},{"type":)"
      R"("function_call_output","call_id":"toolu_2","output":[{"type":"input_text","text":"ERROR:)"
      R"( no"},{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}]},{"type":)"
      R"("function_call_output","call_id":"toolu_3","output":""},{"type":"function_call_output",")"
      R"(call_id":"toolu_4_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx_8ad7f666cf509ce8","output":""})"
      R"(,{"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://e)"
      R"(xample.invalid/a.png"},{"type":"input_image","image_url":"data:image/jpeg;base64,/9j/4AA)"
      R"(Q"},{"type":"input_text","text":"go on ü \u0001 😀"}]}],"stream":true,"store":false,"incl)"
      R"(ude":["reasoning.encrypted_content"],"instructions":"Be brief.\n\nTwice.","tools":[{"typ)"
      R"(e":"function","name":"Bash","description":"run","parameters":{"required":["command"],"ty)"
      R"(pe":"object","properties":{"command":{"type":"string"}}},"strict":false},{"type":"functi)"
      R"(on","name":"Ping","parameters":{"type":"object","properties":{}},"strict":false},{"type")"
      R"(:"function","name":"Nul","parameters":{"type":"object","properties":{}},"strict":false},)"
      R"({"type":"function","name":"Str","description":"","parameters":{"type":"object","properti)"
      R"(es":{}},"strict":false}],"tool_choice":{"type":"function","name":"Bash"},"parallel_tool_)"
      R"(calls":false,"reasoning":{"effort":"high"},"prompt_cache_key":"KEY"})");
}

// Malformed requests get the same error answers, and nothing goes upstream.
TEST(CodexTurnBytes, MalformedRequestsGetTheSameAnswers) {
  struct Case {
    std::string body;
    std::string reply;  // the body of the answer
  };
  const std::string deep = R"({"model":"claude-opus-4-7","tools":[{"name":"t","input_schema":)" +
                           std::string(200, '[') + std::string(200, ']') + "}]}";
  // The answers name the reader's reason with its position; bodies that are no JSON document get
  // the plain refusal.
  auto messages_error = [](std::string_view why) {
    return R"({"type":"error","error":{"type":"invalid_request_error","message":"invalid Messages request: )" +
           std::string(why) + "\"}}";
  };
  auto decode = [&](std::string_view why) {
    return messages_error("could not decode request: " + std::string(why));
  };
  const std::string kInvalid =
      R"({"error":{"type":"invalid_request_error","message":"invalid request"}})";
  const Case cases[] = {
      {R"({"model":"claude-opus-4-7","messages":null})",
       decode(R"(invalid type: null, expected a sequence at line 1 column 42)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user"}]})",
       decode(R"(missing field `content` at line 1 column 54)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
       decode(R"(data did not match any variant of untagged enum Content at line 1 column 91)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64"}}]}]})",
       decode(R"(data did not match any variant of untagged enum Content at line 1 column 110)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":null}]}]})",
       decode(R"(data did not match any variant of untagged enum Content at line 1 column 123)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":"hi"}],"tool_choice":"auto"})",
       decode(R"(invalid type: string \"auto\", expected struct ToolChoice at line 1 column 91)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":"hi"}],"thinking":{"budget_tokens":1}})",
       decode(R"(missing field `type` at line 1 column 101)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":"hi"}],"tools":[{"description":"d"}]})",
       decode(R"(missing field `name` at line 1 column 99)")},
      {R"({"model":"claude-opus-4-7","stream":false,"stream":true,"messages":[]})",
       messages_error(R"(messages must not be empty)")},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":"hi"}]} {})", kInvalid},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":"hi"})", kInvalid},
      {deep, decode(R"(recursion limit exceeded at line 1 column 188)")},
      {"[\"claude-opus-4-7\", [], null]", kInvalid},
      {R"({"model":"claude-opus-4-7","messages":[{"role":"user","content":"\ud800"}]})", kInvalid},
      {"{\"model\":\"claude-opus-4-7\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff\"}]}",
       kInvalid},
  };
  Fixture f({});
  for (const auto& c : cases) {
    const auto reply = f.post(c.body);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request") << c.body;
    EXPECT_EQ(body_of(reply), c.reply) << c.body;
  }
  EXPECT_TRUE(f.backend.requests().empty());
}

}  // namespace
}  // namespace dorv::codex_bridge
