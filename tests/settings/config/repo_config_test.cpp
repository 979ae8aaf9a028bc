#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/config/repo_config.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::config;
using dorv::test::TempHome;

namespace {
struct Repo {
  TempHome home;
  std::filesystem::path root = home.path() / "work" / "repo";
  Repo() { std::filesystem::create_directories(root / ".git"); }
  void shared(const std::string& t) const { home.write(root / ".dorv" / "settings.json", t); }
  void local(const std::string& t) const { home.write(root / ".dorv" / "settings.local.json", t); }
  void user(const std::string& t) const { home.write_settings(t); }
};
std::string rule(const char* id, const char* match) {
  return std::string(R"({"id":")") + id + R"(","match":")" + match + R"(","replacement":"no"})";
}
}  // namespace

TEST(RepoConfig, WalkStopsAtGitAndAtTheFirstLayerFolder) {
  Repo r;
  auto deep = r.root / "a" / "b";
  std::filesystem::create_directories(deep);
  r.home.write(r.root.parent_path() / ".dorv" / "settings.json", R"({"gh":{"backend":"qvd"}})");
  EXPECT_FALSE(load_merged_repo_config(deep));  // above .git is never used
  r.shared(R"({"gh":{"backend":"qvd"}})");
  auto c = load_merged_repo_config(deep);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->gh_backend_qvd);
  // A local-only folder ends the walk before the shared file higher up.
  r.home.write(deep / ".dorv" / "settings.local.json", "  ");
  c = load_merged_repo_config(deep);
  ASSERT_TRUE(c);  // an empty layer still counts as present
  EXPECT_FALSE(c->gh_backend_qvd);
}

// The walk goes up the real folders of the start: a link is resolved first (a ".." after it
// leaves the link's target), and a start that is not there is walked up as written.
TEST(RepoConfig, TheWalkStartsFromTheCanonicalFolder) {
  namespace fs = std::filesystem;
  Repo r;
  r.shared(R"({"gh":{"backend":"qvd"}})");
  const fs::path deep = r.root / "a" / "b";
  const fs::path links = r.home.path() / "links";
  fs::create_directories(deep);
  fs::create_directories(links / "other");
  fs::create_directories(r.root / "a" / "other");  // where the link's ".." would lead
  fs::create_directory_symlink(deep, links / "deep");
  // Found only by a walk that went up the link's own folders.
  r.home.write(links / ".dorv" / "settings.json", R"({"gh":{"backend":"gh"}})");
  struct Case {
    std::string start;
    bool qvd;
  } cases[] = {
      {deep.string(), true},
      {(links / "deep").string(), true},
      {(links / "deep" / "c").string(), false},  // not there: its written parents
      {(links / "deep").string() + "/", true},
      {(links / "deep" / ".." / "other").string(), true},
      {(links / "deep" / ".").string(), true},
      {(r.root / "a" / "missing" / "c").string(), true},
  };
  for (const auto& c : cases) {
    auto cfg = load_merged_repo_config(c.start);
    ASSERT_TRUE(cfg) << c.start;
    EXPECT_EQ(cfg->gh_backend_qvd, c.qvd) << c.start;
  }
}

TEST(RepoConfig, MalformedSharedLayerLeavesPersonalAlone) {
  Repo r;
  r.shared("{bad");
  r.local(R"({"bash":{"block_cd":" Always "}})");
  testing::internal::CaptureStderr();
  auto c = load_merged_repo_config(r.root);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->block_cd, BlockCdSetting::On);
  EXPECT_NE(err.find("dorv: repo-level settings file at " +
                     (r.root / ".dorv" / "settings.json").string() + " is malformed: "),
            std::string::npos)
      << err;
}

TEST(RepoConfig, LayerShapeErrorsTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"bash":null})", false},
      {R"({"rust":"x"})", false},
      {R"({"bash":{"block_cd":null}})", true},
      {R"({"rust":{"install":"yes"}})", false},
      {R"({"hook_roots":{"children":["a",1]}})", false},
      {R"({"bad_commands":null})", false},
      {R"({"rust":{"version":"1"},"rust":{"version":"2"}})", false},
      {R"({"bash":{"block_cd":true,"block_cd":false}})", false},
      {R"({"unknown":{"x":1,"x":2}})", true},
      {R"({"tmp":1,"tmp":2})", true},  // keys this layer does not read are only skipped
      {R"({"optimize":{"rust":null}})", true},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_layer_text(c.text).has_value(), c.ok) << c.text;
  // The reader's own wording, with the place in the file.
  EXPECT_EQ(parse_layer_text(R"({"bash":null})").error().message(),
            "invalid type: null, expected struct RawBashConfig at line 1 column 12");
  EXPECT_EQ(parse_layer_text("{\"rust\":{\"version\":\"1\"},\n\"rust\":{}}").error().message(),
            "duplicate field `rust` at line 2 column 6");
}

