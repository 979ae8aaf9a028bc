#include "agents/soul/cache.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::soul::cache {
namespace {

namespace fs = std::filesystem;

const auto put = dorv::test::write_file;

std::string skill_md(const std::string& name, const std::string& desc = "d") {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\n# body\n";
}

std::size_t count_revs(const fs::path& revs) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(revs))
    if (e.path().filename().string().find(".staging-") == std::string::npos) ++n;
  return n;
}

TEST(SoulCacheStore, KeysAndMetaReading) {
  // The key is the first half of the SHA-256 of the exact text.
  EXPECT_EQ(source_cache_key("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_NE(source_cache_key("https://h/x"), source_cache_key("https://h/x/"));
  EXPECT_NE(source_cache_key("https://h/X"), source_cache_key("https://h/x"));
  for (std::string k : {std::string(15, 'a'), std::string(65, 'a'), std::string(32, 'A')})
    EXPECT_FALSE(is_valid_cache_key(k)) << k;

  test::TempHome home;
  const std::string key(32, 'a');
  put(meta_json_path(home.path(), key),
      R"({"key":"k","source":"s","kind":"git","current_rev":"r","fetched_at_unix":5,)"
      R"("soul_relpath":"SOUL.md","extra":1})");
  auto m = read_cache_meta(home.path(), key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->not_found_at_unix, 0u);
  EXPECT_TRUE(m->skills.empty() && m->allowed_relpaths.empty());
  for (
      std::string bad :
      {R"({"key":"k","source":"s","kind":"git","current_rev":"r","soul_relpath":""})",
       R"({"key":"k","source":"s","kind":"svn","current_rev":"r","fetched_at_unix":1,"soul_relpath":""})",
       R"({"key":"k","key":"k","source":"s","kind":"git","current_rev":"r","fetched_at_unix":1,"soul_relpath":""})",
       "not json"}) {
    put(meta_json_path(home.path(), key), bad);
    EXPECT_FALSE(read_cache_meta(home.path(), key)) << bad;
  }
  // The written form round-trips, optional strings left out.
  CachedSoulMeta w{key,
                   "src",
                   SoulSourceKind::http_file,
                   "rev-1-2-3",
                   9,
                   "\"e\"",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   "SOUL.md",
                   {"SOUL.md"},
                   {{"a", "A", "", "skills/a/SKILL.md"}},
                   0};
  auto text = serialize_meta(w);
  EXPECT_EQ(text.find("commit_sha"), std::string::npos);
  EXPECT_NE(text.find("\"not_found_at_unix\": 0"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  put(meta_json_path(home.path(), key), text);
  EXPECT_EQ(read_cache_meta(home.path(), key), w);
}

TEST(SoulCacheStore, NotFoundMarkerAges) {
  test::TempHome home;
  const std::string src = "https://github.com/acme/.github";
  EXPECT_TRUE(ensure_soul_content(home.path(), src));
  record_not_found(home.path(), src);
  EXPECT_FALSE(ensure_soul_content(home.path(), src));
  auto meta = *read_cache_meta(home.path(), source_cache_key(src));
  EXPECT_TRUE(meta.current_rev.empty());
  for (auto [age, fetch] : {std::pair{21599ull, false}, std::pair{21600ull, true}}) {
    meta.not_found_at_unix = unix_now() - age;
    put(meta_json_path(home.path(), meta.key), serialize_meta(meta));
    EXPECT_EQ(ensure_soul_content(home.path(), src), fetch) << age;
  }
  // A committed entry is never asked for again here, however old.
  SoulBinding b{src, SoulSourceKind::git, std::nullopt, 0};
  ASSERT_TRUE(commit_fetched_body(home.path(), b, "# soul\n", std::nullopt));
  meta = *read_cache_meta(home.path(), meta.key);
  meta.fetched_at_unix = 1;
  put(meta_json_path(home.path(), meta.key), serialize_meta(meta));
  EXPECT_FALSE(ensure_soul_content(home.path(), src));
  // A marker written over a committed entry hides it, the revisions stay on disk.
  record_not_found(home.path(), src);
  EXPECT_FALSE(load_soul_layer(home.path(), src, SoulSourceKind::git, false));
  EXPECT_EQ(count_revs(souls_cache_root(home.path()) / meta.key / "revs"), 1u);
}

TEST(SoulContentScan, CandidatesManifestAndSkills) {
  test::TempDir root;
  const auto r = root.path();
  put(r / "SOUL.md", "# me");
  put(r / ".soul" / "SOUL.md", "# other");
  put(r / "skills" / "b" / "SKILL.md", skill_md("Bee"));
  put(r / "skills" / "A" / "SKILL.md", "\xEF\xBB\xBF---\r\nname: x\r\n---\r\n");
  put(r / "skills" / "a-1" / "SKILL.md", "---\nname: '   '\ndescription: '  spaced  '\n---\n");
  put(r / "skills" / "bad name" / "SKILL.md", skill_md("no"));
  put(r / "skills" / std::string(81, 'z') / "SKILL.md", skill_md("no"));
  put(r / "skills" / "nomd" / "README.md", "x");
  put(r / "skills" / "dup" / "SKILL.md", "---\nname: a\nname: b\n---\n");
  put(r / "skills" / "b" / "ref" / "notes.md", "n");
  put(r / "skills" / "b" / "big.bin", std::string(2 * 1024 * 1024, 'x'));
  auto scan = scan_soul_content(r);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->soul_relpath, "SOUL.md");
  std::vector<std::string> slugs, names, descs;
  for (auto& s : scan->skills) {
    slugs.push_back(s.slug);
    names.push_back(s.name);
    descs.push_back(s.description);
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"A", "a-1", "b", "dup"}));
  EXPECT_EQ(names, (std::vector<std::string>{"x", "a-1", "Bee", "dup"}));
  EXPECT_EQ(descs[1], "spaced");
  EXPECT_EQ(scan->allowed_relpaths,
            (std::vector<std::string>{"SOUL.md", "skills/A/SKILL.md", "skills/a-1/SKILL.md",
                                      "skills/b/SKILL.md", "skills/b/ref/notes.md",
                                      "skills/dup/SKILL.md"}));
}

TEST(SoulContentScan, SoulFileRules) {
  {
    test::TempDir root;
    put(root.path() / ".soul" / "soul.md", "x");
    EXPECT_EQ(scan_soul_content(root.path())->soul_relpath, ".soul/soul.md");
  }
  {
    // A manifest's soul path comes first; an unsafe one is ignored.
    test::TempDir root;
    put(root.path() / "persona" / "main.md", "x");
    put(root.path() / "SOUL.md", "x");
    put(root.path() / "soul.json", R"({"soul":"persona/main.md","name":"Named","x":[1]})");
    auto s = scan_soul_content(root.path());
    EXPECT_EQ(s->soul_relpath, "persona/main.md");
    EXPECT_EQ(s->manifest.name, "Named");
    put(root.path() / "soul.json", R"({"soul":"../x.md"})");
    EXPECT_EQ(scan_soul_content(root.path())->soul_relpath, "SOUL.md");
    // A broken first manifest gives way to the second.
    put(root.path() / "soul.json", R"({"name":5})");
    put(root.path() / ".soul" / "soul.json", R"({"name":"second"})");
    EXPECT_EQ(scan_soul_content(root.path())->manifest.name, "second");
  }
  {
    // A linked SOUL.md is passed over; a linked .soul folder pointing outside is refused.
    test::TempDir root, outside;
    put(outside.path() / "SOUL.md", "x");
    fs::create_symlink(outside.path() / "SOUL.md", root.path() / "SOUL.md");
    auto s = scan_soul_content(root.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(
        s.error().message().starts_with("no SOUL.md (or soul.md / .soul/SOUL.md) found in"));
    fs::create_directory_symlink(outside.path(), root.path() / ".soul");
    s = scan_soul_content(root.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "SOUL.md resolves outside the soul root");
  }
  {
    test::TempDir root;
    put(root.path() / "SOUL.md", std::string(kSoulFileLimit, 'x'));
    EXPECT_TRUE(scan_soul_content(root.path()));
    put(root.path() / "SOUL.md", std::string(kSoulFileLimit + 1, 'x'));
    EXPECT_EQ(scan_soul_content(root.path()).error().message(),
              "SOUL.md exceeds 1048576 byte limit");
  }
}

TEST(SoulContentScan, ManifestFormat) {
  EXPECT_TRUE(parse_soul_manifest("{}"));
  EXPECT_TRUE(parse_soul_manifest(R"({"name":null,"author":{"a":1}})"));
  EXPECT_FALSE(parse_soul_manifest(R"({"name":"a","name":"b"})"));
  EXPECT_FALSE(parse_soul_manifest(R"({"skills_dir":3})"));
  EXPECT_FALSE(parse_soul_manifest(R"({} {})"));
  EXPECT_FALSE(parse_soul_manifest(R"(["a"])"));
  EXPECT_EQ(soul_name_from_source("https://h/team/persona.git"), "persona");
  EXPECT_EQ(soul_name_from_source("git@h:team/"), "team");
  EXPECT_EQ(soul_name_from_source(".git"), "soul");
}

TEST(SoulPlugin, BuildLimits) {
  test::TempHome home;
  test::TempDir src;
  auto skill = [&](const std::string& slug) {
    return ScannedSkill{slug, slug, "", "skills/" + slug + "/SKILL.md", src.path() / slug};
  };
  // Exactly 64 files copy; the 65th fails, as does any entry met after the 64th file.
  for (int i = 0; i < 64; ++i) put(src.path() / "many" / ("f" + std::to_string(i)), "x");
  const auto out = home.path() / "p1" / "claude-plugin";
  ASSERT_TRUE(build_plugin_dir(out, "abcdefgh", "desc", {skill("many")}));
  EXPECT_TRUE(fs::is_regular_file(out / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(test::slurp(out / ".claude-plugin" / "plugin.json"),
            "{\n  \"name\": \"dorv-soul\",\n  \"version\": \"0.0.0-abcdefgh\",\n  \"description\": "
            "\"desc\"\n}");
  fs::create_directories(src.path() / "later" / "empty");
  auto r = build_plugin_dir(home.path() / "p2" / "claude-plugin", "x", "d",
                            {skill("many"), skill("later")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "soul skill files exceed the 64 file limit");
  // Nothing is left behind by a failed build.
  for (auto& e : fs::directory_iterator(home.path() / "p2")) ADD_FAILURE() << e.path();
  // A committed plugin is never rebuilt.
  EXPECT_TRUE(build_plugin_dir(out, "other", "d", {skill("many")}));
  EXPECT_NE(test::slurp(out / ".claude-plugin" / "plugin.json").find("abcdefgh"),
            std::string::npos);

  put(src.path() / "big" / "one", std::string(kSoulFileLimit + 1, 'x'));
  EXPECT_EQ(build_plugin_dir(home.path() / "p3" / "c", "x", "d", {skill("big")}).error().message(),
            "soul skill files exceed the 10 MiB materialization limit");
  for (int i = 0; i < 10; ++i)
    put(src.path() / "ten" / ("m" + std::to_string(i)), std::string(kSoulFileLimit, 'y'));
  EXPECT_TRUE(build_plugin_dir(home.path() / "p4" / "c", "x", "d", {skill("ten")}));
  put(src.path() / "ten2" / "a", "z");
  EXPECT_FALSE(build_plugin_dir(home.path() / "p5" / "c", "x", "d", {skill("ten"), skill("ten2")}));
  // A link inside a skill is neither copied nor counted.
  put(src.path() / "linked" / "real", "r");
  fs::create_symlink("/etc/passwd", src.path() / "linked" / "pw");
  ASSERT_TRUE(build_plugin_dir(home.path() / "p6" / "c", "x", "d", {skill("linked")}));
  EXPECT_FALSE(fs::exists(home.path() / "p6" / "c" / "skills" / "linked" / "pw"));
}

TEST(SoulPlugin, LocalFolderAndMerge) {
  test::TempHome home;
  test::TempDir a, b;
  put(a.path() / "SOUL.md", "# a");
  put(b.path() / "SOUL.md", "# b");
  auto plain = load_local_dir_soul(home.path(), a.path().string(), true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rev, "local");
  EXPECT_FALSE(plain->plugin_dir);
  put(a.path() / "skills" / "Review" / "SKILL.md", skill_md("from-a"));
  put(a.path() / "skills" / "only-a" / "SKILL.md", skill_md("only-a"));
  put(b.path() / "skills" / "review" / "SKILL.md", skill_md("from-b"));
  // Without building, the paths are the same but nothing is written.
  auto dry = load_local_dir_soul(home.path(), a.path().string(), false);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->rev.size(), 32u);
  EXPECT_FALSE(fs::exists(*dry->plugin_dir));
  auto la = load_local_dir_soul(home.path(), a.path().string(), true);
  auto lb = load_local_dir_soul(home.path(), b.path().string(), true);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->plugin_dir, dry->plugin_dir);
  EXPECT_NE(test::slurp(*la->plugin_dir / ".claude-plugin" / "plugin.json")
                .find("0.0.0-" + la->rev.substr(0, 8)),
            std::string::npos);
  // One layer with its own plugin reuses it.
  auto single = merge_session_plugin(home.path(), {*la}, true);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->plugin_dir, *la->plugin_dir);
  auto dry_merge = merge_session_plugin(home.path(), {*la, *lb}, false);
  ASSERT_TRUE(dry_merge);
  EXPECT_FALSE(fs::exists(dry_merge->plugin_dir));
  auto merged = merge_session_plugin(home.path(), {*la, *lb}, true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->plugin_dir, dry_merge->plugin_dir);
  EXPECT_EQ(merged->plugin_dir.parent_path().parent_path().filename(), "merged");
  ASSERT_EQ(merged->skills.size(), 2u);
  EXPECT_EQ(merged->skills[0].slug, "only-a");
  EXPECT_EQ(merged->skills[1].slug, "review");
  EXPECT_EQ(merged->skills[1].name, "from-b");
  EXPECT_NE(test::slurp(merged->skills_dir / "review" / "SKILL.md").find("from-b"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(merged->skills_dir / "Review"));
}

TEST(SoulCommit, RevisionsPruneAndStaleness) {
  test::TempHome home;
  SoulBinding b{"https://h/soul.md", SoulSourceKind::http_file, std::nullopt, 0};
  const auto key = source_cache_key(b.source);
  const auto revs = souls_cache_root(home.path()) / key / "revs";
  auto first = commit_fetched_body(home.path(), b, "# one\n", std::string("\"e1\""));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->rev.starts_with("rev-"));
  EXPECT_FALSE(fs::exists(revs / first->rev / "claude-plugin"));
  // Another process's staging folder is never pruned.
  fs::create_directories(revs / "rev.staging-999999-0" / "content");
  auto second = commit_fetched_body(home.path(), b, "# one\n", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(first->rev, second->rev);
  EXPECT_EQ(count_revs(revs), 2u);
  auto third = commit_fetched_body(home.path(), b, "# two\n", std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(count_revs(revs), 2u);
  EXPECT_FALSE(fs::exists(revs / first->rev));
  EXPECT_TRUE(fs::exists(revs / "rev.staging-999999-0"));
  EXPECT_EQ(revision_name(std::string("abcdef"), 1).substr(0, 4), "rev-");
  EXPECT_EQ(revision_name(std::string("abcdef123"), 1).substr(0, 8), "abcdef1-");

  auto meta = *read_cache_meta(home.path(), key);
  for (auto [age, stale] : {std::pair{899ull, false}, std::pair{900ull, true}}) {
    meta.fetched_at_unix = unix_now() - age;
    EXPECT_EQ(load_cached_soul(home.path(), meta)->stale, stale) << age;
  }
}

TEST(SoulCommit, NotModifiedKeepsANewerCommit) {
  test::TempHome home;
  SoulBinding b{"https://h/soul.md", SoulSourceKind::http_file, std::nullopt, 0};
  const auto key = source_cache_key(b.source);
  auto none = accept_not_modified(home.path(), key, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "received 304 Not Modified with no cached snapshot");
  EXPECT_FALSE(fs::exists(meta_json_path(home.path(), key)));

  ASSERT_TRUE(commit_fetched_body(home.path(), b, "# old\n", std::string("\"old\"")));
  auto before = read_cache_meta(home.path(), key);
  // Another process commits newer content while our conditional request is out, twice, so the
  // revision we read is pruned.
  ASSERT_TRUE(commit_fetched_body(home.path(), b, "# new\n", std::nullopt));
  auto newest = commit_fetched_body(home.path(), b, "# newest\n", std::nullopt);
  ASSERT_TRUE(newest);
  auto got = accept_not_modified(home.path(), key, before);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->rev, newest->rev);
  EXPECT_EQ(read_cache_meta(home.path(), key)->current_rev, newest->rev);
  EXPECT_EQ(test::slurp(got->soul_path), "# newest\n");
}

TEST(SoulCommit, TwoProcessesCommittingOneSource) {
  test::TempHome home;
  SoulBinding b{"https://h/shared.md", SoulSourceKind::http_file, std::nullopt, 0};
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 20; ++i)
        (void)commit_fetched_body(home.path(), b, "# from " + std::to_string(k) + "\n",
                                  std::nullopt);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Whoever wrote meta.json last, it names a revision that is on disk, and at most the current
  // and one older revision (plus nobody's staging folder) remain.
  auto layer = load_soul_layer(home.path(), b.source, SoulSourceKind::http_file, false);
  ASSERT_TRUE(layer);
  const auto revs = souls_cache_root(home.path()) / source_cache_key(b.source) / "revs";
  EXPECT_LE(count_revs(revs), 3u);
  for (auto& e : fs::directory_iterator(revs))
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();
  EXPECT_TRUE(test::slurp(layer->soul_path).starts_with("# from "));
}

}  // namespace
}  // namespace dorv::soul::cache
