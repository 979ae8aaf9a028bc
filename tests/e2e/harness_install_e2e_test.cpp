// The launch check's install offer as a user meets it: dorv on a real terminal, a harness missing,
// the "[y/N]" question answered by typing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "settings_support/pty_child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the built binary on a pseudo-terminal against a throwaway home whose `npm` is a shell
// script, so both answers to the install question can be tested without a real install. The
// constructor lays out the folders, the script and the settings; `run` then starts dorv there and
// returns its output and exit code. The scripts leave their evidence in two places the tests read:
// `npm-args` in the home and the lines the fake opencode prints.
struct Launch {
  dorv::test::TempDir dir{"dorv-install-e2e"};
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  fs::path work = dir.path() / "work";
  Launch() {
    for (const auto& d : {home, bin, work}) fs::create_directories(d);
    // npm as the OpenCode recipe runs it: installs an opencode that reports how it was started.
    // The installed opencode reports its configuration and the key file it names.
    std::ofstream(bin / "npm") << "#!/bin/sh\n"
                                  "echo \"$@\" > \"$HOME/npm-args\"\n"
                                  "mkdir -p \"$HOME/.local/bin\"\n"
                                  "cat > \"$HOME/.local/bin/opencode\" <<'X'\n"
                                  "#!/bin/sh\n"
                                  "echo \"fake opencode ran: $*\"\n"
                                  "echo \"config: $OPENCODE_CONFIG_CONTENT\"\n"
                                  "f=$(printf '%s' \"$OPENCODE_CONFIG_CONTENT\" | sed -n "
                                  "'s/.*{file:\\([^}]*\\)}.*/\\1/p')\n"
                                  "echo \"key file mode $(stat -c %a \"$f\"): $(cat \"$f\")\"\n"
                                  "X\n"
                                  "chmod 700 \"$HOME/.local/bin/opencode\"\n";
    // A file made by `ofstream` has no execute bit, so without this the script could not be run as
    // `npm`.
    fs::permissions(bin / "npm", fs::perms::owner_all);
    // A settled launch scope, so the offer is the only question of the launch.
    fs::create_directories(home / ".dorv");
    std::ofstream(home / ".dorv" / "settings.json")
        << R"({"harness":{"default":"opencode"},"launch_setup":{"opencode":{"scope":"session-only"}}})";
  }
  dorv::test::PtyRun run(const std::vector<std::string>& keys) {
    // This is the child's whole environment, since `execve` passes nothing else on. `bin` leads
    // PATH so the script wins over a real npm, and `.local/bin` is left out, so the launch has to
    // find the installed opencode without PATH.
    const std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"TERM", "xterm"},
        {"ANTHROPIC_API_KEY", "sk-e2e-key"},
        {"DORV_DAEMON_STATE_DIR", (dir.path() / "state").string()},
        {"DORV_DAEMON_TEST_MODE", "1"},
        {"DORV_SERVER_SETTINGS", "0"},
        {"DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"}};
    const std::string cwd = work.string();
    return dorv::test::run_in_pty(
        [&](int slave) {
          for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
          if (::chdir(cwd.c_str()) != 0) return 126;
          std::vector<std::string> kv;
          for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
          std::vector<char*> envp;
          // The pointers refer into the strings of `kv`, so they are taken only after it is full:
          // a later `push_back` could move the strings and leave them dangling.
          for (auto& s : kv) envp.push_back(s.data());
          envp.push_back(nullptr);
          std::string exe = DORV_EXE, h = "--harness", o = "opencode";
          char* argv[] = {exe.data(), h.data(), o.data(), nullptr};
          ::execve(exe.c_str(), argv, envp.data());
          // Reached only when `execve` fails, as success replaces the process.
          return 127;
        },
        keys, std::chrono::seconds(60), "[y/N]: ");
  }
};

TEST(HarnessInstallE2e, DecliningStopsTheLaunchWithTheManualCommand) {
  Launch l;
  auto r = l.run({"n\r"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("OpenCode is not installed. Install opencode-ai@1.19.5 with npm now? "
                          "[y/N]: "),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("error: OpenCode install declined. Install manually with: npm install "
                          "-g opencode-ai@1.19.5"),
            std::string::npos)
      << r.output;
  // Writing `npm-args` is the script's first step, so its absence shows that npm was never
  // started.
  EXPECT_FALSE(fs::exists(l.home / "npm-args"));
}

TEST(HarnessInstallE2e, AcceptingInstallsVerifiesAndLaunchesTheHarness) {
  Launch l;
  auto r = l.run({"y\r"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(l.home / "npm-args")) << r.output;
  EXPECT_NE(r.output.find("fake opencode ran: "), std::string::npos) << r.output;
  // The provider key reaches opencode through an owner-only file, not the variable.
  EXPECT_NE(r.output.find("key file mode 600: sk-e2e-key"), std::string::npos) << r.output;
  const auto config = r.output.find("config: ");
  // Without a match, `substr` below would throw on `npos` instead of failing the test cleanly.
  ASSERT_NE(config, std::string::npos);
  // Only the config line is cut out, because the key does appear elsewhere in the output, on the
  // `key file mode` line. With `config: ` at 40 and the newline at 100, it takes 60 characters.
  const std::string line = r.output.substr(config, r.output.find('\n', config) - config);
  EXPECT_EQ(line.find("sk-e2e-key"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("enabled_providers":["dorv"])"), std::string::npos) << line;
}

}  // namespace
