// The gateway's Codex road with real clients, offline: the pinned Claude Code launched by the
// built dorv on a Codex-backed route, and the Anthropic TypeScript SDK, both answered by a
// scripted loopback Responses backend; and the OpenAI TypeScript SDK as a Chat Completions client
// of the unified gateway over a scripted Messages upstream.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// No test reaches the network for the model manifest. Set before main, while no thread runs.
[[maybe_unused]] const bool kOfflineManifest =
    ::setenv("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/m.json", 1) == 0;

const fs::path kSdk =
    fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/node_modules/@anthropic-ai/sdk";

// A client's one JSON line is its last.
Json last_json_line(const std::string& out) {
  const auto last = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
  return Json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
}

std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " </dev/null 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {WEXITSTATUS(::pclose(p)), out};
}

// The Responses requests the backend saw, in order.
std::vector<Json> responses_requests(const dorv::test::FakeMessagesUpstream& upstream) {
  std::vector<Json> out;
  std::string all = upstream.requests();
  std::size_t at = 0;
  while (at < all.size()) {
    const auto nl = all.find('\n', at);
    auto line = Json::parse(all.substr(at, nl - at), nullptr, false);
    if (line.is_object() && line.value("path", "").ends_with("/responses"))
      out.push_back(line["body"]);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The unified gateway whose Messages API route goes to `upstream`, its request log in `dir`.
std::unique_ptr<dorv::codex_bridge::GatewayHandle> unified_gateway_over(
    const fs::path& dir, const dorv::test::FakeMessagesUpstream& upstream) {
  auto config = dorv::codex_bridge::new_unified_config(std::nullopt, false);
  config.messages_base_url = upstream.base_url();
  auto finalized = dorv::codex_bridge::finalize_unified_config(std::move(config), 0);
  if (!finalized) return nullptr;
  auto options = dorv::codex_bridge::new_gateway_options();
  options.request_log_path = dir / "bridge.jsonl";
  options = dorv::codex_bridge::set_unified_upstreams(std::move(options), std::move(*finalized));
  auto gateway = dorv::codex_bridge::start_gateway(std::move(options));
  EXPECT_TRUE(gateway) << gateway.error().message();
  return gateway ? std::move(*gateway) : nullptr;
}

bool offers_tools(const Json& request) {
  return request.contains("tools") && request["tools"].is_array() && !request["tools"].empty();
}

}  // namespace

// A home, a bin folder with the real claude, a git checkout and the scripted backend answering a
// Bash call and then a text; `run` launches dorv there with a metered Codex credential.
struct ClaudeOverCodex {
  dorv::test::TempDir dir;
  fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work";
  dorv::test::FakeMessagesUpstream upstream{
      dir.path(), R"([{"bash":"echo made > note.txt"},{"text":"All done through Codex."}])"};
  ClaudeOverCodex() {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_symlink(dorv::test::real_claude_path(), bin / "claude");
    EXPECT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  }
  std::pair<int, std::string> run(const std::string& env, const std::string& args) {
    return ::run("cd " + work.string() + " && env HOME=" + home.string() + " PATH=" + bin.string() +
                 ":/usr/bin:/bin OPENAI_API_KEY=sk-offline-codex-test " +
                 "OPENAI_BASE_URL=" + upstream.base_url() +
                 "/v1 DORV_ALLOW_METERED=1 DORV_METERED_PROVIDER=codex DORV_DAEMON_TEST_MODE=1 "
                 "IS_SANDBOX=1 "
                 "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 " +
                 env + " timeout 120 " + DORV_EXE + " " + args);
  }
  // The command ran, and the backend saw the Bash tool offered and then the call with its output
  // under the backend's call id.
  void expect_round_trip(const std::string& out) {
    EXPECT_EQ(out.find("failed to start bridge worker"), std::string::npos) << out;
    EXPECT_NE(out.find("All done through Codex."), std::string::npos) << out;
    EXPECT_EQ(dorv::test::slurp(work / "note.txt"), "made\n") << out;
    std::vector<Json> turns;
    for (auto& r : responses_requests(upstream))
      if (offers_tools(r)) turns.push_back(std::move(r));
    ASSERT_EQ(turns.size(), 2u) << upstream.requests().substr(0, 3000);
    const auto& first = turns[0];
    EXPECT_FALSE(first.value("model", "").starts_with("claude")) << first.value("model", "");
    EXPECT_EQ(first.value("stream", false), true);
    bool bash = false;
    for (const auto& t : first["tools"]) bash = bash || t.value("name", "") == "Bash";
    EXPECT_TRUE(bash) << first["tools"].dump().substr(0, 500);
    bool call = false, output = false;
    std::size_t calls = 0;  // the stored call, once: the history is not sent twice
    for (const auto& item : turns[1]["input"]) {
      calls += item.value("type", "") == "function_call";
      call = call || (item.value("type", "") == "function_call" &&
                      item.value("call_id", "") == "call_0" && item.value("name", "") == "Bash");
      output = output || (item.value("type", "") == "function_call_output" &&
                          item.value("call_id", "") == "call_0");
    }
    EXPECT_TRUE(call && output) << turns[1]["input"].dump().substr(0, 3000);
    EXPECT_EQ(calls, 1u) << turns[1]["input"].dump().substr(0, 3000);
  }
};

// A plain `dorv --codex --harness claude -p`: the gateway starts in-process, Claude Code talks
// Messages to it, the backend answers in Responses with a Bash call, the command runs under
// dorv's hook, and its result goes back as the call's output.
TEST(RealClaudeOverCodex, APromptAndAToolCallRoundTrip) {
  if (!fs::exists(dorv::test::real_claude_path())) GTEST_SKIP() << "no Claude Code fetched";
  dorv::test::SweepTurn turn;
  ClaudeOverCodex c;
  ASSERT_TRUE(c.upstream.ready());
  const auto [code, out] = c.run("", "--codex --harness claude -p 'make a note'");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[tool] Bash: echo made > note.txt"), std::string::npos) << out;
  c.expect_round_trip(out);
}

// The same launch detached: the daemon's session worker starts the gateway for its agent.
TEST(RealClaudeOverCodex, ADetachedRunGetsItsGatewayInTheWorker) {
  if (!fs::exists(dorv::test::real_claude_path())) GTEST_SKIP() << "no Claude Code fetched";
  dorv::test::SweepTurn turn;
  ClaudeOverCodex c;
  ASSERT_TRUE(c.upstream.ready());
  const auto [code, out] =
      c.run("DORV_DAEMON_STATE_DIR=" + (c.dir.path() / "state").string() + " RAVELPROC_DISABLE=1",
            "--detachable --codex --harness claude -p 'make a note'");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[dorv] daemon session sess-"), std::string::npos) << out;
  c.expect_round_trip(out);
}

// The Anthropic TypeScript SDK's messages.create, plain and streamed, and a streamed tool call
// answered on the next turn, all through the gateway's Codex road.
TEST(AnthropicSdkOverCodex, PlainStreamedAndToolCallMessages) {
  if (!fs::exists(kSdk / "package.json")) GTEST_SKIP() << "scripts/setup has not fetched the SDK";
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "no node";
  dorv::test::TempDir dir;
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(),
      R"([{"text":"Hello there."},{"text":"Streamed words."},{"bash":"ls"},{"text":"Saw made."}])");
  ASSERT_TRUE(upstream.ready());
  auto options = dorv::codex_bridge::new_gateway_options();
  options.request_log_path = dir.path() / "bridge.jsonl";
  options.served_model = "gpt-test";
  options = dorv::codex_bridge::set_codex_upstream_base_url(std::move(options),
                                                            upstream.base_url() + "/v1");
  auto gateway = dorv::codex_bridge::start_gateway(std::move(options));
  ASSERT_TRUE(gateway) << gateway.error().message();

  const auto [code, out] = run("node " + std::string(DORV_TEST_SOURCE_DIR) +
                               "/tests/gateway/real_clients/sdk_client.js " + kSdk.string() + " " +
                               (*gateway)->base_url() + " " + (*gateway)->token());
  ASSERT_EQ(code, 0) << out;
  const auto got = last_json_line(out);
  ASSERT_TRUE(got.is_object()) << out;
  EXPECT_EQ(got["plain"]["text"], "Hello there.") << out;
  EXPECT_EQ(got["plain"]["stop"], "end_turn") << out;
  EXPECT_EQ(got["plain"]["usage"], 5) << out;
  EXPECT_EQ(got["streamed"]["text"], "Streamed words.") << out;
  EXPECT_EQ(got["streamed"]["events"],
            Json::parse(R"(["message_start","content_block_start","content_block_delta",
                            "content_block_stop","message_delta","message_stop"])"))
      << out;
  EXPECT_EQ(got["tool"]["stop"], "tool_use") << out;
  EXPECT_EQ(got["tool"]["name"], "Bash") << out;
  EXPECT_EQ(got["tool"]["input"]["command"], "ls") << out;
  EXPECT_EQ(got["after_tool"], "Saw made.") << out;

  const auto sent = responses_requests(upstream);
  ASSERT_EQ(sent.size(), 4u) << upstream.requests().substr(0, 2000);
  EXPECT_EQ(sent[0]["model"], "gpt-test");
  bool output = false;
  for (const auto& item : sent[3]["input"])
    output = output || (item.value("type", "") == "function_call_output" &&
                        item.value("call_id", "") == got["tool"].value("id", "") &&
                        item.value("output", "") == "made");
  EXPECT_TRUE(output) << sent[3]["input"].dump();
  EXPECT_TRUE((*gateway)->shutdown());
}

