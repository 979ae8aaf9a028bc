/*
 * Pins the JSON that worker specs, launch plans and their parts turn into, down to key order and
 * the choice between writing null and leaving a key out. Large records are compared with golden
 * files, small ones with literal strings from the compact printer. Fixtures supply full and
 * minimal values, and several tests change a copy to reach one condition. The last tests cover
 * neighbouring rules: stripping environment values from a spec, harness names and the matching of
 * scrub keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/launch_plan/write.hpp"
#include "fixtures.hpp"

namespace dorv::launch_plan {
namespace {

using testing::full_plan;
using testing::full_route;
using testing::full_soul;
using testing::full_spec;
using testing::golden_path;
using testing::minimal_plan;
using testing::read_text_file;

// Returns keys in iteration order, so the order checks below rely on Json keeping insertion order.
// With a sorting object type, "allowed_models" would come before "command" and the minimal plan's
// front() check would fail.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Takes the printed text without checking for failure, so it suits only values known to be
// printable. The failing case is tested through worker_launch_spec_to_json instead.
std::string compact(const Json& value) {
  return print_json(value, Layout::Compact).value();
}

// One Setting has a value and the other has none, so both shapes reach the output. Both the
// explanation golden and the literal in the context record test depend on these values; change
// them together.
LaunchContextRecord sample_context() {
  LaunchContextRecord r;
  r.launched_at = 1766100000;
  r.dorv_version = "2.8.78";
  r.harness = "claude";
  r.route = LaunchContextRoute::UnifiedGateway;
  r.provider = "openrouter";
  r.wire_model = "qwen/qwen3-coder:free";
  r.max_context_tokens = Setting{262144, Source::Catalog};
  r.auto_compact_window = Setting{std::nullopt, Source::Unset};
  return r;
}

// The spec file layout: two-space indentation, keys in declaration order, every key of the spec
// present, the plan's left-out keys absent only under their conditions.
TEST(LaunchPlanWrite, FullSpecFileMatchesGolden) {
  auto text = worker_launch_spec_to_json(full_spec(), Layout::Indented);
  // ASSERT ends the test here on failure, because the next step dereferences text and would have
  // no string to read.
  ASSERT_TRUE(text) << text.error().message();
  testing::expect_golden("worker_spec_full.json", *text);
}

// The same layout for a spec whose plan holds only its required values: the seven left-out plan
// keys are absent, every other absent value is null and every empty list [].
TEST(LaunchPlanWrite, MinimalSpecFileMatchesGolden) {
  WorkerLaunchSpec spec;
  spec.plan = minimal_plan();
  auto text = worker_launch_spec_to_json(spec, Layout::Indented);
  ASSERT_TRUE(text) << text.error().message();
  testing::expect_golden("worker_spec_minimal.json", *text);
}

TEST(LaunchPlanWrite, CompactLayoutHasNoWhiteSpaceOutsideStrings) {
  auto text = worker_launch_spec_to_json(full_spec(), Layout::Compact).value();
  auto indented = worker_launch_spec_to_json(full_spec(), Layout::Indented).value();
  EXPECT_EQ(text.find('\n'), std::string::npos);  // the command's line feed is escaped
  EXPECT_NE(text.find(R"("line one\nline \"two\"")"), std::string::npos);
  // A closing quote, colon and space is what would follow a key if the compact layout put a space
  // after the colon. Comparing the parsed values afterwards shows that both layouts hold the same
  // data.
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_EQ(Json::parse(text), Json::parse(indented));
}

TEST(LaunchPlanWrite, MinimalPlanLeavesOutTheSevenKeys) {
  Json plan = to_json(minimal_plan());
  // The exact count catches a new key that slips in or another one that goes missing, neither of
  // which the loop below would notice.
  EXPECT_EQ(plan.size(), 30u);
  for (const char* key : {"prompt_summary", "soul_env", "soul_notice", "soul_notice_colored",
                          "soul", "route", "antigravity_overlay"}) {
    EXPECT_FALSE(plan.contains(key)) << key;
  }
  // Other absent values stay as null or empty arrays.
  EXPECT_TRUE(plan["cwd"].is_null());
  EXPECT_TRUE(plan["model_selection"].is_null());
  EXPECT_TRUE(plan["repeat_schedule"].is_null());
  EXPECT_TRUE(plan["redact_secrets"].is_null());
  EXPECT_EQ(compact(plan["allowed_models"]), "[]");
  EXPECT_EQ(compact(plan["graphics"]), R"({"mode":"auto","image_path":null})");
  EXPECT_EQ(compact(plan["coauthor"]), R"({"mode":"hidden"})");
  EXPECT_EQ(keys_of(plan).front(), "command");
  EXPECT_EQ(keys_of(plan).back(), "coauthor");
}

TEST(LaunchPlanWrite, OverlayWithEverySwitchOffIsStillWritten) {
  LaunchPlan plan = minimal_plan();
  // A default overlay has all its switches off but is still present. Whether the key is written
  // depends on the optional being set, not on any switch being true.
  plan.antigravity_overlay = AntigravityOverlaySpec{};
  EXPECT_EQ(
      compact(to_json(plan)["antigravity_overlay"]),
      R"({"is_interactive":false,"safe":false,"unsafe_mode":false,"computer_use":false,)"
      R"("no_computer_use":false,"allow_secrets":false,"no_soul":false,"video_session":false})");
}

// The explanation's encoders, composed the way the dry run inserts them.
TEST(LaunchPlanWrite, ExplanationEncodingsMatchGolden) {
  // The optionals below are dereferenced without a check, so full_plan() must keep
  // model_selection, route, loop_markers and soul set.
  LaunchPlan plan = full_plan();
  Json explanation = Json::object();
  explanation["model_selection"] = write_resolved_model_selection(*plan.model_selection);
  explanation["route"] = write_resolved_route(*plan.route);
  explanation["launch_context"] = write_launch_context_record(sample_context());
  explanation["loop_markers"] = write_loop_markers(*plan.loop_markers);
  explanation["soul"] = write_soul_session_summary(*plan.soul);
  // The line feed is appended to the printed text here, whereas the spec tests hand the encoder's
  // text to the golden comparison unchanged.
  testing::expect_golden("explanation_parts.json",
                         print_json(explanation, Layout::Indented).value() + "\n");
}

TEST(LaunchPlanWrite, ProviderRoutingLeavesOutZdrAndDataCollection) {
  struct Case {
    ProviderRouting routing;
    const char* json;
  };
  // The list and allow_fallbacks are written in every case, even as [] and false. By contrast, zdr
  // appears only when true and data_collection only when set, so a false zdr leaves no trace in
  // the JSON. The last case sets both and fixes their order, zdr first.
  const Case cases[] = {
      {{{}, true, false, std::nullopt}, R"({"only":[],"allow_fallbacks":true})"},
      {{{"a"}, false, true, std::nullopt}, R"({"only":["a"],"allow_fallbacks":false,"zdr":true})"},
      {{{}, false, false, "allow"},
       R"({"only":[],"allow_fallbacks":false,"data_collection":"allow"})"},
      {{{"a", "b"}, true, true, "deny"},
       R"({"only":["a","b"],"allow_fallbacks":true,"zdr":true,"data_collection":"deny"})"},
  };
  for (const auto& c : cases) {
    // Two entry points encode the same record and must give the same text, so each case runs
    // through both.
    EXPECT_EQ(compact(to_json(c.routing)), c.json);
    EXPECT_EQ(compact(write_provider_routing(c.routing)), c.json);
  }
}

TEST(LaunchPlanWrite, OptionalMembersAreNullOrLeftOutAsEachRecordSays) {
  EXPECT_EQ(compact(write_loop_markers({"D", "B", std::nullopt})),
            R"({"done_path":"D","blocked_path":"B"})");
  // Zero is a set value and must be written; only an empty optional drops the key. Testing the
  // number for truth instead of presence would lose it.
  EXPECT_EQ(compact(write_loop_markers({"D", "B", 0})),
            R"({"done_path":"D","blocked_path":"B","min_iterations":0})");
  EXPECT_EQ(compact(write_soul_session_summary({})), R"({"layers":[]})");
  // The path holds single backslashes in memory, and JSON doubles them, as the raw string shows.
  // The unset org is left out here; once set below, it takes index 1, straight after scope.
  SoulLayerSummary layer{"user", std::nullopt, "n", "s", "C:\\souls\\SOUL.md", false, 1};
  EXPECT_EQ(compact(to_json(layer)),
            R"({"scope":"user","name":"n","source":"s","soul_path":"C:\\souls\\SOUL.md",)"
            R"("auto_discovered":false,"skill_count":1})");
  layer.org = "acme";
  EXPECT_EQ(keys_of(to_json(layer))[1], "org");
  // This record follows the other convention: with only the provider given, the remaining seven
  // members are written as null rather than left out.
  EXPECT_EQ(compact(write_resolved_model_selection({ModelProvider::Kimi})),
            R"({"provider":"kimi","model":null,"wire_model":null,"effort":null,)"
            R"("context_window":null,"model_source":null,"effort_source":null,)"
            R"("context_window_source":null})");
  EXPECT_EQ(compact(to_json(SlotModels{.main = SlotModel{"m", {}, {}, false}})),
            R"({"main":{"wire_id":"m","discovery_id":null,"display_name":null,"verbatim":false},)"
            R"("opus":null,"sonnet":null,"haiku":null,"fable":null,"subagent":null})");
  EXPECT_EQ(compact(to_json(Policy{false, "r", {}})),
            R"({"enabled":false,"reason":"r","patterns":[]})");
  // Here the Setting goes straight into a strict_json writer instead of through a Json value, and
  // an absent value still needs both keys.
  strict_json::Writer setting;
  write_json(setting, Setting{std::nullopt, Source::Unset});
  EXPECT_EQ(setting.str(), R"({"value":null,"source":"unset"})");
}

TEST(LaunchPlanWrite, EmptyRouteKeepsEveryKey) {
  ResolvedRoute route;
  Json out = write_resolved_route(route);
  // Comparing whole vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"backend", "provider", "upstreams", "slots", "allowlist",
                                      "discovery", "context", "effort", "upstream_routing",
                                      "redaction", "timeout_ms", "scrub", "checks"}));
  EXPECT_TRUE(out["upstream_routing"].is_null());
  EXPECT_TRUE(out["timeout_ms"].is_null());
  EXPECT_EQ(compact(out["upstreams"]), "[]");
  EXPECT_EQ(compact(out["discovery"]), R"({"policy":"off"})");
  // A route built with no arguments already yields eleven redaction patterns, so a change to that
  // default set must change this number too.
  EXPECT_EQ(out["redaction"]["patterns"].size(), 11u);
}

TEST(LaunchPlanWrite, UnionsWriteTagFirstAndContentOnlyWhenCarried) {
  // The tag's key differs between unions: source, mode, state and kind all occur here. The content
  // key differs as well, with value for the vault but reason and provider elsewhere, so a reader
  // cannot assume one common shape.
  EXPECT_EQ(compact(to_json(CredentialSource{CredentialHarness{}})), R"({"source":"harness"})");
  EXPECT_EQ(compact(to_json(CredentialSource{CredentialVault{ModelProvider::OpenRouter}})),
            R"({"source":"vault","value":"openrouter"})");
  EXPECT_EQ(compact(write_coauthor(CoauthorHarness{})), R"({"mode":"harness"})");
  EXPECT_EQ(compact(to_json(Applicability{Unsupported{"why"}})),
            R"({"state":"unsupported","reason":"why"})");
  EXPECT_EQ(compact(to_json(Route{RouteViaClaude{"DeepSeek"}})),
            R"({"kind":"via_claude","provider":"DeepSeek"})");
  EXPECT_EQ(compact(to_json(Route{RouteClaude{}})), R"({"kind":"claude"})");
  EXPECT_EQ(route_label(RouteViaClaude{"DeepSeek"}), "DeepSeek via Claude");
}

TEST(LaunchPlanWrite, InvalidUtf8PathFailsTheWrite) {
  WorkerLaunchSpec spec = full_spec();
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, and the whole write must fail rather than
  // replace them. The dot also ends the second hex escape; a following letter from a to f would be
  // read as part of it.
  spec.transcript_path = std::string("/tmp/\xff\xfe.log");
  auto text = worker_launch_spec_to_json(spec, Layout::Indented);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(LaunchPlanWrite, ContextRecordFileFormIsCompactWithAllTwelveKeys) {
  LaunchContextRecord r = sample_context();
  // The v member is 1 although sample_context() never sets it, so it comes from the record's
  // default or the encoder. The three optional members left unset there appear as null.
  EXPECT_EQ(launch_context_record_to_json(r).value(),
            R"({"v":1,"session":null,"launched_at":1766100000,"dorv_version":"2.8.78",)"
            R"("harness":"claude","harness_version":null,"route":"unified_gateway",)"
            R"("provider":"openrouter","wire_model":"qwen/qwen3-coder:free",)"
            R"("max_context_tokens":{"value":262144,"source":"catalog"},)"
            R"("auto_compact_window":{"value":null,"source":"unset"},)"
            R"("autocompact_pct_override":null})");
}

TEST(LaunchPlanWrite, KeptSpecCopyCarriesNoEnvironmentValues) {
  WorkerLaunchSpec spec = full_spec();
  // A distinctive value is added so that the written text can be searched for it. The variable's
  // name must survive, since only values are removed.
  spec.client_env.push_back({"OPENROUTER_API_KEY", "sk-or-secret"});
  WorkerLaunchSpec kept = without_environment_values(spec);
  std::string text = worker_launch_spec_to_json(kept, Layout::Indented).value();
  EXPECT_EQ(text.find("sk-or-secret"), std::string::npos);
  // The closing quote limits the search to strings that end in /usr/bin, so a longer path below
  // that directory would not trip it.
  EXPECT_EQ(text.find("/usr/bin\""), std::string::npos);
  EXPECT_NE(text.find("OPENROUTER_API_KEY"), std::string::npos);
  EXPECT_EQ(kept.plan.route, spec.plan.route);
  // Equal sizes show that entries are kept with their values stripped, not dropped from the list.
  EXPECT_EQ(kept.client_env.size(), spec.client_env.size());
}

TEST(LaunchPlanWrite, HarnessBackendNamesAreProgramWords) {
  // One kind has two spellings that cannot be swapped: DeepSeek gives "dsh" as its backend name
  // but "DeepSeek" as its enum name.
  EXPECT_EQ(harness_backend_name(HarnessKind::DeepSeek), "dsh");
  EXPECT_EQ(harness_backend_name(HarnessKind::Antigravity), "agy");
  EXPECT_EQ(enum_name(HarnessKind::DeepSeek), "DeepSeek");
}

// AnyCase ignores case but compares the whole name, so a trailing _2 prevents a match. For
// OsSemantics the lower-case name is expected not to match, which fits systems with case-sensitive
// environment names, such as Linux.
TEST(LaunchPlanWrite, ScrubKeysMatchByMode) {
  struct Case {
    ScrubKey key;
    const char* name;
    bool matches;
  };
  // Prefix ignores case too, and a name equal to the key counts as a match. The name must be at
  // least as long as the key: "ANTHROPIC" has nine characters against the ten of "ANTHROPIC_", so
  // it fails. By the same rule an empty prefix matches "ANY", so an empty key in this mode is not
  // a harmless no-op.
  const Case cases[] = {
      {{"ANTHROPIC_API_KEY", ScrubMode::AnyCase}, "anthropic_api_key", true},
      {{"ANTHROPIC_API_KEY", ScrubMode::AnyCase}, "ANTHROPIC_API_KEY_2", false},
      {{"ANTHROPIC_CUSTOM_MODEL_OPTION", ScrubMode::Prefix}, "ANTHROPIC_CUSTOM_MODEL_OPTION", true},
      {{"ANTHROPIC_CUSTOM_MODEL_OPTION", ScrubMode::Prefix},
       "anthropic_custom_model_option_name",
       true},
      {{"ANTHROPIC_CUSTOM_MODEL_OPTION", ScrubMode::Prefix}, "ANTHROPIC_CUSTOM", false},
      {{"ANTHROPIC_", ScrubMode::Prefix}, "ANTHROPIC", false},
      {{"OPENROUTER_API_KEY", ScrubMode::OsSemantics}, "OPENROUTER_API_KEY", true},
      {{"OPENROUTER_API_KEY", ScrubMode::OsSemantics}, "openrouter_api_key", false},
      {{"", ScrubMode::Prefix}, "ANY", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.matches(c.name), c.matches) << c.key.key << " vs " << c.name;
  }
}

}  // namespace
}  // namespace dorv::launch_plan
