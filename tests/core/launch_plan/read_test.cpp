/*
 * Tests the strict JSON reader for launch plans, routes and worker specs: what it accepts, which
 * defaults it fills in, and the exact text of its refusals. Small builders assemble documents from
 * a minimal valid plan, so that a case can alter one member and leave the rest correct. Round
 * trips go through the writer and compare with the shared fixtures, and unions and enumerations
 * are also parsed on their own. The last tests read specs from files, cut them short at each
 * length and change random bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "fixtures.hpp"
#include "strict_json/reader.hpp"

namespace dorv::launch_plan {
namespace {

using testing::full_plan;
using testing::full_spec;
using testing::minimal_plan;

// Left without its closing brace so that plan_with can append members. It matches minimal_plan()
// from the fixtures, and the two must stay equal.
constexpr const char* kMinimalPlan =
    R"({"command":["claude"],"iterations":1,"backend":"Claude","launch_mode":"pty")";

// A plan document: the four required keys, then `extra` members.
std::string plan_with(const std::string& extra) {
  // The comma is added only when there is something to append: an empty `extra` just closes the
  // object, while "cwd":null gives a plan ending in ,"cwd":null}.
  return std::string(kMinimalPlan) + (extra.empty() ? "" : "," + extra) + "}";
}

// A spec document around a minimal plan: `members` replace the spec's own keys.
std::string spec_with(const std::string& members) {
  // With no members the spec holds a plan and nothing else, which is itself one of the refused
  // documents.
  return R"({"plan":)" + plan_with("") + (members.empty() ? "" : "," + members) + "}";
}

// The members of a valid route, in declaration order.
const std::vector<std::pair<std::string, std::string>> kRouteMembers = {
    {"backend", R"("direct")"},
    {"provider", R"("kimi")"},
    {"upstreams", "[]"},
    {"slots", "{}"},
    {"allowlist", "[]"},
    {"discovery", R"({"policy":"off"})"},
    {"context", "{}"},
    {"effort", "{}"},
    {"scrub", "[]"},
    {"checks", "[]"},
};

// A plan whose route holds the valid members with `changes` applied: a key listed there takes the
// given value instead (an empty value leaves the key out); unlisted keys of `changes` are added
// at the end, in the order given.
std::string route_plan(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  std::string members;
  auto add = [&](const std::string& key, const std::string& value) {
    // An empty value means the key is left out, which is how a case removes a required member. A
    // JSON null has to be passed as the text null.
    if (value.empty()) return;
    if (!members.empty()) members += ",";
    members += "\"" + key + "\":" + value;
  };
  for (const auto& [key, value] : kRouteMembers) {
    // Looks for a replacement by key, so the members keep their declared order whatever order the
    // changes are listed in.
    auto it =
        std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; });
    add(key, it == changes.end() ? value : it->second);
  }
  for (const auto& [key, value] : changes) {
    // Optional keys such as timeout_ms are not among the valid members. They are added after the
    // loop, and so is a misspelt key such as "Backend", which the reader then skips as unknown.
    bool known = std::any_of(kRouteMembers.begin(), kRouteMembers.end(),
                             [&](const auto& m) { return m.first == key; });
    if (!known) add(key, value);
  }
  // The text ends in two braces, one for the route and one for the plan; route_plan_repeating
  // depends on that.
  return plan_with(R"("route":{)" + members + "}");
}

// A route with one member given twice: the valid members, then `key` again.
std::string route_plan_repeating(
    const std::string& key, const std::string& value,
    const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  std::string doc = route_plan(changes);
  // Two characters from the end is just before the brace that closes the route, so the repeated
  // key lands in the route and not in the plan around it.
  doc.insert(doc.size() - 2, ",\"" + key + "\":" + value);
  return doc;
}

struct Bad {
  std::string doc;
  std::string error;  // the reader's text, without its position
};

// Shared by the refusal tables for plans. The text is compared without its position, and a
// separate check makes sure there is one.
void expect_plan_refused(const std::vector<Bad>& cases) {
  for (const auto& c : cases) {
    auto plan = launch_plan_from_slice(c.doc);
    // The error is read only after this check. An accepted document ends the helper at once, so
    // the cases after it do not run.
    ASSERT_FALSE(plan) << c.doc;
    EXPECT_EQ(plan.error().text(), c.error) << c.doc;
    EXPECT_TRUE(plan.error().has_position()) << c.doc;
  }
}

// --- round trips --------------------------------------------------------------------------------

TEST(LaunchPlanRead, SpecRoundTripsThroughBothLayouts) {
  // Both layouts must decode to the same spec, and writing the decoded spec again must give the
  // same text, so nothing is lost or reordered on the way.
  for (Layout layout : {Layout::Indented, Layout::Compact}) {
    std::string text = worker_launch_spec_to_json(full_spec(), layout).value();
    auto spec = worker_launch_spec_from_slice(text);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(*spec, full_spec());
    EXPECT_EQ(worker_launch_spec_to_json(*spec, layout).value(), text);
  }
}

TEST(LaunchPlanRead, EveryUnionVariantRoundTrips) {
  ResolvedRoute route = testing::full_route();
  // The full route already has the filtered discovery policy and three credential kinds; these two
  // lines put in variants it lacks.
  route.discovery = DiscoveryOn{};
  route.upstreams[0].credential = CredentialHarness{};
  LaunchPlan plan = minimal_plan();
  plan.route = route;
  // The coauthor sits on the plan itself, so one plan is written and read once for each of its
  // three forms, with the changed route going along each time.
  for (Coauthor c :
       {Coauthor{CoauthorHidden{}}, Coauthor{CoauthorHarness{}}, Coauthor{CoauthorTag{"x"}}}) {
    plan.coauthor = c;
    auto back = launch_plan_from_slice(launch_plan_to_json(plan, Layout::Compact).value());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plan);
  }
}

// Four required keys are enough. The test names a few defaults outright, since comparing with
// minimal_plan() alone would not notice a default changed in the struct.
TEST(LaunchPlanRead, MinimalPlanTakesTheDefaults) {
  auto plan = launch_plan_from_slice(plan_with(""));
  ASSERT_TRUE(plan) << plan.error().message();
  LaunchPlan expected = minimal_plan();
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(plan->routing_mode, RoutingMode::Direct);
  EXPECT_EQ(plan->graphics, GraphicsConfig{});
  EXPECT_TRUE(std::holds_alternative<CoauthorHidden>(plan->coauthor));
  // Unset has to stay distinct from false, so that a plan which says nothing about redaction can
  // be told from one that turns it off.
  EXPECT_FALSE(plan->redact_secrets.has_value());
  // Written back it leaves out the seven keys and still reads the same.
  auto again = launch_plan_from_slice(launch_plan_to_json(*plan, Layout::Indented).value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *plan);
}

// Holds for optional members only. Keys that merely have a default, such as unsafe_mode or
// graphics, may be left out but refuse null, as the table of malformed plans shows.
TEST(LaunchPlanRead, NullAndAbsenceAreTheSameForOptionalKeys) {
  const char* members[] = {
      R"("cwd":null)",
      R"("model_provider":null)",
      R"("route":null)",
      R"("antigravity_overlay":null)",
      R"("model_selection":null)",
      R"("redact_secrets":null)",
      R"("soul":null)",
      R"("loop_markers":null)",
      R"("repeat_schedule":null)",
      R"("loop_interval_secs":null)",
  };
  for (const char* m : members) {
    auto plan = launch_plan_from_slice(plan_with(m));
    ASSERT_TRUE(plan) << m << ": " << plan.error().message();
    EXPECT_EQ(*plan, minimal_plan()) << m;
  }
}

TEST(LaunchPlanRead, KeysInAnyOrderAndUnknownKeysSkipped) {
  // Three hundred nested arrays around an object: a skipped value is still parsed, and the depth
  // limit must leave room for this much.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  deep += "{\"a\":null}";
  for (int i = 0; i < 300; ++i) deep += "]";
  // An unknown key may even appear twice, since duplicates are refused for known keys only.
  // "Command" counts as unknown because keys match by exact case, so its number is never held
  // against the type of `command`.
  std::string doc = R"({"launch_mode":"pty","future":)" + deep + R"(,"future":{"x":[1,null]},)" +
                    R"("Command":1,"backend":"Claude","iterations":1,"command":["claude"]})";
  auto plan = launch_plan_from_slice(doc);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, minimal_plan());
}

TEST(LaunchPlanRead, SoulEnvKeepsRepeatedNamesInOrder) {
  auto plan = launch_plan_from_slice(plan_with(R"("soul_env":[["A","1"],["A","2"]])"));
  ASSERT_TRUE(plan) << plan.error().message();
  // Both pairs survive in the order given; neither overwrites the other.
  EXPECT_EQ(plan->soul_env, (std::vector<EnvPair>{{"A", "1"}, {"A", "2"}}));
}

TEST(LaunchPlanRead, EnumerationsTakeTheOneKeyForm) {
  // An enumeration may be written as an object with the variant as its one key and null as the
  // value, with spaces allowed inside. The empty command and zero iterations also pass: the reader
  // checks types and ranges, not whether the plan makes sense.
  auto plan = launch_plan_from_slice(
      R"({"command":[],"iterations":0,"backend":{"Codex":null},"launch_mode":{ "subprocess" : null }})");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->backend, HarnessKind::Codex);
  EXPECT_EQ(plan->launch_mode, LaunchMode::Subprocess);
  EXPECT_EQ(plan->iterations, 0u);
}

// --- refusals -----------------------------------------------------------------------------------

TEST(LaunchPlanRead, MalformedPlansAreRefusedWithTheReadersText) {
  // Some pairs are worth comparing. When several keys are missing, the first in declaration order
  // is named, so `backend` comes before `launch_mode`. A null still counts as the first use of
  // `cwd`. The backend takes capitalised names while requested_harness takes lower-case ones. A
  // tuple that is too short reports its length, but one that is too long reports trailing
  // characters. For an integer, 1.0 is refused even though it is whole.
  expect_plan_refused({
      {"{}", "missing field `command`"},
      {R"({"command":[],"iterations":1})", "missing field `backend`"},
      {R"({"command":[],"backend":"Claude"})", "missing field `iterations`"},
      {R"({"command":[],"iterations":1,"backend":"Claude"})", "missing field `launch_mode`"},
      {R"({"Command":[],"iterations":1,"backend":"Claude","launch_mode":"pty"})",
       "missing field `command`"},
      {plan_with(R"("cwd":null,"cwd":"/x")"), "duplicate field `cwd`"},
      {plan_with(R"("backend":"Claude")"), "duplicate field `backend`"},
      {plan_with(R"("unsafe_mode":null)"), "invalid type: null, expected a boolean"},
      {plan_with(R"("allowed_models":null)"), "invalid type: null, expected a sequence"},
      {plan_with(R"("graphics":null)"), "invalid type: null, expected struct GraphicsConfig"},
      {plan_with(R"("coauthor":null)"),
       "invalid type: null, expected adjacently tagged enum Coauthor"},
      {plan_with(R"("coauthor":"hidden")"),
       "invalid type: string \"hidden\", expected adjacently tagged enum Coauthor"},
      {R"({"command":[],"iterations":4294967296,"backend":"Claude","launch_mode":"pty"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"command":[],"iterations":-1,"backend":"Claude","launch_mode":"pty"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"command":[],"iterations":1.0,"backend":"Claude","launch_mode":"pty"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"command":[],"iterations":1,"backend":"claude","launch_mode":"pty"})",
       "unknown variant `claude`, expected one of `Claude`, `Codex`, `DeepSeek`, `OpenCode`, "
       "`Antigravity`"},
      {plan_with(R"("requested_harness":"Claude")"),
       "unknown variant `Claude`, expected one of `default`, `claude`, `codex`, `deepseek`, "
       "`opencode`, `antigravity`"},
      {plan_with(R"("requested_harness":"dsh")"),
       "unknown variant `dsh`, expected one of `default`, `claude`, `codex`, `deepseek`, "
       "`opencode`, `antigravity`"},
      {plan_with(R"("soul_env":[["A"]])"), "invalid length 1, expected a tuple of size 2"},
      {plan_with(R"("soul_env":[["A","1","2"]])"), "trailing characters"},
      {plan_with(R"("soul_env":[["A",1]])"), "invalid type: integer `1`, expected a string"},
      {plan_with(R"("cwd":"/x",)"), "trailing comma"},
      {"[]", "invalid type: sequence, expected struct LaunchPlan"},
      {"\"plan\"", "invalid type: string \"plan\", expected struct LaunchPlan"},
      {"", "EOF while parsing a value"},
      {R"({"command":[)", "EOF while parsing a list"},
      {R"({"command")", "EOF while parsing an object"},
      {R"({"command" [})", "expected `:`"},
      {R"({command:[]})", "key must be a string"},
  });
}

TEST(LaunchPlanRead, MissingKeyNamesItAtTheObjectsEnd) {
  auto plan = launch_plan_from_slice("{}");
  ASSERT_FALSE(plan);
  // Missing keys are known only once the object closes, so the position is that of the closing
  // brace: the second character of "{}".
  EXPECT_EQ(plan.error().message(), "missing field `command` at line 1 column 2");
  EXPECT_EQ(plan.error().kind(), strict_json::ErrorKind::missing_field);
}

TEST(LaunchPlanRead, NestedRecordsRefuseWhatTheirTablesRefuse) {
  // Each nested record applies the same rules as the plan: by key only, no repeats, exact types. A
  // null where an enumeration is required gives "expected value" instead of a type error, because
  // no variant can start with it. In the empty objects the first required key is the one named.
  expect_plan_refused({
      // graphics and the overlay
      {plan_with(R"("graphics":{"mode":null})"), "expected value"},
      {plan_with(R"("graphics":{"mode":"off","mode":"off"})"), "duplicate field `mode`"},
      {plan_with(R"("graphics":{"image_path":5})"), "invalid type: integer `5`, expected a string"},
      {plan_with(R"("antigravity_overlay":{"safe":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {plan_with(R"("antigravity_overlay":[true])"),
       "invalid type: sequence, expected struct AntigravityOverlaySpec"},
      // model selection
      {plan_with(R"("model_selection":{})"), "missing field `provider`"},
      {plan_with(R"("model_selection":{"provider":null})"), "expected value"},
      {plan_with(R"("model_selection":{"provider":"kimi","context_window":1})"),
       "invalid type: integer `1`, expected a string"},
      {plan_with(R"("model_selection":{"provider":"kimi","model":null,"model":"x"})"),
       "duplicate field `model`"},
      {plan_with(R"("model_selection":{"provider":"kimi","effort":"High"})"),
       "unknown variant `High`, expected one of `none`, `low`, `medium`, `high`, `xhigh`, `max`"},
      {plan_with(R"("model_selection":["kimi",null,null])"),
       "invalid type: sequence, expected struct ResolvedModelSelection"},
      // loop markers and repeat schedule
      {plan_with(R"("loop_markers":{"done_path":"D"})"), "missing field `blocked_path`"},
      {plan_with(R"("loop_markers":{})"), "missing field `done_path`"},
      {plan_with(R"("loop_markers":{"done_path":"D","blocked_path":"B","min_iterations":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {plan_with(R"("repeat_schedule":{"interval_secs":"30"})"),
       "invalid type: string \"30\", expected u64"},
      {plan_with(R"("repeat_schedule":{"interval_secs":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      // soul
      {plan_with(R"("soul":{})"), "missing field `layers`"},
      {plan_with(R"("soul":"x")"),
       "invalid type: string \"x\", expected struct SoulSessionSummary"},
  });
}

TEST(LaunchPlanRead, RouteRecordsRefuseWhatTheirTablesRefuse) {
  // Where two keys are removed, the one declared first is reported: `backend` before `checks`, and
  // `scrub` before `checks`. The repeated upstream_routing is refused even though its first value
  // was null. 1e3 is a floating point number to the reader, shown as 1000.0, so it does not pass
  // as an integer. The conversation route spells its variant deep_seek, while the provider beside
  // it is spelt deepseek.
  expect_plan_refused({
      {plan_with(R"("route":{})"), "missing field `backend`"},
      {route_plan({{"backend", ""}, {"checks", ""}}), "missing field `backend`"},
      {route_plan({{"scrub", ""}, {"checks", ""}}), "missing field `scrub`"},
      {route_plan({{"redaction", "null"}}), "invalid type: null, expected struct Policy"},
      {route_plan_repeating("slots", "{}"), "duplicate field `slots`"},
      {route_plan_repeating("upstream_routing", R"({"only":[],"allow_fallbacks":true})",
                            {{"upstream_routing", "null"}}),
       "duplicate field `upstream_routing`"},
      {route_plan({{"timeout_ms", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {route_plan({{"timeout_ms", "1.5"}}), "invalid type: floating point `1.5`, expected u64"},
      {route_plan({{"timeout_ms", "1e3"}}), "invalid type: floating point `1000.0`, expected u64"},
      {route_plan({{"backend", R"("Direct")"}}),
       "unknown variant `Direct`, expected one of `native`, `direct`, `unified`, `codex_bridge`, "
       "`deep_seek_native`, `open_code_native`"},
      {route_plan({{"backend", ""}, {"Backend", R"("direct")"}}), "missing field `backend`"},
      {route_plan({{"context", R"({"max_tokens":4294967296})"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {route_plan({{"slots", R"({"main":{"wire_id":"m"}})"}}), "missing field `verbatim`"},
      {route_plan({{"slots", R"({"main":{"wire_id":"m","verbatim":1}})"}}),
       "invalid type: integer `1`, expected a boolean"},
      {route_plan({{"slots", "null"}}), "invalid type: null, expected struct SlotModels"},
      {route_plan({{"upstream_routing", R"({"only":[]})"}}), "missing field `allow_fallbacks`"},
      {route_plan({{"upstream_routing", R"({"only":[],"allow_fallbacks":true,"zdr":null})"}}),
       "invalid type: null, expected a boolean"},
      {route_plan({{"upstreams",
                    R"([{"provider":"kimi","base_url":"u","credential":{"source":"harness"}}])"}}),
       "missing field `conversation_route`"},
      {route_plan({{"upstreams", R"([{"provider":"kimi","base_url":"u",)"
                                 R"("credential":{"source":"harness"},)"
                                 R"("conversation_route":"deepseek"}])"}}),
       "unknown variant `deepseek`, expected one of `claude`, `codex`, `deep_seek`, `kimi`, "
       "`open_router`"},
      {route_plan({{"redaction", R"({"enabled":true,"reason":"r"})"}}), "missing field `patterns`"},
      {route_plan({{"redaction", R"({"enabled":"yes","reason":"r","patterns":[]})"}}),
       "invalid type: string \"yes\", expected a boolean"},
      {route_plan({{"redaction", R"({"enabled":true,"reason":"r","patterns":null})"}}),
       "invalid type: null, expected a sequence"},
      {route_plan({{"scrub", R"([{"key":"K","mode":"exact"}])"}}),
       "unknown variant `exact`, expected one of `any_case`, `os_semantics`, `prefix`"},
      {route_plan({{"checks", R"([{"name":"n","applicability":{"state":"applies"}}])"}}),
       "missing field `verdict`"},
      {route_plan({{"discovery", R"("on")"}}),
       "invalid type: string \"on\", expected adjacently tagged enum DiscoveryPolicy"},
      {route_plan({{"allowlist", "[1]"}}), "invalid type: integer `1`, expected a string"},
  });
}

// The route reader's defaults: redaction, timeout and provider routing.
TEST(LaunchPlanRead, RouteWithoutOptionalKeysTakesItsDefaults) {
  // The unchanged route has no redaction, timeout_ms or upstream_routing, and its context, effort
  // and slots are empty objects, so each of these must come out as its default.
  auto plan = launch_plan_from_slice(route_plan());
  ASSERT_TRUE(plan) << plan.error().message();
  const ResolvedRoute& route = *plan->route;
  EXPECT_EQ(route.redaction, default_redaction_policy());
  // Pins the number of patterns besides comparing with the default policy, since both sides of
  // that comparison would grow together when a pattern is added.
  EXPECT_EQ(route.redaction.patterns.size(), 11u);
  EXPECT_FALSE(route.timeout_ms);
  EXPECT_FALSE(route.upstream_routing);
  EXPECT_EQ(route.slots, SlotModels{});
  EXPECT_EQ(route.context, ContextPolicy{});
  EXPECT_EQ(route.effort, EffortPolicy{});

  auto limits = launch_plan_from_slice(
      route_plan({{"timeout_ms", "0"},
                  {"context", R"({"max_tokens":4294967295})"},
                  {"upstream_routing", R"({"only":[],"allow_fallbacks":false})"}}));
  ASSERT_TRUE(limits) << limits.error().message();
  // Zero is kept as a given value. The member is optional, so an empty one would not compare equal
  // to 0 and the check would fail.
  EXPECT_EQ(limits->route->timeout_ms, 0u);
  EXPECT_EQ(limits->route->context.max_tokens, 4294967295u);
  // An empty list with fallbacks off equals a default-built ProviderRouting, but the member is
  // present, unlike in the route above where the key is absent.
  EXPECT_EQ(limits->route->upstream_routing, ProviderRouting{});
  auto top = launch_plan_from_slice(route_plan({{"timeout_ms", "18446744073709551615"}}));
  ASSERT_TRUE(top) << top.error().message();
  // The top of the 64-bit range must arrive exactly; a double cannot hold this number.
  EXPECT_EQ(top->route->timeout_ms, 18446744073709551615ull);

  // A key written with an escape is the same key.
  std::string escaped = route_plan();
  escaped.replace(escaped.find("\"backend\""), 9, "\"b\\u0061ckend\"");
  auto read = launch_plan_from_slice(escaped);
  ASSERT_TRUE(read) << escaped << ": " << read.error().message();
}

// --- tagged unions ------------------------------------------------------------------------------

template <class T>
strict_json::Result<T> parse_value(std::string_view text) {
  // Parses a bare value with no plan around it, so the union and enumeration tests see just that
  // type's own rules and messages.
  return strict_json::parse<T>(text, strict_json::Options{kMaxDepth});
}

TEST(LaunchPlanRead, TaggedUnionsReadEveryForm) {
  // These unions keep the variant name under one key and its content under another. A variant
  // without content may leave the content key out or set it to null, as the next check shows.
  EXPECT_EQ(parse_value<DiscoveryPolicy>(R"({"policy":"off"})").value(),
            DiscoveryPolicy{DiscoveryOff{}});
  EXPECT_EQ(parse_value<DiscoveryPolicy>(R"({"policy":"off","allowlist":null})").value(),
            DiscoveryPolicy{DiscoveryOff{}});
  // The content comes before the name of the variant here, so the reader cannot know its type yet
  // when it meets the list and still has to decode it correctly afterwards.
  EXPECT_EQ(parse_value<DiscoveryPolicy>(R"({"allowlist":["a","b"],"policy":"filtered"})").value(),
            (DiscoveryPolicy{DiscoveryFiltered{{"a", "b"}}}));
  // The variant name may itself take the one-key form. An empty list is valid content for the
  // filtered policy, unlike a missing one.
  EXPECT_EQ(parse_value<DiscoveryPolicy>(R"({"policy":{"filtered":null},"allowlist":[]})").value(),
            DiscoveryPolicy{DiscoveryFiltered{}});
  // Unknown keys are skipped before, between and after the two that count.
  EXPECT_EQ(parse_value<Coauthor>(R"({"x":1,"mode":"tag","y":[1,2],"tag":"T"})").value(),
            Coauthor{CoauthorTag{"T"}});
  // The content type depends on the variant: for vault it is a provider name that must be known,
  // for env below it is free text.
  EXPECT_EQ(parse_value<CredentialSource>(R"({"source":"vault","value":"openrouter"})").value(),
            CredentialSource{CredentialVault{ModelProvider::OpenRouter}});
  EXPECT_EQ(parse_value<CredentialSource>(R"({"source":{"env":null},"value":"NAME"})").value(),
            CredentialSource{CredentialEnv{"NAME"}});
  EXPECT_EQ(parse_value<CredentialSource>(R"({"source":"harness","value":null})").value(),
            CredentialSource{CredentialHarness{}});
  EXPECT_EQ(parse_value<Applicability>(R"({"reason":"r","state":"unsupported","z":0})").value(),
            Applicability{Unsupported{"r"}});
  EXPECT_EQ(parse_value<Route>(R"({"provider":"DeepSeek","kind":"via_claude"})").value(),
            Route{RouteViaClaude{"DeepSeek"}});
  EXPECT_EQ(parse_value<Route>(R"({"kind":"claude","provider":null,"other":1})").value(),
            Route{RouteClaude{}});
}

TEST(LaunchPlanRead, TaggedUnionsRefuseBadForms) {
  // The content key follows its variant: `off` refuses a list, even an empty one, while `filtered`
  // requires one and does not take null for it. Without `policy` the error names that key, whether
  // or not there is content. Both keys are checked for repeats, and the repeated content is caught
  // although no variant has been named.
  const std::vector<std::pair<std::string, std::string>> discovery = {
      {R"({"policy":"off","allowlist":[]})", "invalid type: sequence, expected unit variant"},
      {R"({"policy":"filtered"})", "missing field `allowlist`"},
      {R"({"allowlist":["a"]})", "missing field `policy`"},
      {R"({})", "missing field `policy`"},
      {R"({"policy":"on","policy":"on"})", "duplicate field `policy`"},
      {R"({"allowlist":[],"allowlist":[]})", "duplicate field `allowlist`"},
      {R"({"policy":"filtered","allowlist":null})", "invalid type: null, expected a sequence"},
      {R"({"policy":"some"})", "unknown variant `some`, expected one of `off`, `on`, `filtered`"},
  };
  for (const auto& [doc, text] : discovery) {
    auto v = parse_value<DiscoveryPolicy>(doc);
    ASSERT_FALSE(v) << doc;
    EXPECT_EQ(v.error().text(), text) << doc;
  }
  // The provider list spells it openrouter, without the underscore that the conversation route
  // uses, so a name valid for one type is refused by the other.
  auto vault = parse_value<CredentialSource>(R"({"source":"vault","value":"open_router"})");
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().text(),
            "unknown variant `open_router`, expected one of `claude`, `codex`, `deepseek`, `kimi`, "
            "`openrouter`");
  EXPECT_FALSE(parse_value<CredentialSource>(R"({"source":"vault"})"));
  // A state that carries a reason needs real text, and a state that carries none accepts no text;
  // the pair of checks covers both directions.
  EXPECT_FALSE(parse_value<Applicability>(R"({"state":"not_applicable","reason":null})"));
  EXPECT_FALSE(parse_value<Applicability>(R"({"state":"applies","reason":"r"})"));
  EXPECT_FALSE(parse_value<Coauthor>(R"({"mode":"Hidden"})"));
  auto via = parse_value<Route>(R"({"kind":"via_claude"})");
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().text(), "missing field `provider`");
  // The positional form is refused for unions as it is for records.
  EXPECT_FALSE(parse_value<Route>(R"(["antigravity",null])"));
}

TEST(LaunchPlanRead, EnumerationsMatchExactly) {
  EXPECT_EQ(parse_value<LaunchMode>(R"({"pty": null})").value(), LaunchMode::Pty);
  // The one-key form takes exactly one key with null as its value. A number, a second key, no key
  // at all and an array each fail. The empty object as a value is refused here as well, though the
  // document mode tested further down accepts it.
  for (const char* doc : {R"({"pty": 1})", R"({"pty": null, "x": null})", "{}", R"(["pty"])",
                          "null", R"({"pty": {}})"}) {
    EXPECT_FALSE(parse_value<LaunchMode>(doc)) << doc;
  }
  // This variant is written with a hyphen, and the underscore spelling on the next line is not an
  // alias for it.
  EXPECT_EQ(parse_value<GraphicsProtocol>(R"("iterm2-file")").value(),
            GraphicsProtocol::Iterm2File);
  EXPECT_FALSE(parse_value<GraphicsProtocol>(R"("iterm2_file")"));
  EXPECT_FALSE(parse_value<ProcTier>(R"("Hot")"));
  // The same service is deepseek as a model provider and deep_seek as a conversation route. Each
  // type refuses the spelling of the other, so the names must not be shared between their tables.
  EXPECT_EQ(parse_value<ModelProvider>(R"("deepseek")").value(), ModelProvider::DeepSeek);
  EXPECT_FALSE(parse_value<ModelProvider>(R"("deep_seek")"));
  EXPECT_EQ(parse_value<ConversationRoute>(R"("deep_seek")").value(), ConversationRoute::DeepSeek);
  EXPECT_FALSE(parse_value<ConversationRoute>(R"("openrouter")"));
  EXPECT_EQ(parse_value<CtrlCPressKind>(R"("first_soft")").value(), CtrlCPressKind::FirstSoft);
  EXPECT_EQ(parse_value<ModelSelectionSource>(R"("legacy_model_suffix")").value(),
            ModelSelectionSource::LegacyModelSuffix);
  EXPECT_FALSE(parse_value<ModelSelectionSource>(R"("settings")"));
}

// Inside an already parsed document (a daemon request's members) the one-key form may hold {}.
TEST(LaunchPlanRead, DocumentModeTakesTheEmptyObjectForm) {
  auto doc = strict_json::Reader::document(R"({"pty": {}})");
  // Starts as the other variant, so the check after the read proves that the value was really set.
  LaunchMode mode = LaunchMode::Subprocess;
  ASSERT_TRUE(doc.read(mode));
  EXPECT_EQ(mode, LaunchMode::Pty);
  // Document mode relaxes only the empty object: two keys are still refused, and so is an object
  // with something in it in the next case.
  auto two = strict_json::Reader::document(R"({"pty": null, "subprocess": null})");
  EXPECT_FALSE(two.read(mode));
  auto inner = strict_json::Reader::document(R"({"pty": {"a": null}})");
  EXPECT_FALSE(inner.read(mode));
  // The relaxed form must also hold for an enumeration deep within a record, not just at the top.
  auto plan = strict_json::Reader::document(
      R"({"command":[],"iterations":1,"backend":{"Claude":{}},"launch_mode":"pty"})");
  LaunchPlan p;
  ASSERT_TRUE(plan.read(p));
  EXPECT_EQ(p.backend, HarnessKind::Claude);
  // Combines the relaxed variant name with content that comes first, so both have to work in one
  // read.
  auto tag = strict_json::Reader::document(R"({"allowlist":["a"],"policy":{"filtered":{}}})");
  DiscoveryPolicy discovery;
  ASSERT_TRUE(tag.read(discovery));
  EXPECT_EQ(discovery, (DiscoveryPolicy{DiscoveryFiltered{{"a"}}}));
  // A variant without content still takes only null as its content.
  auto content = strict_json::Reader::document(R"({"policy":"on","allowlist":{}})");
  EXPECT_FALSE(content.read(discovery));
}

// --- worker launch spec
// ---------------------------------------------------------------------------

TEST(LaunchPlanRead, SpecDefaultsAndRefusals) {
  // Gives only the keys a spec requires besides its plan. The defaults are not uniform: attachable
  // is true when left out, while detachable and background_on_launch are false.
  auto spec = worker_launch_spec_from_slice(spec_with(R"("kind":"pty","rows":24,"cols":80)"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_TRUE(spec->attachable);
  EXPECT_FALSE(spec->detachable);
  EXPECT_FALSE(spec->background_on_launch);
  EXPECT_TRUE(spec->client_env.empty());
  EXPECT_FALSE(spec->name);
  EXPECT_FALSE(spec->repeat_run_command);
  // An empty command list is a value and stays distinct from an absent one, whereas a null name is
  // the same as none. The sizes sit at the two ends of the 16-bit range, so zero columns are
  // accepted too.
  auto empty_cmd = worker_launch_spec_from_slice(
      spec_with(R"("kind":"pty","rows":65535,"cols":0,"repeat_run_command":[],"name":null)"));
  ASSERT_TRUE(empty_cmd) << empty_cmd.error().message();
  EXPECT_EQ(empty_cmd->repeat_run_command, std::vector<std::string>{});
  EXPECT_EQ(empty_cmd->rows, 65535);

  // Valid members on their own, so that a case built on them has a single fault and its message
  // cannot come from a missing key.
  const std::string base = R"("kind":"pty","rows":24,"cols":80)";
  // The plan is declared first, so it is named before `kind` when both are missing. One above
  // 65535 and one below 0 are refused as out of range, while 24.0 is refused for its type. The
  // last case has a plan that is an empty object: the error from the nested record comes through
  // unchanged.
  const std::vector<Bad> cases = {
      {spec_with(""), "missing field `kind`"},
      {R"({"rows":1})", "missing field `plan`"},
      {spec_with(R"("kind":"pty")"), "missing field `rows`"},
      {spec_with(base + R"(,"attachable":null)"), "invalid type: null, expected a boolean"},
      {spec_with(R"("kind":"pty","rows":65536,"cols":80)"),
       "invalid value: integer `65536`, expected u16"},
      {spec_with(R"("kind":"pty","rows":-1,"cols":80)"),
       "invalid value: integer `-1`, expected u16"},
      {spec_with(R"("kind":"pty","rows":24.0,"cols":80)"),
       "invalid type: floating point `24.0`, expected u16"},
      {spec_with(base + R"(,"rows":24)"), "duplicate field `rows`"},
      {spec_with(base + R"(,"client_env":null)"), "invalid type: null, expected a sequence"},
      {spec_with(base + R"(,"client_env":[["A"]])"),
       "invalid length 1, expected a tuple of size 2"},
      {spec_with(base + R"(,"repeat_run_command":[1])"),
       "invalid type: integer `1`, expected a string"},
      {spec_with(base) + "x", "trailing characters"},
      {spec_with(base) + "{}", "trailing characters"},
      {"  \n ", "EOF while parsing a value"},
      {R"({"plan":{},"kind":"pty","rows":1,"cols":1})", "missing field `command`"},
  };
  for (const auto& c : cases) {
    auto s = worker_launch_spec_from_slice(c.doc);
    ASSERT_FALSE(s) << c.doc;
    EXPECT_EQ(s.error().text(), c.error) << c.doc;
  }
  // White space after the document is allowed, including line breaks, whereas the cases above
  // refuse a letter or a second object there.
  EXPECT_TRUE(worker_launch_spec_from_slice(spec_with(base) + " \r\n\t"));
  auto unknown = worker_launch_spec_from_slice(spec_with(base + R"(,"later":{"a":[null,{}]})"));
  EXPECT_TRUE(unknown) << unknown.error().message();
}

TEST(LaunchPlanRead, KeyMatchersMapNamesToPositions) {
  // Positions count from zero in declaration order, so a key added in the middle moves the later
  // ones and these numbers have to follow.
  EXPECT_EQ(match_launch_plan_field("command"), 0u);
  EXPECT_EQ(match_launch_plan_field("pinned_from_previous_selection"), 33u);
  EXPECT_EQ(match_launch_plan_field("antigravity_overlay"), 36u);
  // Lookup is by exact case, and empty text matches no key. An unmatched name gives an empty
  // result, not a position past the end.
  EXPECT_FALSE(match_launch_plan_field("Command"));
  EXPECT_FALSE(match_launch_plan_field(""));
  EXPECT_EQ(match_worker_launch_spec_field("login_env"), 13u);
  EXPECT_EQ(match_launch_record_field("soul"), 14u);
  EXPECT_EQ(match_launch_context_field("autocompact_pct_override"), 11u);
  // Ten required members plus redaction, timeout_ms and upstream_routing make thirteen keys, so
  // the last one has position 12.
  EXPECT_EQ(match_resolved_route_field("checks"), 12u);
}

// A record with a single flag could easily be written as a bare true or a list of one, so both are
// checked as refusals. An unknown key next to `enabled` is skipped as in the other records.
TEST(LaunchPlanRead, PerTurnEffortIsAnObjectWithEnabled) {
  EXPECT_TRUE(parse_value<PerTurnEffort>(R"({"enabled":true})").value().enabled);
  EXPECT_EQ(parse_value<PerTurnEffort>("[true]").error().text(),
            "invalid type: sequence, expected struct PerTurnEffort");
  EXPECT_FALSE(parse_value<PerTurnEffort>(R"({"enabled":false,"note":1})").value().enabled);
  EXPECT_EQ(parse_value<PerTurnEffort>("{}").error().text(), "missing field `enabled`");
  for (const char* doc : {R"({"enabled":"yes"})", "[]", "[true,false]", "true", "null"}) {
    EXPECT_FALSE(parse_value<PerTurnEffort>(doc)) << doc;
  }
}

}  // namespace
}  // namespace dorv::launch_plan

namespace dorv::launch_plan {
namespace {

// A worker that cannot read its spec fails before anything starts, with the reader's text.
TEST(LaunchPlanSpecFile, BadOrMissingFileGivesTheReadersText) {
  char tmpl[] = "/tmp/dorv-spec-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  auto missing = read_worker_launch_spec_file(dir / "none.json");
  ASSERT_FALSE(missing);
  // A file that cannot be opened gives its path and the system's reason, without a line and
  // column, as no text was parsed.
  EXPECT_EQ(missing.error().message(),
            (dir / "none.json").string() + ": No such file or directory");

  std::ofstream(dir / "bad.json") << "{\n  \"kind\": \"pty\"\n}";
  auto bad = read_worker_launch_spec_file(dir / "bad.json");
  ASSERT_FALSE(bad);
  // The closing brace stands alone on the third line, so the position shows that line breaks are
  // counted and the column starts again at 1.
  EXPECT_EQ(bad.error().message(), "missing field `plan` at line 3 column 1");

  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the next line reads it.
  std::ofstream(dir / "good.json")
      << worker_launch_spec_to_json(testing::full_spec(), Layout::Indented).value();
  auto good = read_worker_launch_spec_file(dir / "good.json");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, testing::full_spec());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dorv::launch_plan

namespace dorv::launch_plan {
namespace {

// A spec cut short anywhere (a file caught mid-write by a reader that does not use the atomic
// rename) is refused, never half read; bytes changed at random give an error or a valid spec,
// never a crash.
TEST(LaunchPlanSpecFile, TruncatedAndMangledSpecsAreRefusedCleanly) {
  // The compact layout is used so that the final brace is the last byte and every shorter prefix
  // is an incomplete document.
  const std::string text =
      worker_launch_spec_to_json(testing::full_spec(), Layout::Compact).value();
  // Starts at zero, the empty text, and stops one byte short of the full spec, which would decode.
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto spec = worker_launch_spec_from_slice(std::string_view(text).substr(0, n));
    ASSERT_FALSE(spec) << "prefix of " << n << " bytes decoded";
    EXPECT_FALSE(spec.error().text().empty());
  }
  // A fixed seed gives the same 2000 documents on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // The product and sum wrap at 32 bits, which is well defined for unsigned numbers. Each call
  // stores the new seed and returns it.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 2000; ++i) {
    std::string mangled = text;
    // Up to three bytes change, as a position may be drawn twice or a byte replaced by itself. The
    // byte value is drawn before the position, because the right side of an assignment is
    // evaluated first since C++17.
    for (int k = 0; k < 3; ++k) mangled[next() % mangled.size()] = static_cast<char>(next() & 0xff);
    auto spec = worker_launch_spec_from_slice(mangled);
    // Nothing is asked of a spec that still decodes, since a changed byte inside a string can
    // leave the document valid. A refusal must come with a message.
    if (!spec) {
      EXPECT_FALSE(spec.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace dorv::launch_plan
