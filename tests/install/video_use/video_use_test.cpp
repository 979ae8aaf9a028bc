// The video-use provisioning against a real local git repository (the network is not reachable
// here) and a fake uv: the pinned checkout moved into place only when complete, the plugin
// wrapper, the media tools check and where the ElevenLabs key comes from.
#include "install/video_use/video_use.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "test_support/fake_messages.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::video_use {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  test::TempDir tmp{"video-use"};
  fs::path home = tmp.path() / "home", bin = tmp.path() / "bin", repo = tmp.path() / "upstream";
  Pin pin;
  Fixture() {
    fs::create_directories(home);
    test::write_file(repo / "SKILL.md", "# video-use\n");
    test::write_file(repo / "pyproject.toml", "[project]\nname='v'\n");
    sh("git -C '" + repo.string() + "' init -q && git -C '" + repo.string() +
       "' -c user.name=t -c user.email=t@t add -A && git -C '" + repo.string() +
       "' -c user.name=t -c user.email=t@t commit -qm one && git -C '" + repo.string() +
       "' config uploadpack.allowAnySHA1InWant true");
    pin.repo_url = "file://" + repo.string();
    pin.commit = head();
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/git", bin / "git");
    uv("echo synced > .synced\n");
  }
  static void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  std::string head() const {
    const auto out = tmp.path() / "head";
    std::system(("git -C '" + repo.string() + "' rev-parse HEAD > '" + out.string() + "'").c_str());
    auto h = test::slurp(out);
    return h.substr(0, 40);
  }
  void uv(const std::string& body) const {
    test::write_file(bin / "uv", "#!/bin/sh\n" + body);
    fs::permissions(bin / "uv", fs::perms::owner_all);
  }
  Context ctx() const { return Context{home, bin.string(), std::chrono::seconds(120)}; }
};

TEST(VideoUse, InstallsThePinnedCommitAndItsPluginWrapper) {
  Fixture f;
  auto plugin = install_video_use(f.ctx(), f.pin, false);
  ASSERT_TRUE(plugin) << plugin.error().message();
  const auto checkout = pinned_checkout_dir(f.home, f.pin);
  EXPECT_EQ(checkout, f.home / ".dorv/extern/video-use" / f.pin.commit);
  EXPECT_TRUE(is_verified(f.home, f.pin));
  EXPECT_EQ(test::slurp(checkout / ".dorv-verified"), f.pin.commit);
  EXPECT_EQ(test::slurp(checkout / ".synced"), "synced\n");  // uv ran in the checkout
  EXPECT_EQ(*plugin, f.home / ".dorv/extern/video-use-plugin");
  EXPECT_EQ(fs::read_symlink(*plugin / "skills/video-use"), checkout);
  EXPECT_EQ(
      test::slurp(*plugin / ".claude-plugin/plugin.json"),
      "{\n  \"name\": \"dorv-video-use\",\n  \"version\": \"0.0.0-" + f.pin.commit.substr(0, 7) +
          "\",\n  \"description\": \"browser-use/video-use "
          "pinned at " +
          f.pin.commit + ", loaded only by `dorv video`\",\n  \"homepage\": \"" + f.pin.repo_url +
          "\",\n  \"author\": { \"name\": \"browser-use (packaged by "
          "dorv)\" },\n  \"license\": \"MIT\"\n}\n");
  // Installed: nothing is fetched again (uv would now fail).
  f.uv("exit 9\n");
  EXPECT_TRUE(install_video_use(f.ctx(), f.pin, false));
  // A forced reinstall whose uv fails keeps the earlier checkout and leaves no staging folder.
  f.uv("echo one; echo two; exit 3\n");
  auto failed = install_video_use(f.ctx(), f.pin, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "`sync --quiet` exited with 3: one | two");
  EXPECT_TRUE(is_verified(f.home, f.pin));
  for (const auto& e : fs::directory_iterator(f.home / ".dorv/extern/video-use"))
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();
}

