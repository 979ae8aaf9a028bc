// `dorv serve` as outside clients meet it: the real OpenAI TypeScript SDK lists the models with
// the client token and is refused without it, a Messages request reaches the scripted DeepSeek
// upstream with the provider's key and never the client's token, Ctrl+C stops the service in
// order, and the start refusals say why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/dorv_cli_run.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::test {
namespace {

namespace fs = std::filesystem;

// Runs a command and returns its standard output, or an empty string if it cannot start. The exit
// status is dropped and standard error is not caught, so the callers add 2>&1 and their scripts
// echo each exit code. Reading ends only when every process holding the pipe has closed it.
std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Walks through the start checks; the inputs are chosen so that each run gets as far as the
// refusal it is meant to show.
TEST(ServeE2e, StartRefusals) {
  TempHome h;
  // The parser already asks for an upstream.
  auto r = run_dorv(h, "serve");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("--claude"), std::string::npos) << r.out;
  // The key is present but ends in a space, which makes it malformed rather than missing.
  r = run_dorv(h, "serve --claude", {"ANTHROPIC_API_KEY='key '"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("dorv serve: Claude credential is malformed"), std::string::npos) << r.out;
  // One character short of the 32 required. The next run adds a "t" to reach exactly 32, passes
  // the length check and so gets to the comparison with the provider key.
  const std::string token(31, 't');
  r = run_dorv(h, "serve --deepseek --port 0",
               {"DEEPSEEK_API_KEY=dskey DORV_SERVE_CLIENT_TOKEN=" + token});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("client token must contain at least 32 printable non-space ASCII"),
            std::string::npos)
      << r.out;
  r = run_dorv(h, "serve --deepseek --port 0",
               {"DEEPSEEK_API_KEY=" + token + "t DORV_SERVE_CLIENT_TOKEN=" + token + "t"});
  EXPECT_NE(r.out.find("client token must differ from provider credentials"), std::string::npos)
      << r.out;
  // With no client token at all, the message names the variable to set.
  r = run_dorv(h, "serve --deepseek", {"DEEPSEEK_API_KEY=dskey"});
  EXPECT_NE(r.out.find("set DORV_SERVE_CLIENT_TOKEN to a random client token"), std::string::npos)
      << r.out;
}

TEST(ServeE2e, OutsideClientsWithTheClientToken) {
  // The SDK is an optional download, so its absence skips the test instead of failing it.
  const fs::path sdk = fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/openai";
  if (!fs::exists(sdk / "index.js")) GTEST_SKIP() << "the pinned openai SDK is not set up";
  TempHome h;
  const fs::path dir = h.path();
  // A scripted Messages upstream that writes down what reached it.
  std::ofstream(dir / "upstream.py") << R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('content-length', 0)))
        with open(sys.argv[2], 'a') as f:
            f.write(json.dumps({'path': self.path, 'auth': self.headers.get('authorization'),
                                'x_api_key': self.headers.get('x-api-key'),
                                'model': json.loads(body).get('model')}) + '\n')
        out = json.dumps({'type': 'message', 'role': 'assistant', 'id': 'msg_1', 'model': 'm',
                          'content': [{'type': 'text', 'text': 'hi'}], 'usage': {}}).encode()
        self.send_response(200)
        self.send_header('content-type', 'application/json')
        self.send_header('content-length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
open(sys.argv[1], 'w').write(str(s.server_address[1]))
s.serve_forever()
)PY";
  // Prints one line per step for the test to search: the model list with the right token, the
  // status with a wrong one, and a raw Messages call that sends the token as x-api-key. A failure
  // outside the inner try is printed too, so it shows up in the collected output.
  std::ofstream(dir / "client.js") << R"JS(
