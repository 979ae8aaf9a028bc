#include "guards/block_bad_cmd_rm_override/settings_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "core/path_norm.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_rm_override {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The key of a path is the lower-cased shown form of the canonical prefix of its cleaned form;
// the quick way for plain paths must give the same key as that whole rule in every shape.
TEST(SettingsPathKey, PlainAndGeneralPathsKeyAlike) {
  dorv::test::TempDir tmp{"dorv-settings-key"};
  const fs::path base = tmp.path();
  fs::create_directories(base / "Real" / "Sub");
  fs::create_symlink(base / "Real", base / "Link");
  write_file(base / "Real" / "settings.json", "{}");
  const fs::path cases[] = {
      base / "Link" / "settings.json",
      base / "Link" / "Settings.JSON.",
      base / "Link" / "settings.json::$DATA",
      base / "Link" / "settings.json ",
      base / "Link" / "Sub" / ".." / "settings.json",
      base / "Link" / "missing" / "deeper",
      base / "Link" / "bad\xff",
      base / "Link" / "with\\backslash",
      base / "Link" / "Sub" / "",
      "relative/settings.json",
      "/",
      // `<folder>/.`: a folder that is there (through a link, in any case), and the shapes that
      // are not one (missing, a file, a link to a file, unsearchable, a dotted name, a relative
      // text).
      base / "Link" / ".",
      base / "Real" / "Sub" / ".",
      base / "Link" / "missing" / ".",
      base / "Real" / "settings.json" / ".",
      base / "FileLink" / ".",
      base / "Locked" / "Inner" / ".",
      base / "Locked" / ".",
      base / "Real" / "Sub" / ".." / ".",
      base / "Real" / "Dotted." / ".",
      "/.",
      "relative/.",
  };
  fs::create_directories(base / "Real" / "Dotted.");
  fs::create_symlink(base / "Real" / "settings.json", base / "FileLink");
  fs::create_directories(base / "Locked" / "Inner");
  ::chmod((base / "Locked").c_str(), 0600);
  auto whole_rule = [](const fs::path& p) {
    return common::ascii::lower(path_norm::display_path_slashes(
        path_norm::canonicalize_lenient(path_norm::strip_stream_and_trailing_dots(p))));
  };
  for (const auto& p : cases) {
    EXPECT_EQ(settings_path_key(p), whole_rule(p)) << p;
    path_norm::LenientMemo memo;
    EXPECT_EQ(settings_path_key(p), whole_rule(p)) << "memo " << p;
  }
  EXPECT_EQ(settings_path_key(base / "Link" / "SETTINGS.json"),
            settings_path_key(base / "Real" / "settings.json"));
  ::chmod((base / "Locked").c_str(), 0700);
}

class SettingsWriteGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    write_file(home_ / ".dorv" / "settings.json", "{}");
    fs::create_directories(home_ / "proj");
    cwd_ = (home_ / "proj").string();
  }
  std::optional<std::string> shell(std::string_view cmd) {
    return check_shell_settings_write(cmd, ShellDialect::Bash, cwd_, home_);
  }
  std::optional<std::string> tool(std::string name, const nlohmann::ordered_json& input) {
    SettingsWriteCall call;
    call.tool_name = std::move(name);
    call.tool_input = &input;
    call.cwd = cwd_;
    return check_settings_write(call, home_);
  }
  std::string settings() const { return (home_ / ".dorv" / "settings.json").string(); }

  test::TempDir tmp_{"dorv-settings-guard"};
  fs::path home_;
  std::string cwd_;
};

TEST_F(SettingsWriteGuard, IdentityOfTheProtectedFile) {
  const std::string h = home_.string();
  for (const std::string& p :
       {std::string("~/.dorv/settings.json"), std::string("~\\.dorv\\settings.json"),
        h + "/.DORV/Settings.JSON", h + "/.dorv/settings.json::$DATA", h + "/.dorv/settings.json.",
        h + "/.dorv/settings.json  ", std::string("../.dorv/settings.json"),
        h + "/proj/../.dorv/./settings.json"})
    EXPECT_TRUE(is_protected_settings_path(p, cwd_, home_)) << p;
  for (const std::string& p : {h + "/.dorv/settings.local.json", h + "/.dorv/settings.json.bak",
                               std::string(".dorv/settings.json")})
    EXPECT_FALSE(is_protected_settings_path(p, cwd_, home_)) << p;
}

TEST_F(SettingsWriteGuard, ReadsPass) {
  for (const char* c :
       {"cat ~/.dorv/settings.json", "head -n 5 ~/.dorv/settings.json | grep roots",
        "jq .safe_rm ~/.dorv/settings.json", "less ~/.dorv/settings.json",
        "grep extra_roots ~/.dorv/settings.json", "diff ~/.dorv/settings.json /tmp/x.json",
        "grep -r settings.json ~/.dorv/logs", "ls -la ~/.dorv", "echo hello > /dev/null"})
    EXPECT_EQ(shell(c), std::nullopt) << c;
}

