// The gateway's Codex road with real clients, offline: the pinned Claude Code launched by the
// built dorv on a Codex-backed route, and the Anthropic TypeScript SDK, both answered by a
// scripted loopback Responses backend; and the OpenAI TypeScript SDK as a Chat Completions client
// of the unified gateway over a scripted Messages upstream.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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
  dorv::test::FakeMessagesUpstream upstream;
  // The launch's provider variables: by default a metered Codex credential on the backend.
  std::string credentials =
      "OPENAI_API_KEY=sk-offline-codex-test OPENAI_BASE_URL=" + upstream.base_url() +
      "/v1 DORV_ALLOW_METERED=1 DORV_METERED_PROVIDER=codex ";
  explicit ClaudeOverCodex(
      const std::string& script =
          R"([{"bash":"echo made > note.txt"},{"text":"All done through Codex."}])")
      : upstream(dir.path(), script) {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_symlink(dorv::test::real_claude_path(), bin / "claude");
    EXPECT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  }
  std::pair<int, std::string> run(const std::string& env, const std::string& args) {
    return ::run("cd " + work.string() + " && env HOME=" + home.string() + " PATH=" + bin.string() +
                 ":/usr/bin:/bin " + credentials +
                 "DORV_DAEMON_TEST_MODE=1 IS_SANDBOX=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 " +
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

// The API-key routes of a unified launch: `dorv --unified --model deepseek-flash` and
// `--model kimi-k3` with the real Claude Code, each provider's API base moved to the scripted
// Messages upstream. The gateway serves the launch, so the upstream sees Messages requests, the
// Bash call runs under dorv's hook and its result comes back on the next turn. (Claude Code wants
// a login of its own even on the gateway: an offline key stands in for it.)
TEST(RealClaudeOverApiKeyRoutes, EachProviderModelReachesItsUpstreamThroughTheGateway) {
  if (!fs::exists(dorv::test::real_claude_path())) GTEST_SKIP() << "no Claude Code fetched";
  dorv::test::SweepTurn turn;
  const struct {
    const char* flag;
    const char* key_variable;
    const char* key;
    const char* base_variable;
  } cases[] = {
      {"--model deepseek-flash", "DEEPSEEK_API_KEY", "sk-deepseek-test-0123456789",
       "DORV_DEEPSEEK_API_BASE"},
      {"--model kimi-k3", "KIMI_API_KEY", "sk-kimi-test-0123456789abc", "DORV_KIMI_API_BASE"},
  };
  for (const auto& c : cases) {
    ClaudeOverCodex launch(R"([{"bash":"echo made > note.txt"},{"text":"All done."}])");
    ASSERT_TRUE(launch.upstream.ready());
    launch.credentials = std::string(c.key_variable) + "=" + c.key + " " + c.base_variable + "=" +
                         launch.upstream.base_url() + " ANTHROPIC_API_KEY=sk-ant-offline-test ";
    const auto [code, out] =
        launch.run("", "--unified " + std::string(c.flag) + " --harness claude -p 'make a note'");
    EXPECT_EQ(code, 0) << c.flag << "\n" << out;
    EXPECT_NE(out.find("All done."), std::string::npos) << c.flag << "\n" << out;
    EXPECT_EQ(dorv::test::slurp(launch.work / "note.txt"), "made\n") << c.flag << "\n" << out;
    // The conversation's turns, as the upstream saw them: the call, then its result.
    std::vector<Json> turns;
    const std::string all = launch.upstream.requests();
    for (std::size_t at = 0; at < all.size();) {
      const auto nl = all.find('\n', at);
      auto line = Json::parse(all.substr(at, nl - at), nullptr, false);
      if (line.is_object() && line.value("path", "") == "/v1/messages" &&
          offers_tools(line["body"]))
        turns.push_back(line["body"]);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    ASSERT_EQ(turns.size(), 2u) << c.flag << "\n" << all.substr(0, 3000);
    // The second turn carries the upstream's call and, under the call's id, its result.
    std::string call_id;
    bool answered = false;
    for (const auto& m : turns[1]["messages"]) {
      if (!m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& b : m["content"]) {
        if (b.value("type", "") == "tool_use" && b.value("name", "") == "Bash")
          call_id = b.value("id", "");
        answered = answered || (b.value("type", "") == "tool_result" && !call_id.empty() &&
                                b.value("tool_use_id", "") == call_id);
      }
    }
    EXPECT_TRUE(answered) << c.flag << "\n" << turns[1]["messages"].dump().substr(0, 3000);
  }
}

// `dorv serve` as outside clients meet it: the built binary serving the DeepSeek route on a free
// port, the OpenAI TypeScript SDK listing its models with the serve client token, another token
// refused, and Ctrl+C ending the command cleanly.
TEST(OpenAiSdkThroughServe, ListsTheModelsWithTheClientToken) {
  const fs::path sdk = fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/openai";
  if (!fs::exists(sdk / "index.js")) GTEST_SKIP() << "scripts/setup has not fetched the SDK";
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "no node";
  dorv::test::TempDir dir;
  const std::string token = "serve-client-token-0123456789abcdefghijkl";
  const fs::path out_file = dir.path() / "serve.out", err_file = dir.path() / "serve.err";
  fs::create_directories(dir.path() / "home");
  const std::string cmd = "env HOME=" + (dir.path() / "home").string() +
                          " DORV_SERVE_CLIENT_TOKEN=" + token +
                          " DEEPSEEK_API_KEY=sk-deepseek-test-0123456789"
                          " DORV_DEEPSEEK_API_BASE=http://127.0.0.1:1 DORV_DAEMON_TEST_MODE=1 " +
                          DORV_EXE + " serve --port 0 --deepseek >" + out_file.string() + " 2>" +
                          err_file.string() + " </dev/null & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char pid_text[32] = {0};
  ASSERT_TRUE(std::fgets(pid_text, sizeof pid_text, p));
  ::pclose(p);
  const pid_t pid = std::stoi(pid_text);
  std::string base;
  for (int i = 0; i < 600 && base.empty(); ++i) {
    const std::string said = dorv::test::slurp(out_file);
    if (const auto at = said.find("dorv serve listening at ");
        at != std::string::npos && said.find('\n', at) != std::string::npos) {
      base = said.substr(at + 24, said.find('\n', at) - at - 24);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(base.empty()) << dorv::test::slurp(err_file);
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  const auto [code, out] = run("node " + std::string(DORV_TEST_SOURCE_DIR) +
                               "/tests/gateway/real_clients/openai_models_client.js " +
                               sdk.string() + " " + base + " " + token);
  ::kill(pid, SIGINT);
  ASSERT_EQ(code, 0) << out;
  const auto got = last_json_line(out);
  ASSERT_TRUE(got.is_object()) << out;
  ASSERT_TRUE(got["ids"].is_array()) << out;
  EXPECT_FALSE(got["ids"].empty()) << out;
  for (const auto& id : got["ids"])
    EXPECT_TRUE(id.get<std::string>().starts_with("dorv-claude-deepseek")) << out;
  EXPECT_EQ(got["stranger"], 401) << out;
  // Ctrl+C ends the command: its process goes away, with no failure on standard error.
  // (Its parent shell is gone, so an ended process may linger unreaped as a zombie.)
  const auto ended = [&] {
    const std::string stat = dorv::test::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(dorv::test::slurp(err_file).find("dorv serve:"), std::string::npos)
      << dorv::test::slurp(err_file);
}