TEST(VideoUse, ACheckoutThatIsNotThePinIsRefused) {
  Fixture f;
  auto other = f.pin;
  other.commit = std::string(40, 'a');  // not in the repository
  auto r = install_video_use(f.ctx(), other, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("`-C ")) << r.error().message();
  EXPECT_FALSE(is_verified(f.home, other));
  // A tree without the skill's file is refused too.
  Fixture g;
  Fixture::sh("git -C '" + g.repo.string() + "' rm -q SKILL.md && git -C '" + g.repo.string() +
              "' -c user.name=t -c user.email=t@t commit -qm two");
  g.pin.commit = g.head();
  auto no_skill = install_video_use(g.ctx(), g.pin, false);
  ASSERT_FALSE(no_skill);
  EXPECT_EQ(no_skill.error().message(), "the pinned video-use checkout has no SKILL.md");
  // Missing tools are named.
  Fixture h;
  fs::remove(h.bin / "uv");
  EXPECT_TRUE(
      install_video_use(h.ctx(), h.pin, false).error().message().starts_with("uv was not found"));
  h.uv("exit 0\n");
  fs::remove(h.bin / "git");
  EXPECT_EQ(install_video_use(h.ctx(), h.pin, false).error().message(),
            "git was not found on PATH");
}

TEST(VideoUse, MediaToolsAreNamedWithTheSystemsHint) {
  test::TempDir tmp("video-tools");
  const std::string path = tmp.path().string();
  EXPECT_EQ(missing_media_tools(path, "linux"),
            "`dorv video` needs ffmpeg and ffprobe on PATH; install your distro's ffmpeg package "
            "(e.g. `sudo apt install ffmpeg`), then retry");
  test::write_file(tmp.path() / "ffmpeg", "#!/bin/sh\n");
  fs::permissions(tmp.path() / "ffmpeg", fs::perms::owner_all);
  EXPECT_EQ(missing_media_tools(path, "windows"),
            "`dorv video` needs ffprobe on PATH; winget install --id Gyan.FFmpeg, then retry");
  test::write_file(tmp.path() / "ffprobe", "#!/bin/sh\n");
  fs::permissions(tmp.path() / "ffprobe", fs::perms::owner_all);
  EXPECT_EQ(missing_media_tools(path, "macos"), std::nullopt);
}

TEST(VideoUse, TheKeyComesFromTheEnvironmentTheVaultOrThePrompt) {
  std::optional<std::string> vault;
  std::vector<std::string> written;
  KeyStore store{[&] { return vault; },
                 [&](const std::string& k) -> common::Result<void> {
                   written.push_back(k);
                   return {};
                 }};
  auto prompt_with = [](std::optional<std::string> answer) { return [answer] { return answer; }; };
  auto env = resolve_elevenlabs_key(std::string("  sk-env "), store, false, nullptr);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->value, "sk-env");
  EXPECT_EQ(env->source, KeySource::environment);
  vault = "sk-vault";
  auto from_vault = resolve_elevenlabs_key(std::string("   "), store, false, nullptr);
  ASSERT_TRUE(from_vault);
  EXPECT_EQ(from_vault->source, KeySource::vault);
  vault = "sk with space";
  auto none = resolve_elevenlabs_key(std::nullopt, store, false, nullptr);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("set ELEVENLABS_API_KEY"), std::string::npos);
  EXPECT_EQ(
      resolve_elevenlabs_key(std::nullopt, store, true, prompt_with("sk a")).error().message(),
      "the ElevenLabs API key is empty or contains whitespace");
  EXPECT_EQ(resolve_elevenlabs_key(std::nullopt, store, true, prompt_with(std::nullopt))
                .error()
                .message(),
            "no ElevenLabs API key entered");
  auto typed = resolve_elevenlabs_key(std::nullopt, store, true, prompt_with("  sk-typed  "));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->value, "sk-typed");
  EXPECT_TRUE(typed->stored);
  EXPECT_EQ(written, std::vector<std::string>{"sk-typed"});
  // This build has no pinned commit: the commands refuse instead of fetching anything.
  EXPECT_FALSE(builtin_pin());
}