TEST(RepoConfig, RuleEntriesMayRepeatKeysButAMalformedLayerWarnsAboutNone) {
  // Rule entries are free-form values: a repeated key keeps its last value.
  testing::internal::CaptureStderr();
  auto l = parse_layer_text(
      R"({"bad_commands":[{"id":"a","match":"x","match":"curl","replacement":"no"}]})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->bad_commands.size(), 1u);
  EXPECT_EQ(l->bad_commands[0].match, "curl");

  // A bad rule in a layer that then fails to read prints only the layer's own failure.
  testing::internal::CaptureStderr();
  auto broken = parse_layer_text(R"({"bad_commands":[{"id":"no-match"}], "gh": 1})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "invalid type: integer `1`, expected struct RawGhConfig"))
      << broken.error().message();

  // Nesting is bounded where values are kept; skipped unknown members are only checked.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto nested = parse_layer_text("{\"bad_commands\":[" + deep + "]}");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().message().starts_with("recursion limit exceeded"))
      << nested.error().message();
  EXPECT_TRUE(parse_layer_text("{\"other\":" + deep + "}"));
}

TEST(RepoConfig, UnrecognisedValuesWarnAndFallBack) {
  testing::internal::CaptureStderr();
  auto l = parse_layer_text(R"({"bash":{"block_cd":"sometimes"},"gh":{"backend":"GH"}})");
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->block_cd);
  EXPECT_FALSE(l->gh_backend);
  EXPECT_EQ(
      err,
      "dorv: ignoring unrecognized bash.block_cd value \"sometimes\"; expected true, false, or "
      "\"auto\"\n"
      "dorv: ignoring unrecognized gh.backend value \"GH\"; expected \"gh\" or \"qvd\"\n");
}

TEST(RepoConfig, RustVersionsAndMerging) {
  auto settle = [](const char* hi, const char* lo) {
    return settle_repo_layer(merge_layers(*parse_layer_text(hi), *parse_layer_text(lo)));
  };
  EXPECT_FALSE(settle(R"({"rust":{"version":"LATEST"}})", "{}").rust_version);
  EXPECT_EQ(settle(R"({"rust":{"version":" 1.2 "}})", "{}").rust_version, " 1.2 ");
  auto c = settle(R"({"rust":{"install":false}})", R"({"rust":{"version":"1.2"}})");
  EXPECT_FALSE(c.rust_version);
  EXPECT_FALSE(c.install_wendl);
  EXPECT_TRUE(c.use_wendl);
  c = settle(R"({"rust":{"porcelain":true}})", R"({"rust":{"version":"1.2"}})");
  EXPECT_EQ(c.rust_version, "1.2");
  EXPECT_TRUE(c.porcelain);
  c = settle(R"({"optimize":{"rust":{"wendl_version":"0.9","use_wendl_shims":false}}})", "{}");
  EXPECT_EQ(c.rust_version, "0.9");
  EXPECT_FALSE(c.use_wendl);
  c = settle(R"({"rust":{"version":"2"},"optimize":{"rust":{"wendl_version":"0.9"}}})", "{}");
  EXPECT_EQ(c.rust_version, "2");
}

TEST(RepoConfig, ProjectRulesNeverReplaceUserRulesWithTheSameId) {
  Repo r;
  r.user("{\"bad_commands\":[" + rule("no-curl", "curl") + "," + rule("x", "wget") + "]}");
  r.shared("{\"bad_commands\":[" + rule("no-curl", "nothing-at-all") + "]}");
  r.local("{\"bad_commands\":[" + rule("mine", "a") + "," + rule("no-curl", "b") + "]}");
  auto c = load_merged_repo_config(r.root);
  ASSERT_TRUE(c);
  std::vector<std::string> seen;
  for (const auto& b : c->bad_commands) seen.push_back(*b.source_layer + ":" + b.match);
  // The user's no-curl stays; personal over shared still replaces within the project.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"user:curl", "user:wget", "repo-local:a", "repo-local:b"}));
  EXPECT_EQ(c->bad_commands[0].source_path, std::filesystem::canonical(r.home.settings()).string());
}

TEST(RepoConfig, UserLayerAloneAndEmptyUserLayer) {
  Repo r;
  r.user(R"({"rust":{"porcelain":true},"tmp":{"max_bytes":1}})");
  EXPECT_FALSE(load_merged_repo_config(r.root));
  r.user(R"({"bash":{"block_cd":false}})");
  auto c = load_merged_repo_config(r.root);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->block_cd, BlockCdSetting::Off);
  r.shared(R"({"bash":{"block_cd":"auto"}})");
  EXPECT_EQ(load_merged_repo_config(r.root)->block_cd, BlockCdSetting::Auto);
}

