#include "settings/codex_cmd_scan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::codex_cmd_scan;
using OJson = nlohmann::ordered_json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Homes {
  dorv::test::TempDir dir{"dorv-cmd-scan"};
  fs::path dorv = dir.path() / ".dorv";
  fs::path codex = dir.path() / ".codex";
  fs::path hooks = dir.path() / ".codex" / "hooks.json";
  fs::path config = dir.path() / ".codex" / "config.toml";
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Runs the installer with its messages caught.
  std::string install(bool verbose) const {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto r = install_codex_cmd_scan_hook(dorv, codex, fds[1], verbose);
    ::close(fds[1]);
    EXPECT_TRUE(r) << r.error();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
  }
  std::string key(int group) const {
    return hooks.string() + ":pre_tool_use:" + std::to_string(group) + ":0";
  }
};

TEST(CodexCmdScanInstall, FreshHomeGetsTheHookAndItsTrust) {
  Homes h;
  const std::string out = h.install(false);
  EXPECT_EQ(out, "\x1b[32m[dorv] installed dorv-cmd-scan PreToolUse hook in " + h.hooks.string() +
                     "\x1b[0m\n");
  EXPECT_EQ(read(h.hooks),
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"*\",\n     "
            "   \"hooks\": [\n          {\n            \"type\": \"command\",\n            "
            "\"command\": \"dorv-cmd-scan\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(read(h.config), "[hooks.state.\"" + h.key(0) + "\"]\ntrusted_hash = \"" +
                                hook_trust_hash("*", "dorv-cmd-scan", 600) + "\"\n");
  EXPECT_EQ(read(h.dorv / "settings.json"), "{}\n");
  // Converged: a second run writes and prints nothing.
  const auto before = fs::last_write_time(h.config);
  EXPECT_EQ(h.install(true), "");
  EXPECT_EQ(fs::last_write_time(h.config), before);
}

TEST(CodexCmdScanInstall, ExistingFilesKeepTheirTextAndShape) {
  Homes h;
  h.write(
      h.hooks,
      R"({"other":1,"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"dorv-cmd-scan --x"}]}]}})");
  const std::string mine =
      "# my settings\nmodel = \"gpt-5\"  # keep\n\n[hooks.state.\"other\"]\ntrusted_hash = \"x\"";
  h.write(h.config, mine);
  h.install(false);
  const auto doc = OJson::parse(read(h.hooks));
  EXPECT_EQ(doc.begin().key(), "other");
  EXPECT_EQ(doc["hooks"]["PreToolUse"].size(), 2u) << "a command with an argument is not ours";
  const std::string toml = read(h.config);
  EXPECT_TRUE(toml.starts_with(mine + "\n\n")) << toml;
  EXPECT_NE(toml.find("[hooks.state.\"" + h.key(1) + "\"]"), std::string::npos) << toml;
}

TEST(CodexCmdScanInstall, TrustFollowsTheFoundHook) {
  OJson pre = OJson::parse(
      R"([{"matcher":"Bash","hooks":[{"command":"x"},{"command":"  dorv-cmd-scan ","timeout":30}]}])");
  auto loc = find_cmd_scan_hook(pre);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->matcher, "Bash");
  EXPECT_EQ(loc->hook_index, 1u);
  EXPECT_EQ(loc->timeout, 30u);
  for (const char* odd : {R"([{"matcher":7,"hooks":[{"command":"dorv-cmd-scan","timeout":-1}]}])",
                          R"([{"hooks":[{"command":"dorv-cmd-scan","timeout":1.5}]}])"}) {
    auto l = find_cmd_scan_hook(OJson::parse(odd));
    ASSERT_TRUE(l) << odd;
    EXPECT_EQ(l->matcher, "*");
    EXPECT_EQ(l->timeout, 600u);
  }
  EXPECT_FALSE(find_cmd_scan_hook(OJson::parse(R"([1,{"hooks":"x"}])")));
}

TEST(CodexCmdScanInstall, OddFilesAreLeftAloneWithAWarning) {
  struct Case {
    std::string hooks, config, warning;
    bool hooks_kept;
  };
  Homes h;
  const Case cases[] = {
      {"[1]", "a = 1\n", "unexpected shape in " + h.hooks.string() + "; left untouched", true},
      {"{\"hooks\":{\"PreToolUse\":{}}}", "",
       "unexpected shape in " + h.hooks.string() + "; left untouched", true},
      {"{nope", "", "malformed JSON in " + h.hooks.string() + ": ", true},
      {"{}", "hooks = \"x\"\n",
       "unexpected hooks.state in " + h.config.string() + "; left untouched", false},
      {"{}", "= broken", "malformed TOML in " + h.config.string() + ": ", false},
  };
  for (const auto& c : cases) {
    h.write(h.hooks, c.hooks);
    h.write(h.config, c.config);
    EXPECT_EQ(h.install(false).find("codex cmd-scan hook"), std::string::npos)
        << "quiet by default";
    h.write(h.hooks, c.hooks);
    const std::string out = h.install(true);
    EXPECT_NE(out.find("[dorv] codex cmd-scan hook: " + c.warning), std::string::npos) << out;
    if (c.hooks_kept) {
      EXPECT_EQ(read(h.hooks), c.hooks);
    }
    EXPECT_EQ(read(h.config), c.config);
  }
}

TEST(CodexCmdScanInstall, OptOutReadsAndWritesNoCodexFile) {
  Homes h;
  h.write(h.dorv / "settings.json", R"({"hooks":{"codex_global_cmd_scan":false}})");
  EXPECT_TRUE(is_opted_out(h.dorv / "settings.json"));
  EXPECT_EQ(h.install(true), "");
  EXPECT_FALSE(fs::exists(h.codex));
  h.write(h.dorv / "settings.json", R"({"hooks":{"codex_global_cmd_scan":"false"}})");
  EXPECT_FALSE(is_opted_out(h.dorv / "settings.json"));
}

}  // namespace
