#pragma once
// A Python stand-in for the remote service, started on a loopback port for one test: the script
// prints its port and serves until it is stopped; what it saw goes to a JSON-lines log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect::test_service {

class PythonService {
 public:
  PythonService(const std::string& script, const std::string& mode,
                std::vector<std::string> extra = {})
      : dir_("remote-service") {
    int out[2];
    if (::pipe(out) != 0) return;
    log_ = dir_.path() / "log.jsonl";
    const std::string path = DORV_TEST_SOURCE_DIR "/tests/remote/remote_connect/" + script;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // Debian's interpreter: the packages the services import are Debian's.
      std::vector<std::string> args = {"python3", path, mode, log_.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) std::fclose(f);
  }
  ~PythonService() { stop(); }
  PythonService(const PythonService&) = delete;
  PythonService& operator=(const PythonService&) = delete;

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }

 private:
  dorv::test::TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace dorv::remote_connect::test_service
