#pragma once
// The scripted loopback Messages upstream (tests/main/launch/fake_messages.py) that real agent
// CLIs talk to offline in the tests: each conversation request gets the next reply of the script.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace dorv::test {

// The pinned Claude Code that scripts/setup fetches, and whether it is there.
inline std::filesystem::path real_claude_path() {
  return std::filesystem::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/claude/claude";
}

// The pinned OpenCode build that scripts/setup fetches.
inline std::filesystem::path real_opencode_path() {
  return std::filesystem::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/opencode/opencode";
}

class FakeMessagesUpstream {
 public:
  // `script_json`: the replies in order, e.g. [{"bash":"ls"},{"text":"done"}].
  FakeMessagesUpstream(const std::filesystem::path& dir, const std::string& script_json)
      : log_(dir / "requests.jsonl") {
    const auto script = dir / "script.json", port_file = dir / "port";
    std::ofstream(script) << script_json;
    const std::string cmd = "python3 " + std::string(DORV_TEST_SOURCE_DIR) +
                            "/tests/main/launch/fake_messages.py " + port_file.string() + " " +
                            log_.string() + " " + script.string() + " >/dev/null 2>&1 & echo $!";
    if (FILE* s = ::popen(cmd.c_str(), "r")) {
      char buf[32] = {0};
      if (std::fgets(buf, sizeof buf, s)) pid_ = std::stoi(buf);
      ::pclose(s);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(port_file);
    std::getline(in, port_);
  }
  ~FakeMessagesUpstream() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  FakeMessagesUpstream(const FakeMessagesUpstream&) = delete;
  FakeMessagesUpstream& operator=(const FakeMessagesUpstream&) = delete;

  bool ready() const { return !port_.empty(); }
  std::string base_url() const { return "http://127.0.0.1:" + port_; }
  // Every request the agent sent, one JSON line each.
  std::string requests() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::filesystem::path log_;
  std::string port_;
  pid_t pid_ = -1;
};

}  // namespace dorv::test
