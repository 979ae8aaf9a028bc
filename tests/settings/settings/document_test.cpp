/*
 * Checks how a settings document is filled, merged, edited and interpreted. The default, merge,
 * provider and launch-preference functions work on JSON parsed in memory, while
 * update_user_settings goes through a TempHome file that is read again afterwards. Many
 * expectations compare dump() text, so the order of members is part of what is fixed here, not
 * only their values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings/accessors.hpp"
#include "settings/settings/document.hpp"
#include "settings/settings/edits.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::settings;
using dorv::test::TempHome;

namespace {
// Parsing throws on bad JSON, so a typing mistake in a test document fails the test at once.
Document J(const char* s) {
  return Document::parse(s);
}
}  // namespace

TEST(SettingsDefaults, EmptyDocumentGetsElevenSectionsInOrder) {
  Document d = Document::object();
  fill_settings_defaults(d);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"shell", "hook_health", "git", "web_term", "gc", "worktrees",
                                      "tmp", "cache", "trash", "daemon", "codex"}));
  EXPECT_EQ(d["daemon"].dump(), R"({"idle_timeout_secs":900,"proc_sampler":{"interval_ms":2000},)"
                                R"("orphan_sweep":{"interval_ms":60000,"grace_ms":10000}})");
  EXPECT_EQ(d["codex"]["config_overrides"][0], "plugins.\"github@openai-curated\".enabled=false");
  // Filling a complete document again must change nothing; otherwise each load that fills defaults
  // would find a reason to rewrite the file.
  Document twice = d;
  fill_settings_defaults(twice);
  EXPECT_EQ(twice, d);
}

TEST(SettingsDefaults, PresentValuesOfAnyTypeStay) {
  // Defaults fill gaps and never correct types. "big" stays beside the added warn_bytes of
  // 21474836480 (20 GiB), and tmp stays 5 because a number has no members to fill. The empty
  // config_overrides list also stays, which lets a user turn the default overrides off.
  Document d = J(R"({"tmp":5,"cache":{"max_bytes":"big"},"daemon":{"proc_sampler":7},)"
                 R"("codex":{"config_overrides":[]},"mine":{"deep":{"x":null}}})");
  fill_settings_defaults(d);
  EXPECT_EQ(d["tmp"], 5);
  EXPECT_EQ(d["cache"].dump(), R"({"max_bytes":"big","warn_bytes":21474836480})");
  EXPECT_EQ(d["daemon"]["proc_sampler"], 7);
  EXPECT_TRUE(d["daemon"]["orphan_sweep"].is_object());
  EXPECT_EQ(d["codex"]["config_overrides"], Document::array());
  EXPECT_EQ(d.begin().key(), "tmp");  // the user's order is kept
  EXPECT_TRUE(d["mine"]["deep"]["x"].is_null());
}

TEST(SettingsDefaults, MergeLayers) {
  // A null in a layer does not hide the value below it, so the default of 10737418240 (10 GiB)
  // shows through.
  auto merged = merge_settings_layers(J(R"({"tmp":{"max_bytes":null}})"));
  EXPECT_EQ(merged["tmp"]["max_bytes"], 10737418240ull);
  // A null pointer means there is no second layer. A value that is not an object replaces the
  // whole default section.
  merged = merge_settings_layers(J(R"({"tmp":5})"), nullptr);
  EXPECT_EQ(merged["tmp"], 5);
  // Nulls are dropped even in a section the defaults do not have, so "new" keeps only b. The git
  // members come from different layers and must both survive.
  auto second = J(R"({"new":{"a":null,"b":1},"git":{"gh_read_broker":false}})");
  merged = merge_settings_layers(J(R"({"git":{"pr_wait_fail_fast":false}})"), &second);
  EXPECT_EQ(merged["git"].dump(), R"({"pr_wait_fail_fast":false,"gh_read_broker":false})");
  EXPECT_EQ(merged["new"].dump(), R"({"b":1})");
}

TEST(SettingsEdits, EmptyEditSetWritesTheDefaultDocument) {
  TempHome h;
  // An edit set with nothing in it still writes: a missing file becomes the full default document.
  ASSERT_TRUE(update_user_settings(h.path(), {}));
  Document expected = Document::object();
  fill_settings_defaults(expected);
  EXPECT_EQ(h.read_settings(), serialize_settings(expected));
}

TEST(SettingsEdits, LaunchPreferenceConflictsWriteNothing) {
  TempHome h;
  h.write_settings(R"({"backend":{"default":"claude"}})");
  SettingsEdits e;
  // The edit is checked together with what is stored. The Codex harness is a valid choice by
  // itself and fails only because the file names claude as provider.
  e.harness = HarnessChoice::Codex;
  auto r = update_user_settings(h.path(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid launch preferences: unsupported launch target: Claude provider cannot use "
            "the Codex harness");
  // The text is unchanged to the byte, so the refusal comes before defaults are filled in or the
  // file is reformatted.
  EXPECT_EQ(h.read_settings(), R"({"backend":{"default":"claude"}})");
  TempHome h2;  // no provider counts as claude
  EXPECT_FALSE(update_user_settings(h2.path(), e));
  EXPECT_FALSE(std::filesystem::exists(h2.settings()));
}

TEST(SettingsEdits, ScopeGoesToTheHarnessAgentKind) {
  TempHome h;
  SettingsEdits e;
  // The scope is filed under the agent's key, which for DeepSeek is "dsh" and not "deepseek".
  e.harness = HarnessChoice::DeepSeek;
  ASSERT_TRUE(update_user_settings(h.path(), e, ScopeRequest::set_global));
  auto doc = *load_user_settings(h.path());
  EXPECT_EQ(doc["launch_setup"]["dsh"]["scope"], "global");
  SettingsEdits e2;
  // Default names no agent, so the key comes from the provider: Codex puts the scope under
  // "codex".
  e2.harness = HarnessChoice::Default;
  e2.backend = ModelProvider::Codex;
  ASSERT_TRUE(update_user_settings(h.path(), e2, ScopeRequest::set_session_only));
  doc = *load_user_settings(h.path());
  EXPECT_EQ(doc["launch_setup"]["codex"]["scope"], "session-only");
}

TEST(SettingsEdits, ProviderEditsReplaceNonObjectsAndRemoveKeepsOrderRule) {
  TempHome h;
  // The kimi entry is a string and must become an object before effort can be set in it. For
  // deepseek, Remove deletes the key outright and does not leave a null.
  h.write_settings(R"({"providers":{"kimi":"x","deepseek":{"model":"deepseek-flash",)"
                   R"("effort":"low","context_window":"auto"}}})");
  SettingsEdits e;
  ProviderEdit kimi;
  kimi.provider = ModelProvider::Kimi;
  kimi.effort = EffortLevel::High;
  ProviderEdit ds;
  ds.provider = ModelProvider::DeepSeek;
  ds.effort = Remove{};
  e.providers = {kimi, ds};
  ASSERT_TRUE(update_user_settings(h.path(), e));
  auto doc = *load_user_settings(h.path());
  EXPECT_EQ(doc["providers"]["kimi"].dump(), R"({"effort":"high"})");
  EXPECT_EQ(doc["providers"]["deepseek"].dump(),
            R"({"model":"deepseek-flash","context_window":"auto"})");
}

TEST(ProviderSettings, ValidationTable) {
  // Each row is parsed alone and its error compared in full. OpenRouter takes an uncatalogued ID
  // with a slash but refuses gpt-7. The window "1M" fails because case matters. A null zdr counts
  // as absent, and a providers value that is an array is accepted without error.
  struct Case {
    const char* doc;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"providers":{"codex":{"model":"claude-opus"}}})",
       "invalid providers.codex settings: model 'claude-opus' belongs to provider 'claude'"},
      {R"({"providers":{"openrouter":{"model":"meta/llama-9"}}})", nullptr},
      {R"({"providers":{"openrouter":{"model":"gpt-7"}}})",
       "invalid providers.openrouter settings: model 'gpt-7' is not a canonical catalog ID"},
      {R"({"providers":{"deepseek":{"model":"deepseek-v4-flash"}}})", nullptr},
      {R"({"providers":{"deepseek":{"context_window":"1M"}}})",
       "invalid providers.deepseek settings: context_window '1M' must be auto or 1m"},
      // DeepSeek's own default is the 1m window; "auto" needs a model that offers it.
      {R"({"providers":{"deepseek":{"context_window":"auto"}}})",
       "invalid providers.deepseek settings: provider 'deepseek' requires --model when "
       "--context-window is 'auto'"},
      {R"({"providers":{"deepseek":{"model":"deepseek-flash","context_window":"auto"}}})", nullptr},
      {R"({"providers":["x"]})", nullptr},
      {R"({"providers":{"openrouter":{"zdr":"yes"}}})",
       "invalid providers.openrouter settings: zdr must be a boolean"},
      {R"({"providers":{"openrouter":{"zdr":null}}})", nullptr},
      {R"({"providers":{"claude":{"harness":"antigravity"}}})",
       "invalid providers.claude settings: the Antigravity harness uses its own Google sign-in "
       "and cannot run this provider"},
      {R"({"providers":{"claude":{"harness":"codex"}}})",
       "invalid providers.claude settings: the Codex harness cannot run this provider"},
      {R"({"providers":{"claude":{"model":5}}})",
       "invalid providers.claude settings: model must be a string"},
      {R"({"providers":{"claude":{"effort":"huge"}}})",
       "invalid providers.claude settings: unknown effort 'huge'"},
      {R"({"providers":{"claude":7}})", "invalid providers.claude settings: expected an object"},
      {R"({"providers":{"kimi":{"model":"kimi-k3","effort":"medium"}}})",
       "invalid providers.kimi settings: model 'kimi-k3' does not support effort 'medium'"},
  };
  for (const auto& c : cases) {
    auto r = parse_provider_settings(Document::parse(c.doc));
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.doc << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Preferences come back in a fixed order and not in the document's: openrouter is written first
  // here but returned last. Empty objects still produce an entry, and the model deepseek-v4-flash
  // is returned as deepseek-flash.
  auto ok = parse_provider_settings(J(
      R"({"providers":{"openrouter":{},"claude":{}, "deepseek":{"model":"deepseek-v4-flash"}}})"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->preferences.size(), 3u);
  EXPECT_EQ(ok->preferences[0].provider, ModelProvider::Claude);
  EXPECT_EQ(ok->preferences[1].model, "deepseek-flash");
  EXPECT_EQ(ok->preferences[2].provider, ModelProvider::OpenRouter);
}

TEST(ProviderSettings, LaunchPreferenceFallbacks) {
  // With no backend set, a single agent with global scope decides the provider. Two such agents
  // are ambiguous, so the next case leaves the provider empty.
  auto p = launch_preference(J(R"({"launch_setup":{"codex":{"scope":"global"}}})"));
  EXPECT_EQ(p.provider, ModelProvider::Codex);
  p = launch_preference(
      J(R"({"launch_setup":{"codex":{"scope":"global"},"claude":{"scope":"global"}}})"));
  EXPECT_FALSE(p.provider);
  // "agy" names a harness and not a provider, so the backend default fills p.harness and leaves
  // p.provider empty.
  p = launch_preference(J(R"({"backend":{"default":"agy"}})"));
  EXPECT_FALSE(p.provider);
  EXPECT_EQ(p.harness, HarnessChoice::Antigravity);
  p = launch_preference(J(R"({"backend":{"default":"OpenRouter"},"harness":{"default":"DSH"}})"));
  EXPECT_EQ(p.provider, ModelProvider::OpenRouter);
  EXPECT_EQ(p.harness, HarnessChoice::DeepSeek);
}

TEST(ProviderSettings, ChangedStringValue) {
  using P = ModelProvider;
  // The new value comes back only if it differs from the last argument. The calls below show what
  // else suppresses it: a provider other than OpenRouter (here Claude), the first flag being
  // false, or the second being true.
  EXPECT_EQ(changed_string_value(P::OpenRouter, true, false, "a/b", "a/c"), "a/b");
  EXPECT_FALSE(changed_string_value(P::OpenRouter, true, false, "a/b", "a/b"));
  EXPECT_FALSE(changed_string_value(P::Claude, true, false, "a/b", std::nullopt));
  EXPECT_FALSE(changed_string_value(P::OpenRouter, false, false, "a/b", std::nullopt));
  EXPECT_FALSE(changed_string_value(P::OpenRouter, true, true, "a/b", std::nullopt));
}
