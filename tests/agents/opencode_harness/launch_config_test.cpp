// The configuration an OpenCode launch gets in OPENCODE_CONFIG_CONTENT.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/opencode_harness.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::opencode_harness;
using dorv::launch_plan::ModelProvider;
using Json = nlohmann::ordered_json;

struct Fixture {
  dorv::test::TempDir dir{"dorv-opencode"};
  dorv::test::ScopedEnv a{"ANTHROPIC_API_KEY", std::nullopt};
  dorv::test::ScopedEnv t{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  dorv::test::ScopedEnv d{"DEEPSEEK_API_KEY", std::nullopt};
  dorv::test::ScopedEnv c{"OPENCODE_CONFIG_CONTENT", std::nullopt};
  OpenCodeLaunch launch() const {
    OpenCodeLaunch l;
    l.route.slots.main = dorv::launch_plan::SlotModel{"model-x", {}, {}, false};
    l.route.upstreams.push_back({ModelProvider::Claude, "https://up.test/", {}, {}});
    l.route.context.max_tokens = 200000;
    l.key_dir = dir.path();
    return l;
  }
};

Json config_of(const EnvList& env) {
  for (const auto& [k, v] : env)
    if (k == "OPENCODE_CONFIG_CONTENT") return Json::parse(v);
  return nullptr;
}

TEST(OpenCodeLaunchConfig, KeyGoesToAnOwnerOnlyFile) {
  Fixture f;
  EnvList env = {{"ANTHROPIC_API_KEY", " sk-1 "}, {"OTHER", "x"}};
  ASSERT_EQ(prepare_launch_config(f.launch(), env), std::nullopt);
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env.back().first, "OPENCODE_CONFIG_CONTENT");
  EXPECT_EQ(env.back().second.find("sk-1"), std::string::npos) << env.back().second;
  const Json doc = config_of(env);
  const fs::path key = f.dir.path() / "opencode-api-key";
  EXPECT_EQ(
      doc.dump(),
      R"({"provider":{"dorv":{"npm":"@ai-sdk/anthropic","name":"dorv","options":{"baseURL":"https://up.test/v1","apiKey":"{file:)" +
          key.string() +
          R"(}"},"models":{"model-x":{"name":"model-x","limit":{"context":200000,"output":32000}}}}},"model":"dorv/model-x","small_model":"dorv/model-x","enabled_providers":["dorv"]})");
  std::ifstream in(key);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, " sk-1 ");
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(OpenCodeLaunchConfig, UserDocumentKeepsItsKeysAndLimits) {
  Fixture f;
  EnvList env = {
      {"opencode_config_content",
       R"({"theme":"x","provider":{"mine":{},"dorv":{"npm":"old","models":{"model-x":{"limit":{"context":64000,"output":8000}}}}}})"},
      {"OPENCODE_CONFIG_CONTENT", "{}"},
      {"ANTHROPIC_AUTH_TOKEN", "tok"}};
  ASSERT_EQ(prepare_launch_config(f.launch(), env), std::nullopt);
  ASSERT_EQ(env.size(), 2u);
  const Json doc = config_of(env);
  EXPECT_EQ(doc.begin().key(), "theme");
  EXPECT_TRUE(doc["provider"].contains("mine"));
  EXPECT_EQ(doc["provider"]["dorv"]["npm"], "@ai-sdk/anthropic");
  EXPECT_EQ(doc["provider"]["dorv"]["models"]["model-x"]["limit"]["context"], 64000);
}

TEST(OpenCodeLaunchConfig, RefusalsInTheirOrder) {
  Fixture f;
  struct Case {
    std::function<void(OpenCodeLaunch&, EnvList&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {[](OpenCodeLaunch& l, EnvList&) { l.route.slots.main.reset(); },
       "OpenCode requires an explicit or reviewed default model"},
      {[](OpenCodeLaunch& l, EnvList&) { l.route.upstreams.clear(); },
       "OpenCode requires a Messages API upstream"},
      {[](OpenCodeLaunch&, EnvList& e) {
         e = {{"ANTHROPIC_API_KEY", "   "}};
       },
       "OpenCode requires this provider's API key; configure its environment variable or dorv "
       "auth"},
      {[](OpenCodeLaunch& l, EnvList& e) {
         l.provider = ModelProvider::DeepSeek;
         l.key_variable = "DEEPSEEK_API_KEY";
         l.stored_key = [] { return std::nullopt; };
         e.clear();
       },
       "OpenCode requires this provider's API key; configure its environment variable or dorv "
       "auth"},
      {[](OpenCodeLaunch&, EnvList& e) { e.emplace_back("OPENCODE_CONFIG_CONTENT", "{"); },
       "OPENCODE_CONFIG_CONTENT must contain valid JSON"},
      {[](OpenCodeLaunch&, EnvList& e) { e.emplace_back("OPENCODE_CONFIG_CONTENT", "[]"); },
       "OpenCode config must be a JSON object"},
      {[](OpenCodeLaunch&, EnvList& e) {
         e.emplace_back("OPENCODE_CONFIG_CONTENT", R"({"provider":"x"})");
       },
       "OpenCode config provider must be a JSON object"},
      {[](OpenCodeLaunch& l, EnvList&) { l.route.upstreams[0].base_url = "http://up.test"; },
       "OpenCode base URL must be HTTPS, or plain HTTP to a loopback address"},
      {[](OpenCodeLaunch& l, EnvList&) { l.route.context.max_tokens.reset(); },
       "unknown OpenCode model: supply positive limit.context and limit.output in "
       "OPENCODE_CONFIG_CONTENT"},
      {[](OpenCodeLaunch&, EnvList& e) {
         e.emplace_back(
             "OPENCODE_CONFIG_CONTENT",
             R"({"provider":{"dorv":{"models":{"model-x":{"limit":{"context":16000}}}}}})");
       },
       "OpenCode model limits must be positive integers with output below context"},
      {[](OpenCodeLaunch&, EnvList& e) {
         e.emplace_back(
             "OPENCODE_CONFIG_CONTENT",
             R"({"provider":{"dorv":{"models":{"model-x":{"limit":{"context":1.5,"output":1}}}}}})");
       },
       "OpenCode model limits must be positive integers with output below context"},
  };
  for (const auto& c : cases) {
    auto l = f.launch();
    EnvList env = {{"ANTHROPIC_API_KEY", "k"}};
    c.setup(l, env);
    const EnvList before = env;
    EXPECT_EQ(prepare_launch_config(l, env), c.error);
    EXPECT_EQ(env, before) << c.error;
  }
  // A stored key serves when the variable is absent.
  auto l = f.launch();
  l.provider = ModelProvider::DeepSeek;
  l.key_variable = "DEEPSEEK_API_KEY";
  l.stored_key = [] { return std::optional<std::string>("stored"); };
  EnvList env;
  EXPECT_EQ(prepare_launch_config(l, env), std::nullopt);
}

}  // namespace