// The OpenAI TypeScript SDK through the unified gateway to a scripted Messages upstream:
// chat.completions plain and streamed, a tool call both ways and its answer on the next turn, a
// request the translation refuses, responses.create streamed and plain, and legacy completions,
// each in the shapes the SDK reads.
TEST(OpenAiSdkThroughTheGateway, ChatResponsesAndLegacyCompletions) {
  const fs::path sdk = fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/openai";
  if (!fs::exists(sdk / "index.js")) GTEST_SKIP() << "scripts/setup has not fetched the SDK";
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "no node";
  dorv::test::TempDir dir;
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"text":"Hello there."},{"text":"Streamed words."},{"bash":"ls"},)"
                  R"({"bash":"pwd"},{"text":"Saw made."},{"text":"Responses streamed."},)"
                  R"({"text":"Responses plain."}])");
  ASSERT_TRUE(upstream.ready());
  auto gateway = unified_gateway_over(dir.path(), upstream);
  ASSERT_TRUE(gateway);

  const auto [code, out] = run("node " + std::string(DORV_TEST_SOURCE_DIR) +
                               "/tests/gateway/real_clients/openai_chat_client.js " + sdk.string() +
                               " " + gateway->base_url() + " " + gateway->token());
  ASSERT_EQ(code, 0) << out;
  const auto got = last_json_line(out);
  ASSERT_TRUE(got.is_object()) << out;
  EXPECT_EQ(got["plain"]["text"], "Hello there.") << out;
  EXPECT_EQ(got["plain"]["finish"], "stop") << out;
  EXPECT_EQ(got["plain"]["object"], "chat.completion") << out;
  EXPECT_EQ(got["plain"]["usage"], 15) << out;
  EXPECT_EQ(got["streamed"]["text"], "Streamed words.") << out;
  EXPECT_EQ(got["streamed"]["finish"], "stop") << out;
  EXPECT_EQ(got["streamed"]["usage"], 5) << out;
  EXPECT_EQ(got["tool"]["finish"], "tool_calls") << out;
  EXPECT_EQ(got["tool"]["name"], "Bash") << out;
  EXPECT_EQ(got["tool"]["args"]["command"], "ls") << out;
  EXPECT_EQ(got["streamed_tool"]["name"], "Bash") << out;
  EXPECT_EQ(got["streamed_tool"]["args"]["command"], "pwd") << out;
  EXPECT_EQ(got["after_tool"], "Saw made.") << out;
  EXPECT_EQ(got["refusal"]["status"], 400) << out;
  EXPECT_EQ(got["refusal"]["message"], "request contains no messages") << out;

  EXPECT_EQ(got["responses_streamed"]["text"], "Responses streamed.") << out;
  EXPECT_EQ(got["responses_streamed"]["status"], "completed") << out;
  EXPECT_EQ(got["responses_streamed"]["first"], "response.created") << out;
  EXPECT_EQ(got["responses_streamed"]["last"], "response.completed") << out;
  EXPECT_EQ(got["responses_plain"]["text"], "Responses plain.") << out;
  EXPECT_EQ(got["responses_plain"]["status"], "completed") << out;
  EXPECT_EQ(got["legacy"]["text"], "ok") << out;
  EXPECT_EQ(got["legacy"]["object"], "text_completion") << out;
  EXPECT_EQ(got["legacy_streamed"], "ok") << out;

  // The upstream saw Messages requests; the answered turn carries the call and its result.
  std::vector<Json> sent;
  const std::string all = upstream.requests();
  for (std::size_t at = 0; at < all.size();) {
    const auto nl = all.find('\n', at);
    auto line = Json::parse(all.substr(at, nl - at), nullptr, false);
    if (line.is_object() && line.value("path", "") == "/v1/messages") sent.push_back(line["body"]);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(sent.size(), 9u) << all.substr(0, 3000);
  EXPECT_EQ(sent[6]["system"][0]["text"], "be brief");
  EXPECT_EQ(sent[0]["max_tokens"], 32000);
  EXPECT_EQ(sent[0]["tools"][0]["name"], "Bash");
  EXPECT_EQ(sent[1]["stream"], true);
  const Json& turns = sent[4]["messages"];
  ASSERT_EQ(turns.size(), 3u) << turns.dump();
  EXPECT_EQ(turns[1]["content"][0]["type"], "tool_use") << turns.dump();
  EXPECT_EQ(turns[1]["content"][0]["id"], got["tool"]["id"]) << turns.dump();
  EXPECT_EQ(turns[2]["content"][0]["type"], "tool_result") << turns.dump();
  EXPECT_EQ(turns[2]["content"][0]["content"], "made") << turns.dump();
  EXPECT_TRUE(gateway->shutdown());
}

