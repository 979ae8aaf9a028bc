// `dorv gate`: the repository's tools stood in for by small scripts on PATH, run through the
// built binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hooks/gate.hpp"
#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

class Gate : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = h.home() / "bin";
    repo_ = h.home() / "repo";
    fs::create_directories(bin_);
    fs::create_directories(repo_);
    h.set_env("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void tool(const std::string& name, const std::string& body) {
    std::ofstream(bin_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  Json gate(const std::vector<std::string>& args, int expect_code) {
    std::vector<std::string> a = {"gate"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("--repo");
    a.push_back(repo_.string());
    auto r = h.run(a, "");
    EXPECT_EQ(r.code, expect_code) << r.err;
    Json v = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(v.is_object()) << r.out << r.err;
    return v;
  }
  dorv::test::HookRunner h;
  fs::path bin_, repo_;
};

TEST_F(Gate, NothingToRunPasses) {
  Json r = gate({"both"}, 0);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"lane", "fast_fail", "run_id", "status", "duration_ms",
                                            "elements", "passed_elements", "skipped"}));
  EXPECT_EQ(r["status"], "pass");
  EXPECT_EQ(r["fast_fail"], true);
  EXPECT_EQ(r["elements"], Json::array());
}

TEST_F(Gate, FastFailSkipsTheRestOfLaneBoth) {
  std::ofstream(repo_ / "Cargo.toml") << "[package]\n";
  tool("wendl",
       R"(if [ "$2" = fmt ]; then echo 'error: bad format'; echo 'error[E0425]: x'; exit 1; fi)");
  Json r = gate({"both"}, 1);
  EXPECT_EQ(r["status"], "fail");
  ASSERT_EQ(r["elements"].size(), 1u);
  EXPECT_EQ(r["elements"][0]["id"], "fmt");
  // A code-bearing compiler error wins over an earlier plain "error:" line.
  EXPECT_EQ(r["elements"][0]["first_error"], "error[E0425]: x");
  EXPECT_EQ(r["skipped"].size(), 2u);
  EXPECT_EQ(r["skipped"][0]["reason"], "fast_fail: previous element failed");
  const std::string log = dorv::test::slurp(r["elements"][0]["log_path"].get<std::string>());
  EXPECT_EQ(log, "error: bad format\nerror[E0425]: x\n");

  Json all = gate({"both", "--no-fast-fail"}, 1);
  EXPECT_EQ(all["fast_fail"], false);
  EXPECT_EQ(all["skipped"], Json::array());
  EXPECT_EQ(all["passed_elements"], (Json{"clippy", "cargo-test"}));
  Json lint = gate({"lint"}, 1);
  EXPECT_EQ(lint["elements"].size(), 2u);  // no fast fail outside lane both; tests left out
}

TEST_F(Gate, MissingToolsFailWithoutStoppingTheGate) {
  std::ofstream(repo_ / "pyproject.toml") << "";
  std::ofstream(repo_ / "package.json") << R"({"devDependencies":{"eslint":"1"}})";
  tool("pytest", "exit 0");
  // No ruff and no eslint on PATH or in node_modules/.bin.
  h.set_env("PATH", bin_.string());
  Json r = gate({"both", "--no-fast-fail"}, 1);
  std::vector<std::string> ids;
  for (const auto& e : r["elements"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ruff", "eslint", "pytest"}));
  EXPECT_EQ(r["elements"][0]["status"], "fail");
  EXPECT_EQ(r["elements"][2]["status"], "pass");
}

TEST(GateFirstError, PatternsAndLength) {
  EXPECT_EQ(dorv::gate::first_error("ok\n  src/a.rs:3:4: boom\n"), "src/a.rs:3:4: boom");
  EXPECT_EQ(dorv::gate::first_error("tests/t.py:12: AssertionError"),
            "tests/t.py:12: AssertionError");
  EXPECT_EQ(dorv::gate::first_error("all fine"), std::nullopt);
  EXPECT_EQ(dorv::gate::first_error("error: " + std::string(300, 'x'))->size(), 240u);
}

}  // namespace