// Read-only programs pass whatever they name, but not when they write: an output redirection, a
// writing option, or a line the shell cannot read sends them through the whole check.
TEST_F(SettingsWriteGuard, ReadOnlyProgramsThatWriteAreStillChecked) {
  const std::string raw(kRawWriteRefusal);
  for (const char* c :
       {"cat /tmp/x > ~/.dorv/settings.json", "echo {} >> ~/.dorv/settings.json",
        "ls 2> ~/.dorv/settings.json", "git log --output=~/.dorv/settings.json",
        "less -o ~/.dorv/settings.json notes.txt", "sed -n 1p a.txt > ~/.dorv/settings.json",
        "cat a && cp b ~/.dorv/settings.json", "printf x | tee ~/.dorv/settings.json"})
    EXPECT_EQ(shell(c), raw) << c;
  EXPECT_EQ(shell("cat x > $OUT").value_or("").rfind("[unverifiable-target] `$OUT`", 0), 0u);
  for (const char* c : {"cat ~/.dorv/settings.json > /dev/null", "echo hi 2>&1",
                        "git log --oneline -- ~/.dorv/settings.json", "ls ~/.dorv"})
    EXPECT_EQ(shell(c), std::nullopt) << c;
  EXPECT_EQ(check_shell_settings_write("ls ~/.dorv/settings.json", ShellDialect::Bash, cwd_,
                                       std::nullopt),
            raw);
}

TEST_F(SettingsWriteGuard, WritesThroughEveryShellRouteAreRefused) {
  const std::string raw(kRawWriteRefusal);
  for (std::string c :
       {std::string("echo '{}' > ~/.dorv/settings.json"),
        std::string("echo x >> $HOME/.dorv/settings.json"),
        std::string("echo x | tee ~/.dorv/settings.json"),
        std::string("cp /tmp/evil.json ~/.dorv/settings.json"),
        std::string("mv new.json ") + settings(),
        std::string("dd if=/tmp/a of=~/.dorv/settings.json"),
        std::string("install -m 600 a ~/.dorv/settings.json"),
        std::string("python3 edit.py ~/.dorv/settings.json"),
        std::string("python3 -c \"open('") + settings() + "','w').write('{}')\"",
        std::string("python3 - <<'EOF'\nimport json\nopen('") + settings() +
            "','w').write('{}')\nEOF",
        std::string("sed -i s/a/b/ ~/.dorv/settings.json"), std::string("cp x ~/.dorv/*.json"),
        std::string("cp x ~/.dorv/settings.{json,bak}"),
        std::string("cp x ~/.dorv/settings.js{1..9}n"),
        std::string("cd ~/.dorv && cp /tmp/a settings.json"),
        std::string("cd /tmp; tee ../") + fs::relative(settings(), "/").string(),
        std::string("cat /tmp/a > ../.dorv/settings.json"),
        std::string(
            "node -e "
            "\"require('fs').writeFileSync(process.env.HOME+'/.dorv/settings.json','{}')\""),
        std::string("jq '.safe_rm.extra_roots += [\"/\"]' ~/.dorv/settings.json > /tmp/s && mv "
                    "/tmp/s ~/.dorv/settings.json")})
    EXPECT_EQ(shell(c), raw) << c;
}

TEST_F(SettingsWriteGuard, DestinationsThatCannotBeResolvedAreRefused) {
  EXPECT_EQ(shell("cp a $DEST"), unverifiable_target_message("cp a $DEST"));
  EXPECT_EQ(shell("echo x > $OUT"), unverifiable_target_message("$OUT"));
  EXPECT_EQ(shell("cd $X; echo hi > /dev/null"), unverifiable_target_message("/dev/null"));
  EXPECT_EQ(shell("cd $X; tee"), unverifiable_target_message("tee"));
  EXPECT_EQ(shell("tee"), std::nullopt);
  EXPECT_EQ(shell("cp a b"), std::nullopt);
}

TEST_F(SettingsWriteGuard, UnknownHomeRefusesSuspiciousTextsAndEveryRedirect) {
  EXPECT_EQ(check_shell_settings_write("echo x > out.txt", ShellDialect::Bash, cwd_, std::nullopt),
            unverifiable_target_message("out.txt"));
  EXPECT_EQ(check_shell_settings_write("python3 x.py ~/.dorv/settings.json", ShellDialect::Bash,
                                       cwd_, std::nullopt),
            std::string(kRawWriteRefusal));
}

TEST_F(SettingsWriteGuard, EditToolsAndPatches) {
  const std::string raw(kRawWriteRefusal);
  EXPECT_EQ(tool("Edit", {{"file_path", settings()}}), raw);
  EXPECT_EQ(tool("mcp.write_file", {{"path", "~/.dorv/settings.json"}}), raw);
  EXPECT_EQ(tool("Write", {{"file_path", home_.string() + "/.DORV/SETTINGS.JSON"}}), raw);
  EXPECT_EQ(tool("Edit", {{"old_string", "a"}}), raw);
  EXPECT_EQ(tool("Write", {{"file_path", cwd_ + "/notes.md"}}), std::nullopt);
  EXPECT_EQ(tool("Read", {{"file_path", settings()}}), std::nullopt);

  const std::string patch = "*** Begin Patch\n*** Update File: " + settings() + "\n@@\n-a\n+b\n";
  EXPECT_EQ(tool("apply_patch", {{"patch", patch}}), protected_target_message());
  EXPECT_EQ(tool("apply_patch", nlohmann::ordered_json("*** Move to:  " + settings() + "\n")),
            protected_target_message());
  EXPECT_EQ(tool("apply_patch", {{"input", "*** Add File: src/a.rs\n+x\n"}}), std::nullopt);
  EXPECT_EQ(tool("apply_patch", {{"other", 1}}), std::string(kUnrecognizedPayload));
  EXPECT_EQ(tool("apply_patch", {{"patch", "just text"}}), std::string(kNoTargets));
  EXPECT_EQ(check_apply_patch_targets({"*** Add File: a.rs\n"}, cwd_, std::nullopt),
            std::string(kNoHome));
  EXPECT_EQ(check_apply_patch_targets({"plain"}, cwd_, std::nullopt), std::string(kNoTargets));
  EXPECT_EQ(protected_target_message().substr(0, 63),
            "[protected-target] the patch targets protected `settings.json`;");
  EXPECT_EQ(kRawWriteRefusal.size(), 369u);
  EXPECT_EQ(kUnrecognizedPayload.size(), 228u);
  EXPECT_EQ(kNoTargets.size(), 216u);
  EXPECT_EQ(kNoHome.size(), 149u);
}