const OpenAI = require(process.env.SDK);
(async () => {
  const ok = new OpenAI({ baseURL: process.env.URL + '/v1', apiKey: process.env.TOKEN });
  const page = await ok.models.list();
  console.log('models: ' + page.data.map((m) => m.id).join(','));
  try {
    await new OpenAI({ baseURL: process.env.URL + '/v1', apiKey: 'wrong' }).models.list();
    console.log('wrong token: accepted');
  } catch (e) {
    console.log('wrong token: ' + e.status);
  }
  const r = await fetch(process.env.URL + '/v1/messages', {
    method: 'POST',
    headers: { 'x-api-key': process.env.TOKEN, 'content-type': 'application/json',
               'anthropic-version': '2023-06-01' },
    body: JSON.stringify({ model: 'dorv-claude-deepseek-flash', max_tokens: 5,
                           messages: [{ role: 'user', content: 'hi' }] }),
  });
  console.log('messages: ' + r.status + ' ' + (await r.text()));
})().catch((e) => console.log('client failed: ' + e));
)JS";
  // At 39 characters it passes the length check, and it differs from the provider key "dskey".
  const std::string token = "serve-client-token-0123456789abcdefghij";
  const std::string d = dir.string();
  // Starts the upstream, then the service, then the client. The upstream writes its port to a
  // file, awaited for about 10 seconds; the service gets about 30 to print its address, which must
  // be read back because port 0 lets the system choose. timeout passes the interrupt on and
  // returns the service's own status. The upstream shares the script's output pipe, so without the
  // final kill the reading in shell() would not end. The upstream's log is printed last, which the
  // token check relies on.
  std::ofstream(dir / "run.sh")
      << "cd " << d << "\n"
      << "python3 upstream.py port seen.jsonl & up=$!\n"
      << "for i in $(seq 100); do [ -s port ] && break; sleep 0.1; done\n"
      << "env -u DISPLAY HOME=" << d << " DEEPSEEK_API_KEY=dskey "
      << "DORV_DEEPSEEK_API_BASE=http://127.0.0.1:$(cat port) DORV_SERVE_CLIENT_TOKEN=" << token
      << " timeout 120 " << DORV_EXE << " serve --deepseek --port 0 > serve.out 2> serve.err &\n"
      << "serve=$!\n"
      << "for i in $(seq 300); do grep -q listening serve.out && break; sleep 0.1; done\n"
      << "URL=$(sed -n 's/^dorv serve listening at //p' serve.out) SDK=" << sdk.string()
      << " TOKEN=" << token << " timeout 60 node client.js\n"
      << "kill -INT $serve; wait $serve; echo \"serve exit: $?\"\n"
      << "kill $up\ncat serve.out serve.err; echo; cat seen.jsonl\n";
  const std::string out = shell("bash " + (dir / "run.sh").string() + " 2>&1");
  EXPECT_NE(out.find("dorv serve listening at http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("models: "), std::string::npos) << out;
  EXPECT_NE(out.find("dorv-claude-deepseek-flash"), std::string::npos) << out;
  EXPECT_NE(out.find("wrong token: 401"), std::string::npos) << out;
  EXPECT_NE(out.find("messages: 200 "), std::string::npos) << out;
  EXPECT_NE(out.find("serve exit: 0"), std::string::npos) << out;
  // The upstream got the provider's key as a bearer token and no x-api-key, the header in which
  // the client had sent its own token.
  EXPECT_NE(out.find(R"("auth": "Bearer dskey", "x_api_key": null)"), std::string::npos) << out;
  // The client token never reaches the upstream.
  const auto seen_at = out.find(R"({"path": )");
  // Has to stop the test: with npos as its start, the next search would find nothing and pass
  // without checking anything.
  ASSERT_NE(seen_at, std::string::npos) << out;
  EXPECT_EQ(out.find(token, seen_at), std::string::npos) << out;
}

// The real Claude Code as an outside client of `dorv serve --deepseek`: its turns, streamed, reach
// the scripted DeepSeek upstream through the gateway and its Bash call runs.
TEST(ServeE2e, RealClaudeCodeThroughTheDeepSeekRoute) {
  const fs::path claude = real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  TempHome h;
  const fs::path dir = h.path();
  fs::create_directories(dir / "work");
  // Two scripted turns: the first asks for a Bash call, the second ends the conversation with the
  // text looked for below.
  FakeMessagesUpstream upstream(dir, R"([{"bash":"echo made > note.txt"},{"text":"All done."}])");
  ASSERT_TRUE(upstream.ready());
  const std::string token = "serve-client-token-0123456789abcdefghij";
  const std::string d = dir.string();
  const std::string model = "dorv-claude-deepseek-flash";
  // Claude Code starts from an empty environment, so only the variables listed reach it. The small
  // and Haiku models are set to the same id, so side requests use a model this service knows. It
  // runs inside work, hence ../serve.out for the address. The service's limit of 200 seconds is
  // longer than the client's 150, so the service outlasts it.
  std::ofstream(dir / "run.sh")
      << "cd " << d << "\n"
      << "env -u DISPLAY HOME=" << d
      << " DEEPSEEK_API_KEY=dskey DORV_DEEPSEEK_API_BASE=" << upstream.base_url()
      << " DORV_SERVE_CLIENT_TOKEN=" << token << " timeout 200 " << DORV_EXE
      << " serve --deepseek --port 0 > serve.out 2> serve.err &\n"
      << "serve=$!\n"
      << "for i in $(seq 300); do grep -q listening serve.out && break; sleep 0.1; done\n"
      << "cd work && env -i HOME=" << d << " PATH=/usr/bin:/bin IS_SANDBOX=1 DISABLE_TELEMETRY=1 "
      << "DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
      << "ANTHROPIC_BASE_URL=$(sed -n 's/^dorv serve listening at //p' ../serve.out) "
      << "ANTHROPIC_API_KEY=" << token << " ANTHROPIC_SMALL_FAST_MODEL=" << model
      << " ANTHROPIC_DEFAULT_HAIKU_MODEL=" << model << " timeout 150 " << claude.string()
      << " -p 'make the note' --model " << model
      << " --dangerously-skip-permissions </dev/null; echo \"claude exit: $?\"\n"
      << "cd .. && kill -INT $serve; wait $serve; echo \"serve exit: $?\"; cat serve.err\n";
  const std::string out = shell("bash " + (dir / "run.sh").string() + " 2>&1");
  EXPECT_NE(out.find("All done."), std::string::npos) << out;
  EXPECT_NE(out.find("claude exit: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("serve exit: 0"), std::string::npos) << out;
  // If the tool call never ran there is no file, getline leaves the string empty and the
  // comparison fails.
  std::ifstream note(dir / "work/note.txt");
  std::string made;
  std::getline(note, made);
  EXPECT_EQ(made, "made") << "the tool call ran";
  // Read after the script has ended, when client and service are both done sending.
  const std::string seen = upstream.requests();
  // The upstream saw DeepSeek's wire model, and never the client's token.
  EXPECT_NE(seen.find("\"model\": \"deepseek-flash[1m]\""), std::string::npos)
      << seen.substr(0, 3000);
  EXPECT_EQ(seen.find(token), std::string::npos);
}

}  // namespace
}  // namespace dorv::test