// The session's preflight runs a checkout that is present and verified, and nothing else: a
// marker that names another commit, or a checkout that lost its skill, is not taken on trust.
TEST(VideoUse, TheSessionRunsOnlyAVerifiedCheckout) {
  Fixture f;
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    test::write_file(f.bin / tool, "#!/bin/sh\n");
    fs::permissions(f.bin / tool, fs::perms::owner_all);
  }
  const KeyStore no_store{[] { return std::optional<std::string>(); }, nullptr};
  auto session = [&] {
    return prepare_video_session(f.ctx(), f.pin, false, no_store, nullptr,
                                 std::string("sk-session"));
  };
  ASSERT_TRUE(install_video_use(f.ctx(), f.pin, false));
  const auto checkout = pinned_checkout_dir(f.home, f.pin);
  // The upstream is gone from here on: only what is on disk can serve.
  fs::remove_all(f.repo);
  auto key = session();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->value, "sk-session");
  EXPECT_EQ(fs::read_symlink(plugin_dir(f.home) / "skills/video-use"), checkout);

  test::write_file(checkout / ".dorv-verified", std::string(40, 'b'));
  EXPECT_FALSE(is_verified(f.home, f.pin));
  auto forged = session();
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().message().starts_with("`-C ")) << forged.error().message();
  EXPECT_TRUE(fs::exists(checkout / "SKILL.md")) << "a failed fetch keeps the earlier checkout";

  test::write_file(checkout / ".dorv-verified", f.pin.commit + "\n");
  EXPECT_TRUE(is_verified(f.home, f.pin));
  fs::remove(checkout / "SKILL.md");
  EXPECT_FALSE(is_verified(f.home, f.pin));
  EXPECT_FALSE(session());

  // The media tools come first: nothing is installed without them.
  fs::remove(f.bin / "ffprobe");
  EXPECT_EQ(session().error().message(),
            "`dorv video` needs ffprobe on PATH; install your distro's ffmpeg package (e.g. `sudo "
            "apt install ffmpeg`), then retry");
}

// The plugin wrapper as the real Claude Code meets it on a `video` session's command line
// (--plugin-dir): the checkout's skill is offered to the model under the plugin's name.
TEST(VideoUse, TheRealClaudeCodeLoadsThePluginsSkill) {
  const fs::path claude = test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  Fixture f;
  test::write_file(f.repo / "SKILL.md",
                   "---\nname: video-use\ndescription: Edit videos with the fixture skill "
                   "marker-7f3a.\n---\n\n# video-use\n");
  Fixture::sh("git -C '" + f.repo.string() + "' -c user.name=t -c user.email=t@t commit -qam two");
  f.pin.commit = f.head();
  auto plugin = install_video_use(f.ctx(), f.pin, false);
  ASSERT_TRUE(plugin) << plugin.error().message();
  test::FakeMessagesUpstream upstream(f.tmp.path(), R"([{"text":"Skill seen."}])");
  ASSERT_TRUE(upstream.ready());
  fs::create_directories(f.tmp.path() / "clips");
  const std::string cmd = "cd " + (f.tmp.path() / "clips").string() +
                          " && env -i HOME=" + f.home.string() +
                          " PATH=/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() +
                          " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                          "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
                          claude.string() + " --plugin-dir " + plugin->string() +
                          " -p 'list the clips' </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("Skill seen."), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(upstream.requests().find(
                "dorv-video-use:video-use: Edit videos with the fixture skill marker-7f3a."),
            std::string::npos);
}

}  // namespace
}  // namespace dorv::video_use
