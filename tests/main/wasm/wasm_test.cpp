/*
 * Runs the built binary on small wasm modules and checks its exit code, stdout and stderr.
 * run_dorv sends both streams to files in a temporary directory and reads them back once the
 * command has ended. A guest function's result becomes the exit code, while a failure gives code 1
 * and an error on stderr. The mapping from result to exit code is also tested directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "main/main/wasm.hpp"
#include "test_support/temp_dir.hpp"

namespace {

const std::string kModules = std::string(DORV_TEST_BINARY_DIR) + "/tests/wasm_modules/";

struct Run {
  int code;
  std::string out, err;
};

// The built dorv, as a user runs it.
Run run_dorv(const std::string& args, const std::string& env = "") {
  // The directory must outlive the command and both reads. It is destroyed after the return value
  // has been built.
  dorv::test::TempDir dir;
  const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
  // The env text stands before the program as a shell assignment, so it applies to this one child.
  // Nothing is quoted, so arguments and paths must be free of spaces and shell characters.
  const std::string cmd =
      env + " " + DORV_EXE + " " + args + " >" + out + " 2>" + err + " </dev/null";
  const int st = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // std::system returns a wait status, not the exit code: on Linux, exit 7 arrives as 7 * 256 =
  // 1792.
  return {WEXITSTATUS(st), slurp(out), slurp(err)};
}

}  // namespace

TEST(WasmRunner, ResultsOutputAndDryRun) {
  auto r = run_dorv("wasm " + kModules + "answer.wasm --invoke run");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, "ab\n");
  EXPECT_EQ(run_dorv("wasm " + kModules + "answer.wasm --invoke zero").code, 0);
  EXPECT_EQ(run_dorv("wasm " + kModules + "answer.wasm --invoke edge_ok").code, 0);

  // The module does not exist, so code 0 shows that a dry run describes the call without loading
  // the file.
  auto dry = run_dorv("--dry-run wasm /no/such/module.wasm --invoke main");
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "{\"mode\":\"wasm\",\"module\":\"/no/such/module.wasm\",\"invoke\":\"main\"}\n");
}

TEST(WasmRunner, ResultsOutsideAByteNeverReadAsSuccess) {
  EXPECT_EQ(dorv::main::wasm_exit_code(0), 0);
  EXPECT_EQ(dorv::main::wasm_exit_code(255), 255);
  // An exit status has eight bits, so a plain 256 would be cut to 0 and read as success.
  EXPECT_EQ(dorv::main::wasm_exit_code(256), 255);
  EXPECT_EQ(dorv::main::wasm_exit_code(-1), 255);
  EXPECT_EQ(run_dorv("wasm " + kModules + "answer.wasm --invoke big").code, 255);
  EXPECT_EQ(run_dorv("wasm " + kModules + "answer.wasm --invoke negative").code, 255);
}

TEST(WasmRunner, FailuresAreOneErrorLineAndNothingPrinted) {
  const std::string answer = kModules + "answer.wasm";
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"wasm " + kModules + "no_memory.wasm --invoke run", "error: wasm function 'run' failed: "},
      {"wasm " + answer + " --invoke edge_out", "host.log pointer was out of bounds"},
      {"wasm " + answer + " --invoke negative_ptr", "host.log received a negative pointer"},
      {"wasm " + answer + " --invoke log_then_trap", "error: wasm function 'log_then_trap' failed: "},
      {"wasm " + answer + " --invoke takes_arg",
       "error: failed to resolve exported zero-argument function 'takes_arg' in '" + answer + "'"},
      {"wasm " + answer + " --invoke returns_nothing", "failed to resolve exported zero-argument function"},
      {"wasm " + answer + " --invoke missing", "failed to resolve exported zero-argument function"},
      {"wasm " + std::string(DORV_TEST_SOURCE_DIR) + "/README.md",
       "error: failed to load '" + std::string(DORV_TEST_SOURCE_DIR) + "/README.md': "},
      {"wasm /no/such/file.wasm --invoke run", "error: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run_dorv(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << "\n" << r.err;
    // This holds for log_then_trap too: output from before a failure must not reach stdout.
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_NE(run_dorv("wasm " + kModules + "no_memory.wasm --invoke run").err.find("guest did not export memory"),
            std::string::npos);
}

TEST(WasmRunner, AModuleThatNeverReturnsIsStopped) {
  // The short limit replaces the default of 60000 ms, which would hold the test up for a minute.
  auto r = run_dorv("wasm " + kModules + "spin.wasm --invoke run", "DORV_WASM_TIME_LIMIT_MS=300");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: wasm function 'run' failed: execution time limit exceeded (300 ms)"),
            std::string::npos)
      << r.err;
}

TEST(WasmRunner, AnUnreadableTimeLimitIsSaidAndTheDefaultKept) {
  // The whole text must be a number: 300ms starts with a valid one and is still refused. Zero and
  // negative values are refused as well.
  for (const char* bad : {"soon", "0", "-5", "300ms"}) {
    auto r = run_dorv("wasm " + kModules + "answer.wasm --invoke run",
                      std::string("DORV_WASM_TIME_LIMIT_MS=") + bad);
    EXPECT_EQ(r.code, 7) << bad << ": " << r.err;
    EXPECT_EQ(r.out, "ab\n") << bad;
    EXPECT_NE(r.err.find(std::string("warning: DORV_WASM_TIME_LIMIT_MS=") + bad +
                         " is not a positive number of milliseconds: the limit stays 60000 ms"),
              std::string::npos)
        << bad << ": " << r.err;
  }
}
