// The built binary's route surfaces: `--dry-run` explains the planned route, `models cheapest`
// lists the catalog, refusals stop before any agent starts. Offline: the manifest asks a closed
// loopback port and the server settings are off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// What one run of the binary left behind. The code stays -1 unless the process exited normally, so
// death by a signal never looks like an exit status.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Fixture that gives each test a throwaway home and runs the binary with an environment built from
// scratch. Tests plant files under home_ before calling run, and TearDown removes the whole tree.
class RouteE2e : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dorv-route-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Forks, points the child's output streams at two files, replaces the child with the binary and
  // waits. The files are read only after the wait, when the output is complete. If the exec fails,
  // the child leaves with 127 through _exit, which skips the exit handlers and buffered output
  // inherited from the test process.
  Outcome run(const std::vector<std::string>& args) {
    // Both files are reused by every run in a test; O_TRUNC clears the last run's text, and
    // Outcome holds copies.
    fs::path out = home_ / "out", err = home_ / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<std::string> argv_s = {DORV_EXE};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      // These pointers refer into argv_s, which must not grow or change once they are taken. The
      // exec call needs the closing null; envp below follows the same rule.
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      // This is the child's whole environment, so keys or settings of the person running the tests
      // cannot alter the route.
      std::vector<std::string> env_s = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                        "DORV_DAEMON_STATE_DIR=" + (home_ / "state").string(),
                                        "DORV_MODEL_MANIFEST_URL=http://127.0.0.1:1/manifest.json",
                                        "DORV_SERVER_SETTINGS=0"};
      std::vector<char*> envp;
      for (auto& s : env_s) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(argv_s[0].c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  fs::path home_;
};

TEST_F(RouteE2e, DryRunExplainsTheRoute) {
  auto r = run({"--dry-run", "--deepseek"});
  // Asserted before parsing, so a failed run shows its error text and not a JSON exception.
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["model_provider"], "deepseek");
  EXPECT_EQ(doc["route"]["backend"], "direct");
  EXPECT_EQ(doc["route"]["slots"]["main"]["wire_id"], "deepseek-flash[1m]");
  EXPECT_EQ(doc["route"]["timeout_ms"], 600000);
  // The server settings name the DeepSeek default model.
  EXPECT_EQ(doc["model_selection"]["model_source"], "server_default");
  EXPECT_EQ(doc["zdr_source"], nullptr);
  // The ordered type keeps the keys as printed, so begin() is the first key of the output; the
  // plain json type would sort them.
  EXPECT_EQ(doc.begin().key(), "command");

  auto codex = nlohmann::ordered_json::parse(run({"--dry-run", "--codex"}).out);
  EXPECT_EQ(codex["backend"], "codex");
  EXPECT_EQ(codex["route"]["backend"], "native");
  EXPECT_EQ(codex["codex_model_source"], "built_in");
}

TEST_F(RouteE2e, RefusalsStopTheLaunch) {
  // The model name alone implies one provider and the flag names another; the conflict is refused
  // rather than settled in favour of either.
  auto mismatch = run({"--dry-run", "--kimi", "--model", "gpt-6-sol"});
  EXPECT_EQ(mismatch.code, 2);
  EXPECT_EQ(mismatch.err,
            "[dorv] error: model 'gpt-6-sol' belongs to provider 'codex', but the explicit "
            "provider is 'kimi'\n");
  auto target = run({"--dry-run", "--kimi", "--harness", "codex"});
  EXPECT_EQ(target.code, 2);
  EXPECT_NE(target.err.find("Kimi provider cannot use the Codex harness"), std::string::npos);
  auto refusal = run({"--dry-run", "--deepseek", "--provider-only", "parasail"});
  // This refusal exits with 1, where the two above exit with 2.
  EXPECT_EQ(refusal.code, 1);
  EXPECT_NE(refusal.err.find("provider_only: --provider-only, --zdr and --no-data-collection"),
            std::string::npos);
}

TEST_F(RouteE2e, ModelsCheapestFromTheFreshCache) {
  // A fresh cache keeps the listing off the network.
  fs::create_directories(home_ / "state" / "cache");
  std::ofstream(home_ / "state" / "cache" / "openrouter-catalog.json") << R"({
    "schema_version": 1, "generated_at": "2027-01-01T00:00:00Z",
    "source": "https://openrouter.ai/api/v1/models",
    "models": [{"id": "z/cheap", "name": "Cheap", "provider": "z", "context_length": 32000,
      "input_price_per_token": 1e-07, "output_price_per_token": 2e-07,
      "supports_tools": true, "supports_text_input": true, "supports_text_output": true,
      "supports_reasoning": false, "supports_vision": false, "eligible_for_coding": true,
      "ineligibility_reasons": []}]})";
  auto text = run({"models", "cheapest"});
  EXPECT_EQ(text.code, 0);
  // The prices per million tokens are 0.10 for input and 0.20 for output. The printed 0.12 is 0.8
  // x 0.10 + 0.2 x 0.20, so input counts four times as much as output.
  EXPECT_EQ(text.out,
            "Lowest-priced eligible OpenRouter models (not a quality ranking):\n"
            "z/cheap\t$0.120000/M weighted tokens\tCheap\n");
  auto json = run({"models", "cheapest", "--json"});
  EXPECT_EQ(json.code, 0);
  // The JSON form is an array whose entries hold the catalog record under "model".
  EXPECT_EQ(nlohmann::json::parse(json.out)[0]["model"]["id"], "z/cheap");
}

}  // namespace