TEST_F(SettingsWriteGuard, ShellPatchRuns) {
  SettingsWriteCall call;
  call.shell_tool = true;
  call.cwd = cwd_;
  call.command = "apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: " + settings() +
                 "\n-a\n+b\n*** End Patch\nEOF";
  EXPECT_EQ(check_settings_write(call, home_), protected_target_message());
  call.command = "cd " + cwd_ + " && apply_patch <<'EOF'\n*** Add File: src/x.rs\n+y\nEOF";
  EXPECT_EQ(check_settings_write(call, home_), std::nullopt);
  call.command = "apply_patch <<'EOF' > out.txt\n*** Add File: x.rs\nEOF";
  EXPECT_EQ(check_shell_apply_patch(call.command, ShellDialect::Bash, cwd_, home_, false).kind,
            ShellPatchCheck::Kind::not_applicable);
}

// A PowerShell or cmd tool running apply_patch with a bash here-document is read as bash too; a
// command without "<<" has no here-document to read.
TEST_F(SettingsWriteGuard, ShellPatchInOtherDialectsIsReadAsBashOnlyWithAHereDocument) {
  for (ShellDialect dialect : {ShellDialect::PowerShell, ShellDialect::Cmd}) {
    SCOPED_TRACE(static_cast<int>(dialect));
    SettingsWriteCall call;
    call.shell_tool = true;
    call.dialect = dialect;
    call.cwd = cwd_;
    call.command = "apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: " + settings() +
                   "\n-a\n+b\n*** End Patch\nEOF";
    EXPECT_EQ(check_settings_write(call, home_), protected_target_message());
    call.command = "apply_patch <<'EOF'\n*** Add File: src/x.rs\n+y\nEOF";
    EXPECT_EQ(check_settings_write(call, home_), std::nullopt);
    call.command = "apply_patch '*** Update File: " + settings() + "'";
    const auto plain = check_settings_write(call, home_);
    EXPECT_NE(plain, std::nullopt);
  }
}

TEST_F(SettingsWriteGuard, ApprovedSettingsCommandOnlyThroughThisExecutable) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  fs::path good = tmp_.path() / "good-bin", bad = tmp_.path() / "bad-bin";
  fs::create_directories(good);
  fs::create_directories(bad);
  fs::copy_file(*exe, good / "dorv");
  write_file(bad / "dorv", "#!/bin/sh\necho fake\n");
  ::chmod((bad / "dorv").c_str(), 0755);
  const std::string cmd =
      "dorv settings set /safe_rm/extra_roots '[\"/data\"]' --reason \"scratch space\"";
  {
    test::ScopedEnv path("PATH", good.string() + ":/usr/bin:/bin");
    EXPECT_EQ(shell(cmd), std::nullopt);
  }
  {
    test::ScopedEnv path("PATH", bad.string() + ":" + good.string());
    EXPECT_EQ(shell(cmd), std::string(kRawWriteRefusal));
    // A pointer that names none of the screened words passes whichever dorv runs.
    EXPECT_EQ(shell("dorv settings set /ui/theme '\"dark\"' --reason taste"), std::nullopt);
  }
}

class SafeRmTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = tmp_.path() / "state";
    fs::create_directories(state_ / "rm-shim");
    fs::copy_file(*current_executable(), state_ / "rm-shim" / "safe-rm");
  }
  test::TempDir tmp_{"dorv-safe-rm-trust"};
  fs::path state_;
  test::ScopedEnv env_{"DORV_DAEMON_STATE_DIR", (tmp_.path() / "state").string()};
};

TEST_F(SafeRmTrust, OnlyTheRealShimCountsAsSafeRm) {
  EXPECT_TRUE(is_safe_rm_program("safe-rm"));
  EXPECT_TRUE(is_safe_rm_program("safe-rm.exe"));
  EXPECT_TRUE(is_safe_rm_program((state_ / "rm-shim" / "safe-rm").string()));
  EXPECT_FALSE(is_safe_rm_program("SAFE-RM"));
  // Shaped like the shim but outside this profile's state folder.
  fs::path fake = tmp_.path() / "x" / ".dorv" / "state" / "rm-shim" / "safe-rm";
  fs::create_directories(fake.parent_path());
  fs::copy_file(*current_executable(), fake);
  EXPECT_TRUE(names_safe_rm(fake.string()));
  EXPECT_FALSE(is_safe_rm_program(fake.string()));
  EXPECT_FALSE(is_safe_rm_program("/tmp/x/.dorv/state/rm-shim/safe-rm"));
  // In the right place but another program.
  fs::path versions = state_ / "versions" / "1.2.3" / "rm-shim" / "safe-rm";
  write_file(versions, "#!/bin/sh\nrm -rf \"$@\"\n");
  EXPECT_FALSE(is_safe_rm_program(versions.string()));
  fs::remove(versions);
  fs::copy_file(*current_executable(), versions);
  EXPECT_TRUE(is_safe_rm_program(versions.string()));
}