// The @google/genai SDK through the unified gateway to a scripted Messages upstream:
// generateContent with a function call, a plain one, and generateContentStream, each in the
// shapes the SDK reads.
TEST(GenAiSdkThroughTheGateway, GenerateContentPlainStreamedAndAFunctionCall) {
  const fs::path sdk =
      fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/node_modules/@google/genai";
  if (!fs::exists(sdk / "dist/web/index.mjs")) GTEST_SKIP() << "scripts/setup has not fetched it";
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "no node";
  dorv::test::TempDir dir;
  dorv::test::FakeMessagesUpstream upstream(dir.path(), R"([{"bash":"ls"}])");
  ASSERT_TRUE(upstream.ready());
  auto gateway = unified_gateway_over(dir.path(), upstream);
  ASSERT_TRUE(gateway);

  const auto [code, out] = run("node " + std::string(DORV_TEST_SOURCE_DIR) +
                               "/tests/gateway/real_clients/genai_client.js " + sdk.string() + " " +
                               gateway->base_url() + " " + gateway->token());
  ASSERT_EQ(code, 0) << out;
  const auto last = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
  const auto got =
      Json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
  ASSERT_TRUE(got.is_object()) << out;
  EXPECT_EQ(got["tool"]["name"], "Bash") << out;
  EXPECT_EQ(got["tool"]["command"], "ls") << out;
  EXPECT_EQ(got["tool"]["finish"], "STOP") << out;
  EXPECT_EQ(got["plain"]["text"], "ok") << out;
  EXPECT_EQ(got["plain"]["finish"], "STOP") << out;
  EXPECT_EQ(got["plain"]["usage"], 15) << out;
  EXPECT_EQ(got["streamed"]["text"], "ok") << out;
  EXPECT_EQ(got["streamed"]["finish"], "STOP") << out;
  const std::string sent = upstream.requests();
  EXPECT_NE(sent.find(R"("stream": true)"), std::string::npos) << sent.substr(0, 2000);
  EXPECT_TRUE(gateway->shutdown());
}