namespace {
std::string opt_text(const std::optional<bool>& b) {
  return b ? (*b ? "true" : "false") : "-";
}
std::string opt_text(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "-";
}
std::string opt_text(const strict_json::OptionalJson& j) {
  return j ? j->dump() : "-";
}
// Every member of a read layer, or the reader's error, as one line.
std::string layer_summary(std::string_view text) {
  testing::internal::CaptureStderr();
  auto l = parse_layer_text(text);
  auto err = testing::internal::GetCapturedStderr();
  if (!l) return "error: " + l.error().message();
  std::string out =
      "rust=" + opt_text(l->rust.use_wendl) + "," + opt_text(l->rust.install) + "," +
      opt_text(l->rust.version) + "," + opt_text(l->rust.porcelain) +
      " optimize=" + opt_text(l->optimize_rust.use_wendl_shims) + "," +
      opt_text(l->optimize_rust.install_wendl) + "," + opt_text(l->optimize_rust.wendl_version) +
      " block_cd=" + opt_text(l->block_cd) + " gh=" + opt_text(l->gh_backend) + " children=";
  if (l->hook_roots_children) {
    for (const auto& c : *l->hook_roots_children) out += c + ";";
  } else {
    out += "-";
  }
  out += " rules=" + std::to_string(l->bad_commands.size()) + "," +
         std::to_string(l->bad_pipelines.size());
  if (!err.empty()) out += " warned";
  return out;
}
}  // namespace

// What each layer text reads as, member by member, or the error it gets: recorded from the reader
// before it moved to one field list, so the texts and the places in them stay the same.
TEST(RepoConfig, LayerTextsReadAsBefore) {
  const char* texts[] = {
      R"({"rust":{"use_wendl":true,"install":false,"version":"1.2","porcelain":true},)"
      R"("optimize":{"rust":{"use_wendl_shims":false,"install_wendl":true,"wendl_version":"0.9"}},)"
      R"("bash":{"block_cd":"auto"},"gh":{"backend":"qvd"},"hook_roots":{"children":["a","b"]},)"
      R"("bad_commands":[{"id":"x","match":"curl","replacement":"no"}],"bad_pipelines":[]})",
      "{}",
      R"({"rust":{"use_wendl":null,"version":null,"extra":[1,{"a":2}]},"tmp":{"x":1}})",
      R"({"optimize":{"rust":null},"bash":{"block_cd":null},"gh":{"backend":null}})",
      R"({"optimize":{},"bash":{},"gh":{},"hook_roots":{}})",
      R"({"hook_roots":{"children":null}})",
      R"({"bash":{"block_cd":true},"gh":{"backend":"gh"}})",
      R"({"bash":{"block_cd":[1]},"gh":{"backend":5}})",
      R"({"rust":{"version":"  "},"optimize":{"rust":{"wendl_version":"Latest"}}})",
      R"({"rust":{"use_wendl":"x"}})",
      R"({"rust":[true]})",
      R"({"optimize":[]})",
      R"({"optimize":{"rust":1}})",
      R"({"optimize":{"rust":{"install_wendl":1}}})",
      R"({"optimize":{"rust":{},"rust":{}}})",
      R"({"optimize":{"rust":{"wendl_version":"1","wendl_version":"2"}}})",
      R"({"hook_roots":{"children":"a"}})",
      R"({"hook_roots":{"children":[],"children":[]}})",
      R"({"gh":{"backend":"qvd","backend":"gh"}})",
      R"({"bad_commands":{}})",
      R"({"bad_pipelines":[{"stages":[]}]})",
      R"({"rust":{"version":1})",
      "{\"rust\":{},\n \"bash\":{\"block_cd\":tru}}",
      "null",
      "[1]",
      R"({"rust":{}} x)",
  };
  const std::vector<std::string> expected = {
      R"(rust=true,false,"1.2",true optimize=false,true,"0.9" block_cd="auto" gh="qvd" children=a;b; rules=1,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=true gh="gh" children=- rules=0,0)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0 warned)",
      R"(rust=-,-,-,- optimize=-,-,"latest" block_cd=- gh=- children=- rules=0,0)",
      R"(error: invalid type: string "x", expected a boolean at line 1 column 24)",
      R"(error: invalid type: sequence, expected struct RawRustConfig at line 1 column 8)",
      R"(error: invalid type: sequence, expected struct RawOptimizeConfig at line 1 column 12)",
      R"(error: invalid type: integer `1`, expected struct RawOptimizeRustConfig at line 1 column 21)",
      R"(error: invalid type: integer `1`, expected a boolean at line 1 column 38)",
      R"(error: duplicate field `rust` at line 1 column 29)",
      R"(error: duplicate field `wendl_version` at line 1 column 56)",
      R"(error: invalid type: string "a", expected a sequence at line 1 column 29)",
      R"(error: duplicate field `children` at line 1 column 39)",
      R"(error: duplicate field `backend` at line 1 column 32)",
      R"(error: invalid type: object, expected a sequence for bad_commands)",
      R"(rust=-,-,-,- optimize=-,-,- block_cd=- gh=- children=- rules=0,0 warned)",
      R"(error: invalid type: integer `1`, expected a string at line 1 column 20)",
      R"(error: expected ident at line 2 column 24)",
      R"(error: invalid type: null, expected struct RawRepoDorvConfig at line 1 column 4)",
      R"(error: invalid type: sequence, expected struct RawRepoDorvConfig at line 1 column 0)",
      R"(error: trailing characters at line 1 column 13)",
  };
  ASSERT_EQ(expected.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(layer_summary(texts[i]), expected[i]) << texts[i];
}