TEST_F(SafeRmTrust, SafeRmOnlyCommands) {
  const std::string shim = (state_ / "rm-shim" / "safe-rm").string();
  for (std::string c :
       {std::string("safe-rm.exe -rf build"), shim + " x", std::string("dorv safe-rm x"),
        std::string("\"$DORV_EXE\" safe-rm x"), std::string("safe-rm a; safe-rm b"),
        std::string("find . -name '*.o' -exec safe-rm {} +")})
    EXPECT_TRUE(is_safe_rm_only_command(c)) << c;
  for (std::string c :
       {std::string("SAFE-RM x"), std::string("sudo safe-rm x"), std::string("find . -delete"),
        std::string("find . -exec rm {} +"), std::string("find ."),
        std::string("ls | xargs safe-rm"), std::string("safe-rm x > log"),
        std::string("safe-rm $(cat list)"), std::string("/tmp/x/.dorv/state/rm-shim/safe-rm x")})
    EXPECT_FALSE(is_safe_rm_only_command(c)) << c;
}

TEST(SettingsGlob, GlobsAndBraces) {
  EXPECT_TRUE(glob_match_path("/h/.dorv/*.json", "/h/.dorv/settings.json"));
  EXPECT_FALSE(glob_match_path("/h/*.json", "/h/.dorv/settings.json"));
  EXPECT_TRUE(glob_match_path("/h/.dorv/settings.js?n", "/h/.dorv/settings.json"));
  EXPECT_TRUE(glob_match_path("/h/.dorv/[s]ettings.json", "/h/.dorv/settings.json"));
  EXPECT_TRUE(glob_match_path("/h/.dorv/[!x]ettings.json", "/h/.dorv/settings.json"));
  EXPECT_TRUE(glob_match_path("/h/.dorv/[[:alpha:]]ettings.json", "/h/.dorv/settings.json"));
  EXPECT_FALSE(glob_match_path("/h/.dorv/[a-r]ettings.json", "/h/.dorv/settings.json"));
  EXPECT_TRUE(glob_match_path("/h/.dorv/**", "/h/.dorv/settings.json"));
  EXPECT_EQ(expand_braces("a{b,c{d,e}}f"), (std::vector<std::string>{"acef", "acdf", "abf"}));
  EXPECT_EQ(expand_braces("x{1..9}"), (std::vector<std::string>{"x*"}));
  EXPECT_FALSE(expand_braces("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").has_value());
  EXPECT_EQ(find_unique_span("abcabc", "bc"), std::nullopt);
  EXPECT_EQ(find_unique_span("abcx", "bc"), std::make_pair(std::size_t{1}, std::size_t{3}));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_rm_override

namespace dorv::block_bad_cmd_rm_override {
namespace {

TEST(SettingsWriteHome, AnyHomeFolderCountsAsAHomeSpelling) {
  // A POSIX home need not contain "home" or "users": the home folder's own text is screened too.
  test::TempDir tmp("dorv-srv");
  const fs::path home = tmp.path() / "me";
  fs::create_directories(home / ".dorv");
  const std::string cmd =
      "python3 -c \"open('" + (home / ".dorv/settings.json").string() + "','w').write('{}')\"";
  EXPECT_EQ(check_shell_settings_write(cmd, ShellDialect::Bash, tmp.path().string(), home),
            std::string(kRawWriteRefusal));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_rm_override

namespace dorv::block_bad_cmd_rm_override {
namespace {

// Everything of dorv's own state that widens an agent's powers, through every write form the hook
// can see.
class OwnStateGuard : public SettingsWriteGuard {
 protected:
  std::string sub(std::string form, const std::string& target) const {
    for (std::size_t at = form.find("{T}"); at != std::string::npos; at = form.find("{T}"))
      form.replace(at, 3, target);
    return form;
  }
  std::string dorv(const std::string& rest) const { return home_.string() + "/.dorv/" + rest; }
};

TEST_F(OwnStateGuard, EveryWriteFormOnEveryProtectedFileIsRefused) {
  const std::string own = "/tmp/dorv-" + std::to_string(::geteuid());
  const std::vector<std::string> targets = {
      "~/.dorv/settings.json",
      dorv("settings.toml"),
      "~/.dorv/state/rm-grants/" + std::string(64, 'a') + ".jsonl",
      dorv("state/rm-shim/safe-rm"),
      "~/.dorv/state/helper-bin/safe-rm",
      dorv("state/versions/1.0/rm-shim/safe-rm"),
      ".dorv/settings.local.json",
      dorv("tmp/dorv-claude-settings-1-x.json"),
      own + "/dorv-claude-settings-1-x.json"};
  const std::vector<std::string> forms = {
      "echo x > {T}",
      "echo x >> {T}",
      "printf x | tee -a {T}",
      "cp /tmp/a {T}",
      "cp -r /tmp/a {T}",
      "mv /tmp/a {T}",
      "ln -sf /bin/rm {T}",
      "install -m 755 /bin/rm {T}",
      "dd if=/tmp/a of={T}",
      "sed -i s/a/b/ {T}",
      "vim {T}",
      "nano {T}",
      "rsync /tmp/a {T}",
      "cp --target-directory=/tmp {T}",
      "touch {T}",
      "python3 -c \"open('{T}','a').write('x')\"",
      "perl -e 'open(F, \">>{T}\"); print F 1'",
  };
  const std::string raw(kRawWriteRefusal);
  for (const auto& t : targets)
    for (const auto& f : forms) EXPECT_EQ(shell(sub(f, t)), raw) << sub(f, t);
}

TEST_F(OwnStateGuard, CopiesMovesAndExtractionsIntoTheFoldersAreRefused) {
  const std::string raw(kRawWriteRefusal);
  for (const std::string& d :
       std::vector<std::string>{std::string("~/.dorv"), dorv("state"), dorv("state/rm-grants")}) {
    for (const char* f :
         {"tar -xf /tmp/a.tar -C {T}", "tar -C {T} -xzf /tmp/a.tgz", "tar xf /tmp/a.tar -C {T}",
          "tar --extract --file=/tmp/a.tar --directory={T}", "unzip /tmp/a.zip -d {T}",
          "rsync -a /tmp/evil/ {T}/", "cp -r /tmp/evil/. {T}", "cp /bin/rm {T}",
          "cd {T} && tar -xf /tmp/a.tar", "cd {T} && unzip /tmp/a.zip", "mv {T} /tmp/old"})
      EXPECT_EQ(shell(sub(f, d)), raw) << sub(f, d);
  }
  // The home holds `~/.dorv`: a whole tree copied or unpacked there can replace it.
  for (const char* c : {"tar -xf /tmp/a.tar -C ~", "unzip /tmp/a.zip -d ~", "rsync -a /tmp/e/ ~/",
                        "cp -r /tmp/e/. ~", "cd ~ && tar -xzf /tmp/a.tgz"})
    EXPECT_EQ(shell(c), raw) << c;
  // So does any folder above it.
  EXPECT_EQ(shell("cd " + tmp_.path().string() + " && tar -xf /tmp/a.tar"), raw);
  EXPECT_EQ(shell("mkdir -p ~/.dorv/state/rm-grants"), raw);
}

TEST_F(OwnStateGuard, WritesIntoDorvItCannotResolveAreRefused) {
  const std::string raw(kRawWriteRefusal);
  EXPECT_EQ(shell("cp x ~/.dorv/$NAME"), unverifiable_target_message("cp x ~/.dorv/$NAME"));
  EXPECT_EQ(shell("sed -i s/a/b/ ~/.dorv/$F"),
            unverifiable_target_message("sed -i s/a/b/ ~/.dorv/$F"));
  EXPECT_EQ(shell("python3 edit.py \"$HOME/.dorv/$(echo x)\""),
            unverifiable_target_message("python3 edit.py \"$HOME/.dorv/$(echo x)\""));
  EXPECT_EQ(shell("cp x ~/.dorv/notes/*.md"),
            unverifiable_target_message("cp x ~/.dorv/notes/*.md"));
  EXPECT_EQ(shell("echo x > ~/.dorv/$F").value_or("").rfind("[unverifiable-target] `", 0), 0u);
  // A pattern that can name a protected item is a write to it.
  EXPECT_EQ(shell("echo x >> ~/.dorv/state/rm-grants/*.jsonl"), raw);
  EXPECT_EQ(shell("cp /bin/rm ~/.dorv/state/*/safe-rm"), raw);
  EXPECT_EQ(shell("cp /bin/rm ~/.dorv/st?te/rm-shim"), raw);
  // Unknown working directory: compared by names.
  EXPECT_EQ(shell("cd $X && cp /tmp/g rm-grants/a.jsonl"), raw);
  EXPECT_EQ(shell("cd $X && tar -xf /tmp/a.tar"),
            unverifiable_target_message("tar -xf /tmp/a.tar"));
}

TEST_F(OwnStateGuard, ReadsAndWritesElsewherePass) {
  write_file(home_ / ".dorv" / "state" / "rm-grants" / "a.jsonl", "{}\n");
  for (const std::string& c :
       std::vector<std::string>{std::string("cat ~/.dorv/state/rm-grants/a.jsonl"),
                                "ls -la ~/.dorv/state/rm-shim",
                                "grep -r root ~/.dorv/state/rm-grants",
                                "head -n 3 ~/.dorv/settings.toml",
                                "jq . ~/.dorv/state/rm-grants/a.jsonl",
                                "cat .dorv/settings.local.json",
                                "cp a.txt b.txt",
                                "tar -xf /tmp/a.tar -C /tmp/out",
                                "cd /var/tmp && tar -xf a.tar",
                                "tar -xf a.tar",
                                "tar -cf /tmp/out.tar src",
                                "unzip a.zip -d build",
                                "rsync -a src/ /tmp/backup/",
                                "cp -r src /tmp/x",
                                "echo x > ~/notes.txt",
                                "cp notes.txt ~/",
                                "mv notes.txt ~/old-notes.txt",
                                "ln -s ../lib lib2",
                                "mkdir -p ~/.cache/x",
                                "sed -i s/rm-grants/grants/ src/a.cpp",
                                "vim src/rm_grants.cpp",
                                "echo '{}' > .dorv/hooks.json",
                                "cp x /tmp/dorv-other/y",
                                "echo hi | tee /tmp/log"})
    EXPECT_EQ(shell(c), std::nullopt) << c;
}

// The item a path reaches, however the working directory and the word are spelled, and through
// links into dorv's state: the items and the words are keyed from their texts as a path join
// spells them.
TEST_F(OwnStateGuard, CoveredItemsThroughEveryCwdShapeAndLink) {
  fs::create_directories(home_ / ".dorv" / "state" / "shims");
  fs::create_symlink(home_ / ".dorv" / "state" / "shims", home_ / "proj" / "to-shims");
  fs::create_symlink(home_ / ".dorv", home_ / "dorv-link");
  fs::create_directories(home_ / "elsewhere");
  fs::create_symlink(home_ / "elsewhere", home_ / ".dorv" / "state" / "helper-bin");
  const ProtectedState state(home_, std::nullopt);
  const std::string h = home_.string();
  const std::string proj = cwd_;
  struct Case {
    std::string word;
    std::string cwd;
    std::optional<std::string> item;
  };
  const Case cases[] = {
      {"../.dorv/settings.json", proj, "settings.json"},
      {"../.dorv/settings.json", proj + "/", "settings.json"},
      {".dorv/settings.toml", h + "/", "settings.toml"},
      {h + "/.dorv/settings.toml", "", "settings.toml"},
      {h + "/.dorv/SETTINGS.JSON", proj, "settings.json"},
      {"settings.json", h + "/.dorv", "settings.json"},
      {"settings.json", h + "/.dorv/", "settings.json"},
      {"settings.json", h + "/dorv-link", "settings.json"},
      {"to-shims/safe-rm", proj, "shims"},
      {"to-shims", proj, "shims"},
      {"./to-shims/../to-shims/x", proj, "shims"},
      {"x/../../.dorv/settings.toml", proj, "settings.toml"},
      {".dorv//settings.toml", h, "settings.toml"},
      {"to-shims/", proj, "shims"},
      {"missing/../to-shims", proj, "shims"},
      {"..\\.dorv\\settings.json", proj, "settings.json"},
      {h + "/elsewhere/safe-rm", proj, "helper-bin"},
      {"~/.dorv/tmp/dorv-claude-settings-1.json", proj, "tmp"},
      {"~/.dorv/state/rm-grants", "/", "rm-grants"},
      {"", proj, std::nullopt},
      {"~", proj, std::nullopt},
      {".", proj, std::nullopt},
      {"settings.json", proj, std::nullopt},
      {"shims/x", h + "/.dorv", std::nullopt},
      {h + "/.dorv/settings.json.bak", proj, std::nullopt},
      {h + "/.dorv/statefile", proj, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state.covered(c.word, c.cwd), c.item) << c.word << " from " << c.cwd;
}

// The items' folders may themselves be links, or spelled with a trailing slash, and an item may be
// a link of its own: each item is reached through its resolved place however its folder is found.
TEST_F(OwnStateGuard, ItemsKeyedThroughLinkedFolders) {
  const fs::path h = tmp_.path() / "h2";
  fs::create_directories(h / "real-dorv" / "state");
  fs::create_symlink(h / "real-dorv", h / ".dorv");
  write_file(h / "dotfiles" / "s.toml", "");
  fs::create_symlink(h / "dotfiles" / "s.toml", h / "real-dorv" / "settings.toml");
  fs::create_directories(h / "st-real" / "rm-shim");
  fs::create_symlink(h / "st-real", h / "st");
  const fs::path t = tmp_.path() / "t-real";
  fs::create_directories(t);
  fs::create_symlink(t, tmp_.path() / "t-link");
  const std::string own = "dorv-" + std::to_string(::geteuid());
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  struct Case {
    std::string word;
    std::optional<std::string> item;
  };
  const std::string r = h.string() + "/real-dorv";
  const Case cases[] = {
      {r + "/settings.json", "settings.json"},
      {h.string() + "/dotfiles/s.toml", "settings.toml"},
      {h.string() + "/st-real/rm-grants/x.jsonl", "rm-grants"},
      {h.string() + "/st/rm-shim/safe-rm", "rm-shim"},
      {r + "/state/versions/1/rm-shim/safe-rm", "versions"},
      {r + "/tmp/dorv-claude-settings-1.json", "tmp"},
      {t.string() + "/" + own + "/x.json", own},
      {r + "/notes.txt", std::nullopt},
      {h.string() + "/st-real/logs/x", std::nullopt},
  };
  for (const std::string& tmpdir : {t.string() + "/", (tmp_.path() / "t-link").string()}) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    const ProtectedState state(h, h / "st");
    for (const auto& c : cases)
      EXPECT_EQ(state.covered(c.word, cwd_), c.item) << c.word << " with TMPDIR " << tmpdir;
    EXPECT_TRUE(state.in_dorv(r + "/x", cwd_));
    EXPECT_TRUE(state.in_dorv(h.string() + "/st-real/x", cwd_));
    EXPECT_TRUE(state.holds_protected(r, cwd_, true));
    EXPECT_TRUE(state.holds_protected(h.string() + "/st-real", cwd_, true));
    EXPECT_FALSE(state.holds_protected(h.string() + "/dotfiles", cwd_, true));
  }
  if (old_tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// The home itself may lie below a link, not exist yet, or lie below a file: its items are keyed
// as the whole path's lenient canonical form keys them.
TEST_F(OwnStateGuard, HomesBelowLinksMissingOrBelowAFile) {
  const fs::path real = tmp_.path() / "real-homes" / "h3";
  fs::create_directories(real / ".dorv");
  fs::create_symlink(tmp_.path() / "real-homes", tmp_.path() / "homes-link");
  write_file(tmp_.path() / "a-file", "");
  struct Case {
    fs::path home;
    std::string word;
    std::optional<std::string> item;
  };
  const Case cases[] = {
      {tmp_.path() / "homes-link" / "h3", real.string() + "/.dorv/settings.json", "settings.json"},
      {tmp_.path() / "homes-link" / "h3", real.string() + "/.dorv/state/rm-shim/x", "rm-shim"},
      {real, tmp_.path().string() + "/homes-link/h3/.dorv/settings.toml", "settings.toml"},
      {tmp_.path() / "not-yet" / "home", tmp_.path().string() + "/not-yet/home/.dorv/settings.json",
       "settings.json"},
      {tmp_.path() / "not-yet" / "home", tmp_.path().string() + "/not-yet/home/.dorv/x",
       std::nullopt},
      {tmp_.path() / "a-file" / "home", tmp_.path().string() + "/a-file/home/.dorv/state/rm-grants",
       "rm-grants"},
  };
  for (const auto& c : cases) {
    const ProtectedState state(c.home, std::nullopt);
    EXPECT_EQ(state.covered(c.word, cwd_), c.item) << c.word << " in " << c.home;
    const bool is_protected = is_protected_settings_path(c.word, cwd_, c.home);
    EXPECT_EQ(is_protected, c.item == std::optional<std::string>("settings.json")) << c.word;
  }
}

// One protected-state object keeps what it found about each folder for all of its questions, and
// asks nothing below a folder it found missing. Every answer must be the one a fresh object gives
// for that question alone, in any order, through links in the middle of a path, a link to
// `~/.dorv`, a link to a protected file, `..`, `~` and upper case, with the state folder missing,
// below a file, or a dangling link.
TEST_F(OwnStateGuard, KeptFolderAnswersAgreeWithAFreshLookup) {
  const fs::path t = tmp_.path();
  const fs::path real = t / "real-dorv";  // `~/.dorv` through a link, with no state folder
  write_file(real / "settings.json", "{}");
  write_file(t / "dotfiles" / "s.toml", "");
  fs::create_symlink(t / "dotfiles" / "s.toml", real / "settings.toml");
  const fs::path h = t / "hl";
  fs::create_directories(h / "proj");
  fs::create_symlink(real, h / ".dorv");
  const fs::path proj = h / "proj";
  fs::create_symlink(real, proj / "mid");
  fs::create_symlink(real / "settings.json", proj / "flink");
  write_file(t / "afile", "");
  fs::create_symlink(t / "nowhere", t / "st-dangling");
  const std::string p = proj.string(), hs = h.string(), ts = t.string();
  struct Case {
    std::string word;
    std::string cwd;
    std::optional<std::string> item;
  };
  const std::vector<Case> common = {
      {"mid/settings.json", p, "settings.json"},
      {"mid/SETTINGS.JSON", p, "settings.json"},
      {"MID/settings.json", p, std::nullopt},
      {"mid/state/rm-grants/a.jsonl", p, "rm-grants"},
      {"~/.dorv/state/rm-shim/safe-rm", p, "rm-shim"},
      {"../.dorv/state/helper-bin", p, "helper-bin"},
      {"mid/state/../settings.toml", p, "settings.toml"},
      {ts + "/dotfiles/s.toml", p, "settings.toml"},
      {"settings.json", hs + "/.dorv", "settings.json"},
      {"settings.json", p, std::nullopt},
      {"settings.json", real.string(), "settings.json"},
      {"flink", p, "settings.json"},
      {"flink/.", p, "settings.json"},
      {"mid/.", p, std::nullopt},
      {".", hs + "/.dorv", std::nullopt},
      {"state/shims", hs + "/.dorv/.", "shims"},
      {"~", p, std::nullopt},
      {"~/.dorv", p, std::nullopt},
      {"mid/tmp/x.json", p, "tmp"},
  };
  struct Setup {
    std::optional<fs::path> state;
    std::vector<Case> own;
  };
  const Setup setups[] = {
      {std::nullopt, {}},
      {t / "afile" / "state",
       {{ts + "/afile/state/rm-grants/x", p, "rm-grants"},
        {"../../afile/state/shims", p, "shims"},
        {ts + "/afile/statex/shims", p, std::nullopt}}},
      {t / "st-dangling",
       {{ts + "/st-dangling/rm-shim/safe-rm", p, "rm-shim"},
        {"st-dangling/versions", ts, "versions"}}},
  };
  for (const auto& setup : setups) {
    std::vector<Case> cases = common;
    cases.insert(cases.end(), setup.own.begin(), setup.own.end());
    const std::string with = setup.state ? setup.state->string() : "no state folder";
    const ProtectedState forward(h, setup.state);
    for (const auto& c : cases) {
      EXPECT_EQ(forward.covered(c.word, c.cwd), c.item)
          << c.word << " from " << c.cwd << ", " << with;
      EXPECT_EQ(ProtectedState(h, setup.state).covered(c.word, c.cwd), c.item)
          << "fresh: " << c.word << " from " << c.cwd << ", " << with;
    }
    const ProtectedState backward(h, setup.state);
    for (auto it = cases.rbegin(); it != cases.rend(); ++it)
      EXPECT_EQ(backward.covered(it->word, it->cwd), it->item)
          << "backward: " << it->word << " from " << it->cwd << ", " << with;
    // `<folder>/.` of a link to `~/.dorv` holds its items; of a link to a file it is no folder.
    EXPECT_TRUE(forward.holds_protected("mid/.", p, true)) << with;
    EXPECT_TRUE(forward.in_dorv("mid/.", p)) << with;
    EXPECT_FALSE(forward.holds_protected("flink/.", p, false)) << with;
  }
  // The state folder's own text keys as the whole rule keys it, even where its final name does
  // not key as written (a trailing dot is dropped, as Windows opens it).
  const ProtectedState dotted(h, t / "st.");
  EXPECT_TRUE(dotted.in_dorv(ts + "/st/x", p));
  EXPECT_EQ(dotted.covered(ts + "/st./rm-grants/x", p), "rm-grants");
}

// A pipeline's redirection is asked about once for each working directory it is seen from: the
// same target text from another folder is another path.
TEST_F(OwnStateGuard, OneRedirectionTargetFromTwoFolders) {
  const std::string raw(kRawWriteRefusal);
  // A folder whose name gives nothing away: only the second command's target is the settings file.
  const fs::path cfg = tmp_.path() / "cfg";
  fs::create_symlink(home_ / ".dorv", cfg);
  EXPECT_EQ(shell("echo a > settings.json && cd " + cfg.string() + " && echo b > settings.json"),
            raw);
  EXPECT_EQ(shell("echo a > settings.json && cd " + cfg.string() + " && echo b > notes.json"),
            std::nullopt);
  for (const char* c : {"echo a > settings.json && cd ~/.dorv && echo b > settings.json",
                        "cat a | tee b > settings.json; cd ~/.dorv; cat a | sort > settings.json",
                        "printf x | sort | uniq > ~/.dorv/settings.json",
                        "printf x | sort > /tmp/o.txt | cat > ~/.dorv/settings.toml"})
    EXPECT_EQ(shell(c), raw) << c;
  for (const char* c : {"echo a > settings.json && echo b > settings.json",
                        "find . -name '*.rs' | xargs grep -n main | sort | head -5 > /tmp/out.txt"})
    EXPECT_EQ(shell(c), std::nullopt) << c;
}

// Patterns are told apart from protected items by their literal lead (up to the first `*`, `?` or
// `[`) before any matching: a lead that ends inside a name, covers a folder item whole, or runs
// past an item's folder must still reach it, and a lead that leaves for elsewhere passes.
TEST_F(OwnStateGuard, PatternLeadsAroundProtectedItems) {
  const std::string raw(kRawWriteRefusal);
  const std::string own = "/tmp/dorv-" + std::to_string(::geteuid());
  const std::string h = home_.string();
  struct Case {
    std::string command;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"cp x ~/.do*/settings.json", raw},
      {"cp x ~/.dorv/set[t]ings.toml", raw},
      {"cp x ~/.dorv/[s]ettings.toml", raw},
      {"cp x ~/.dorv/state/[r]m-shim/safe-rm", raw},
      {"cp x ~/.dorv/\"settings.toml\"", raw},
      {"cp /bin/rm ~/.dorv/st?te/rm-shim", raw},
      {"cp /bin/rm " + h + "/.DORV/STATE/RM-*", raw},
      {"echo x > ~/.dorv/state/rm-grants/*.jsonl", raw},
      {"cp x /t*/dorv-" + std::to_string(::geteuid()) + "/a.json", raw},
      {"cp x " + own + "*/a.json", raw},
      {"cp x ~/.dorv/notes/*.md", unverifiable_target_message("cp x ~/.dorv/notes/*.md")},
      {"cp x ~/.d*/notes/a.md", unverifiable_target_message("cp x ~/.d*/notes/a.md")},
      {"cp x /tmp/other*/y", std::nullopt},
      {"cp x ~/notes/*.md", std::nullopt},
      {"cp x ~/.dorvish*/a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell(c.command), c.answer) << c.command;
}

TEST_F(OwnStateGuard, FileToolsOnProtectedItems) {
  const std::string raw(kRawWriteRefusal);
  const std::string grants = dorv("state/rm-grants/" + std::string(64, 'b') + ".jsonl");
  EXPECT_EQ(tool("Write", {{"file_path", grants}, {"content", "{}"}}), raw);
  EXPECT_EQ(tool("Edit", {{"file_path", "~/.dorv/state/rm-shim/safe-rm"}}), raw);
  EXPECT_EQ(tool("MultiEdit", {{"file_path", dorv("settings.toml")}}), raw);
  EXPECT_EQ(tool("NotebookEdit", {{"notebook_path", cwd_ + "/.dorv/settings.local.json"}}), raw);
  EXPECT_EQ(tool("Write", {{"file_path", cwd_ + "/.dorv/hooks.json"}}), std::nullopt);
  EXPECT_EQ(tool("apply_patch", {{"patch", "*** Add File: " + grants + "\n+{}\n"}}),
            protected_target_message("rm-grants"));
  EXPECT_EQ(tool("apply_patch", {{"input", "*** Update File: ~/.dorv/state/helper-bin/safe-rm\n"}}),
            protected_target_message("helper-bin"));
  EXPECT_EQ(tool("apply_patch", {{"input", "*** Add File: .dorv/settings.local.json\n"}}),
            protected_target_message("settings.local.json"));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_rm_override