// The OpenAI TypeScript SDK's image calls through the Codex discovery bridge to a loopback image
// backend: a generation, a streamed generation and an edit whose multipart form the SDK writes.
TEST(OpenAiSdkImagesThroughTheGateway, GenerateStreamAndEdit) {
  const fs::path sdk = fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/openai";
  if (!fs::exists(sdk / "index.js")) GTEST_SKIP() << "scripts/setup has not fetched the SDK";
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "no node";
  std::mutex mu;
  std::vector<Json> bodies;
  std::vector<std::string> paths;
  auto backend =
      dorv::http_server::Server::bind_loopback(0, {}, [&](dorv::http_server::Request req) {
        auto body = req.read_body(64 << 20);
        auto doc = Json::parse(body ? *body : "", nullptr, false);
        {
          std::lock_guard lock(mu);
          bodies.push_back(doc);
          paths.emplace_back(req.target());
        }
        if (doc.value("stream", false)) {
          const std::string events =
              "event: image_generation.partial_image\ndata: {\"type\":"
              "\"image_generation.partial_image\",\"b64_json\":\"AA\",\"partial_image_index\":0}"
              "\n\n"
              "event: image_generation.completed\ndata: {\"type\":\"image_generation.completed\","
              "\"b64_json\":\"QUJD\"}\n\n";
          std::move(req).respond({200, {{"Content-Type", "text/event-stream"}}, events});
          return;
        }
        const std::string b64 = doc.contains("images") ? "RURJVA==" : "TkVX";
        std::move(req).respond({200,
                                {{"Content-Type", "application/json"}},
                                R"({"created":1,"data":[{"b64_json":")" + b64 + R"("}]})"});
      });
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->start("image-backend"));
  dorv::test::TempDir dir;
  auto options = dorv::codex_bridge::new_gateway_options();
  options.request_log_path = dir.path() / "bridge.jsonl";
  options = dorv::codex_bridge::set_codex_upstream_base_url(
      std::move(options), "http://127.0.0.1:" + std::to_string((*backend)->port()));
  auto gateway = dorv::codex_bridge::start_gateway(std::move(options));
  ASSERT_TRUE(gateway) << gateway.error().message();

  const auto [code, out] =
      run("node " + std::string(DORV_TEST_SOURCE_DIR) +
          "/tests/gateway/real_clients/openai_images_client.js " + sdk.string() + " " +
          (*gateway)->base_url() + " " + (*gateway)->token());
  ASSERT_EQ(code, 0) << out;
  const auto got = last_json_line(out);
  ASSERT_TRUE(got.is_object()) << out;
  EXPECT_EQ(got["generate"], "TkVX") << out;
  EXPECT_EQ(got["streamed"], Json::parse(R"(["image_generation.partial_image",
                                              "image_generation.completed"])"))
      << out;
  EXPECT_EQ(got["edit"], "RURJVA==") << out;
  EXPECT_EQ(got["refusal"]["status"], 400) << out;

  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& p : paths) EXPECT_EQ(p, "/v1/images/generations");
  EXPECT_EQ(bodies[0]["prompt"], "a red square");
  EXPECT_EQ(bodies[1]["partial_images"], 1);
  const auto& edit = bodies[2];
  EXPECT_EQ(edit["prompt"], "make it blue") << edit.dump();
  EXPECT_EQ(edit["n"], 2) << edit.dump();
  ASSERT_EQ(edit["images"].size(), 2u) << edit.dump();
  EXPECT_EQ(edit["images"][0]["image_url"], "data:image/png;base64,iVBORw0KGgoBAgM=");
  // The SDK labels a file it was given no type for; the label travels as the file's type.
  EXPECT_EQ(edit["images"][1]["image_url"], "data:application/octet-stream;base64,/9j/CQ==");
  EXPECT_TRUE((*gateway)->shutdown());
}
