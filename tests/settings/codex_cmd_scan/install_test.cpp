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
    return capture([&](int fd) {
      auto r = install_codex_cmd_scan_hook(dorv, codex, fd, verbose);
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  // What `write` sends to the descriptor it is given.
  template <class F>
  static std::string capture(F write) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    write(fds[1]);
    ::close(fds[1]);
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

namespace {

// Runs the normalisation with its messages caught.
std::pair<std::size_t, std::string> normalize(const Homes& h, bool verbose) {
  std::size_t changed = 0;
  auto out = Homes::capture([&](int fd) {
    auto r = normalize_codex_hook_timeouts(h.dorv, h.hooks, fd, verbose);
    EXPECT_TRUE(r) << r.error().message();
    changed = r ? *r : 0;
  });
  return {changed, out};
}

TEST(CodexHookNormalize, RaisesFiveSecondTimeoutsAnywhere) {
  Homes h;
  // No hook file: nothing changes, but the settings file is made.
  EXPECT_EQ(normalize(h, true), (std::pair<std::size_t, std::string>{0, ""}));
  EXPECT_EQ(read(h.dorv / "settings.json"), "{}\n");

  h.write(
      h.hooks,
      R"({"hooks":{"PreToolUse":[{"hooks":[{"timeout":5},{"timeout":10},{"timeout":5.0},{"timeout":"5"}]}]},"x":{"deep":[{"timeout":5}]}})");
  auto [n, out] = normalize(h, false);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out, "\x1b[32m[dorv] updated Codex hook timeout: 5s -> 30s (2 hooks in " +
                     h.hooks.string() + ")\x1b[0m\n");
  const auto doc = OJson::parse(read(h.hooks));
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"], 30);
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][1]["timeout"], 10);
  EXPECT_TRUE(doc["hooks"]["PreToolUse"][0]["hooks"][2]["timeout"].is_number_float());
  EXPECT_EQ(doc["x"]["deep"][0]["timeout"], 30);
  // Normalised already: not rewritten, nothing said.
  const auto before = fs::last_write_time(h.hooks);
  EXPECT_EQ(normalize(h, true).second, "");
  EXPECT_EQ(fs::last_write_time(h.hooks), before);

  h.write(h.hooks, R"([{"timeout":5}])");
  EXPECT_NE(normalize(h, false).second.find("(1 hook in "), std::string::npos);
  h.write(h.hooks, "{nope");
  auto bad = normalize(h, true);
  EXPECT_EQ(bad.first, 0u);
  EXPECT_TRUE(bad.second.starts_with("[dorv] codex hook normalize: malformed JSON in "))
      << bad.second;
  EXPECT_EQ(read(h.hooks), "{nope");
}

}  // namespace
