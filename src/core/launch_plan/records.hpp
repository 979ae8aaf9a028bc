/*
 * Defines the value types that describe an agent launch, from its plan to the records kept of it.
 * A LaunchPlan holds the command and the choices made and may contain a ResolvedRoute, which
 * gathers upstreams, model slots, limits, redaction and checks; a WorkerLaunchSpec wraps a plan
 * with terminal and environment data. LaunchRecord and LaunchContextRecord stand apart and contain
 * no plan. The defaulted comparisons go member by member, so lists must also match in order. The
 * records have to stay default-constructible, because the reader fills a default-built value.
 */
#pragma once
// The launch records: the plan of one launch, the route and policies inside it, the worker launch
// spec that carries it to a daemon worker, and the launch and launch-context records kept in the
// state directory. Plain values; their JSON forms live in read.hpp and write.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/launch_plan/enums.hpp"

namespace dorv::launch_plan {

using EnvPair = std::pair<std::string, std::string>;

// --- tagged unions -------------------------------------------------------------------------

// Model discovery through the gateway: tag "policy", content "allowlist".
struct DiscoveryOff {
  // With no members, two of these are equal by definition; the variant's index is what tells them
  // from the other alternatives. This one stands first in DiscoveryPolicy, so a default-built
  // policy is off.
  friend bool operator==(const DiscoveryOff&, const DiscoveryOff&) = default;
};
struct DiscoveryOn {
  friend bool operator==(const DiscoveryOn&, const DiscoveryOn&) = default;
};
// An empty allowlist still makes a filtered policy, unequal to both DiscoveryOff and DiscoveryOn.
// Order counts as well: {a, b} and {b, a} differ.
struct DiscoveryFiltered {
  std::vector<std::string> allowlist;
  friend bool operator==(const DiscoveryFiltered&, const DiscoveryFiltered&) = default;
};
using DiscoveryPolicy = std::variant<DiscoveryOff, DiscoveryOn, DiscoveryFiltered>;

// Where an upstream's credential comes from: tag "source", content "value".
struct CredentialHarness {
  // First alternative of CredentialSource, hence the credential of a default-built UpstreamRoute.
  // Reordering the variant would change that default without an error.
  friend bool operator==(const CredentialHarness&, const CredentialHarness&) = default;
};
struct CredentialCodexAuth {
  friend bool operator==(const CredentialCodexAuth&, const CredentialCodexAuth&) = default;
};
struct CredentialVault {
  // Separate from UpstreamRoute::provider. Nothing in these types keeps the two equal, so code
  // that builds an upstream has to set both.
  ModelProvider provider = ModelProvider::Claude;
  friend bool operator==(const CredentialVault&, const CredentialVault&) = default;
};
// Carries a name and no value, so the credential itself does not travel in the record.
struct CredentialEnv {
  std::string name;
  friend bool operator==(const CredentialEnv&, const CredentialEnv&) = default;
};
using CredentialSource =
    std::variant<CredentialHarness, CredentialCodexAuth, CredentialVault, CredentialEnv>;

// Commit and pull-request attribution: tag "mode", content "tag".
struct CoauthorHidden {
  // First alternative, so a LaunchPlan built without a choice holds CoauthorHidden, not
  // CoauthorHarness.
  friend bool operator==(const CoauthorHidden&, const CoauthorHidden&) = default;
};
struct CoauthorHarness {
  friend bool operator==(const CoauthorHarness&, const CoauthorHarness&) = default;
};
struct CoauthorTag {
  std::string tag;
  friend bool operator==(const CoauthorTag&, const CoauthorTag&) = default;
};
using Coauthor = std::variant<CoauthorHidden, CoauthorHarness, CoauthorTag>;

// Whether a launch check applies: tag "state", content "reason".
struct Applies {
  friend bool operator==(const Applies&, const Applies&) = default;
};
// Has the same member as Unsupported, yet the two stay distinct: the variant compares its index
// first, so equal reasons in different alternatives are unequal.
struct NotApplicable {
  std::string reason;
  friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
};
struct Unsupported {
  std::string reason;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
using Applicability = std::variant<Applies, NotApplicable, Unsupported>;

// The route of a session-history entry: tag "kind", content "provider".
struct RouteClaude {
  friend bool operator==(const RouteClaude&, const RouteClaude&) = default;
};
// The provider is display text that goes into the label, not a ModelProvider: "Foo" gives "Foo via
// Claude".
struct RouteViaClaude {
  std::string provider;  // the serving provider's display name
  friend bool operator==(const RouteViaClaude&, const RouteViaClaude&) = default;
};
struct RouteAntigravity {
  friend bool operator==(const RouteAntigravity&, const RouteAntigravity&) = default;
};
using Route = std::variant<RouteClaude, RouteViaClaude, RouteAntigravity>;

// "Claude", "<provider> via Claude" or "Antigravity".
std::string route_label(const Route& route);

// --- plan members ----------------------------------------------------------------------------

struct GraphicsConfig {
  GraphicsMode mode = GraphicsMode::Auto;
  std::optional<std::string> image_path;
  friend bool operator==(const GraphicsConfig&, const GraphicsConfig&) = default;
};

// Independent switches, not one mode. In the pairs `safe`/`unsafe_mode` and
// `computer_use`/`no_computer_use`, both false asks for neither side. The type can also hold both
// true, so code that reads a pair has to settle which one wins.
struct AntigravityOverlaySpec {
  bool is_interactive = false;
  bool safe = false;
  bool unsafe_mode = false;
  bool computer_use = false;
  bool no_computer_use = false;
  bool allow_secrets = false;
  bool no_soul = false;
  bool video_session = false;
  friend bool operator==(const AntigravityOverlaySpec&, const AntigravityOverlaySpec&) = default;
};

// An interval of 0 is still a schedule; a plan without one leaves LaunchPlan::repeat_schedule
// empty.
struct RepeatSchedule {
  std::uint64_t interval_secs = 0;
  friend bool operator==(const RepeatSchedule&, const RepeatSchedule&) = default;
};

struct LoopMarkers {
  std::string done_path;
  std::string blocked_path;
  std::optional<std::uint32_t> min_iterations;
  friend bool operator==(const LoopMarkers&, const LoopMarkers&) = default;
};

struct SoulLayerSummary {
  std::string scope;
  std::optional<std::string> org;
  std::string name;
  std::string source;
  std::string soul_path;
  bool auto_discovered = false;
  // A count only. The skill names are in SoulSessionSummary::skills, which does not say which
  // layer a skill belongs to.
  std::uint64_t skill_count = 0;
  friend bool operator==(const SoulLayerSummary&, const SoulLayerSummary&) = default;
};

struct SoulSessionSummary {
  std::vector<SoulLayerSummary> layers;
  std::vector<std::string> skills;
  friend bool operator==(const SoulSessionSummary&, const SoulSessionSummary&) = default;
};

// Model, effort and context window each have a source beside them, but every one of these fields
// is optional by itself. Code that changes a value has to update its source too, or the record
// will credit the new value to the old origin.
struct ResolvedModelSelection {
  ModelProvider provider = ModelProvider::Claude;
  std::optional<std::string> model;
  std::optional<std::string> wire_model;
  std::optional<EffortLevel> effort;
  std::optional<std::string> context_window;
  std::optional<ModelSelectionSource> model_source;
  std::optional<ModelSelectionSource> effort_source;
  std::optional<ModelSelectionSource> context_window_source;
  friend bool operator==(const ResolvedModelSelection&, const ResolvedModelSelection&) = default;
};

// --- route -----------------------------------------------------------------------------------

struct UpstreamRoute {
  ModelProvider provider = ModelProvider::Claude;
  std::string base_url;
  CredentialSource credential;
  ConversationRoute conversation_route = ConversationRoute::Claude;
  friend bool operator==(const UpstreamRoute&, const UpstreamRoute&) = default;
};

struct SlotModel {
  std::string wire_id;
  std::optional<std::string> discovery_id;
  std::optional<std::string> display_name;
  bool verbatim = false;
  friend bool operator==(const SlotModel&, const SlotModel&) = default;
};

// An unused slot is nullopt, not a SlotModel with an empty wire_id; the two compare unequal. A new
// slot also has to be handled where the record is read and written as JSON, or it is lost on the
// way through a file.
struct SlotModels {
  std::optional<SlotModel> main;
  std::optional<SlotModel> opus;
  std::optional<SlotModel> sonnet;
  std::optional<SlotModel> haiku;
  std::optional<SlotModel> fable;
  std::optional<SlotModel> subagent;
  friend bool operator==(const SlotModels&, const SlotModels&) = default;
};

struct ProviderRouting {
  std::vector<std::string> only;
  bool allow_fallbacks = false;
  bool zdr = false;
  std::optional<std::string> data_collection;
  friend bool operator==(const ProviderRouting&, const ProviderRouting&) = default;
};

// These limits are 32-bit, while Setting::value in the launch-context record is 64-bit. Going from
// here to there loses nothing; the other way needs a range check, since 4'294'967'296 would become
// 0.
struct ContextPolicy {
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> auto_compact_window;
  friend bool operator==(const ContextPolicy&, const ContextPolicy&) = default;
};

struct EffortPolicy {
  std::optional<std::string> per_turn_capability;
  friend bool operator==(const EffortPolicy&, const EffortPolicy&) = default;
};

// The server settings switch for per-turn effort.
struct PerTurnEffort {
  bool enabled = false;
  friend bool operator==(const PerTurnEffort&, const PerTurnEffort&) = default;
};

// The verdict is free text kept beside the applicability, and neither is derived from the other
// here.
struct LaunchCheck {
  std::string name;
  Applicability applicability;
  std::string verdict;
  friend bool operator==(const LaunchCheck&, const LaunchCheck&) = default;
};

struct ScrubKey {
  std::string key;
  ScrubMode mode = ScrubMode::AnyCase;
  // Passes the stored mode along with the key, so a ScrubKey whose mode was not set is compared as
  // AnyCase.
  bool matches(std::string_view name) const { return scrub_key_matches(key, mode, name); }
  friend bool operator==(const ScrubKey&, const ScrubKey&) = default;
};

// Secret redaction of a launch's upstream traffic.
struct Policy {
  bool enabled = false;
  std::string reason;
  std::vector<std::string> patterns;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// The secret families every policy names, in order.
std::vector<std::string> redaction_pattern_names();
inline constexpr std::string_view kDefaultRedactionReason =
    "no free or explicitly training-allowed route";
// The policy a route without a `redaction` key carries.
Policy default_redaction_policy();

struct ResolvedRoute {
  RouteBackend backend = RouteBackend::Native;
  ModelProvider provider = ModelProvider::Claude;
  // A list whose order is part of the value: the same upstreams in another order make an unequal
  // route.
  std::vector<UpstreamRoute> upstreams;
  SlotModels slots;
  std::vector<std::string> allowlist;
  DiscoveryPolicy discovery;
  ContextPolicy context;
  EffortPolicy effort;
  // None differs from a default ProviderRouting, which is present and has allow_fallbacks false.
  std::optional<ProviderRouting> upstream_routing;
  // A bare Policy{} is disabled, with no reason and no patterns. This initializer replaces it, so
  // a route built in code starts with the same policy as one read without a `redaction` key.
  Policy redaction = default_redaction_policy();
  std::optional<std::uint64_t> timeout_ms;
  std::vector<ScrubKey> scrub;
  std::vector<LaunchCheck> checks;
  friend bool operator==(const ResolvedRoute&, const ResolvedRoute&) = default;
};

// --- the plan ----------------------------------------------------------------------------------

struct LaunchPlan {
  std::vector<std::string> command;
  bool unsafe_mode = false;
  bool allow_plan_mode = false;
  std::uint32_t iterations = 1;
  HarnessKind backend = HarnessKind::Claude;
  RoutingMode routing_mode = RoutingMode::Direct;
  std::optional<ModelProvider> model_provider;
  std::optional<HarnessChoice> requested_harness;
  // None means that nothing overrides `backend`, not that no harness runs, so read it through
  // harness_in_effect(). With `backend` at Claude and this empty, the result is Claude.
  std::optional<HarnessKind> effective_harness;
  std::optional<SettingSource> provider_source;
  std::optional<SettingSource> harness_source;
  LaunchMode launch_mode = LaunchMode::Pty;
  std::optional<std::string> cwd;
  GraphicsConfig graphics;
  std::optional<RepeatSchedule> repeat_schedule;
  std::optional<std::uint64_t> loop_interval_secs;
  std::optional<std::string> task_summary;
  std::optional<LoopMarkers> loop_markers;
  bool stream_json_progress = false;
  bool prompt_summary = false;
  // A list of pairs rather than a map, so it keeps order and can hold a name twice; code that
  // looks a name up has to decide which entry counts.
  std::vector<EnvPair> soul_env;
  std::optional<std::string> soul_notice;
  std::optional<std::string> soul_notice_colored;
  std::optional<SoulSessionSummary> soul;
  std::optional<std::string> codex_model;
  std::optional<ResolvedModelSelection> model_selection;
  std::optional<std::string> failover;
  bool failover_allow_metered = false;
  std::vector<std::string> allowed_models;
  std::vector<std::string> provider_only;
  bool zdr = false;
  bool no_data_collection = false;
  // Three states: none records no choice, which is not the same as an explicit false. Testing the
  // optional itself in a condition asks only whether a choice exists, so `false` would pass as
  // set.
  std::optional<bool> redact_secrets;
  bool pinned_from_previous_selection = false;
  Coauthor coauthor;
  // None is not the same as a default ResolvedRoute, which is a present route with the Native
  // backend and the default redaction policy.
  std::optional<ResolvedRoute> route;
  std::optional<AntigravityOverlaySpec> antigravity_overlay;

  // The harness that runs: `effective_harness`, else `backend`.
  HarnessKind harness_in_effect() const { return effective_harness.value_or(backend); }
  friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

// What a session worker starts.
struct WorkerLaunchSpec {
  LaunchPlan plan;
  // A field of its own beside plan.launch_mode. Both start as Pty and nothing here links them, so
  // changing one leaves the other as it was.
  LaunchMode kind = LaunchMode::Pty;
  std::optional<std::string> name;
  bool detachable = false;
  bool background_on_launch = false;
  bool attachable = true;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  // Not linked by these types to plan.repeat_schedule or plan.loop_interval_secs, which hold
  // intervals of their own.
  std::optional<std::uint64_t> repeat_interval_secs;
  // None and an empty argument list are different values, so check for presence before using the
  // first element, and then for emptiness.
  std::optional<std::vector<std::string>> repeat_run_command;
  std::optional<std::uint64_t> backlog_bytes;
  std::optional<std::string> transcript_path;
  // Environment values can hold tokens. A further list of this kind has to be added to
  // without_environment_values as well, or its values would stay in the copy left on disk.
  std::vector<EnvPair> client_env;
  std::vector<EnvPair> login_env;
  friend bool operator==(const WorkerLaunchSpec&, const WorkerLaunchSpec&) = default;
};

// The copy of a spec that may stay on disk after the worker has read it: every environment value
// (client, login and soul environment) is emptied, names kept, so no token outlives the start.
WorkerLaunchSpec without_environment_values(const WorkerLaunchSpec& spec);

// --- kept records ------------------------------------------------------------------------------

// One agent launch, kept as `launches/<id>.json`.
struct LaunchRecord {
  std::string id;
  std::string source;
  std::uint32_t dorv_pid = 0;
  // Text here, unlike the HarnessKind of LaunchPlan::backend, so comparing the two needs a
  // conversion.
  std::string backend;
  std::string launch_mode;
  std::optional<std::string> cwd;
  std::optional<std::string> repo_root;
  std::vector<std::string> command;
  std::vector<std::string> dorv_argv;
  std::uint64_t launched_at_ms = 0;
  std::optional<std::uint64_t> exited_at_ms;
  // Optional because 0 is a real exit code: none says that no code was recorded, and 0 must not
  // stand in for that. Signed, so negative codes fit.
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> failure_reason;
  std::optional<std::string> metered_warning;
  std::optional<SoulSessionSummary> soul;
  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

// A context limit with the place its value came from.
struct Setting {
  std::optional<std::uint64_t> value;
  Source source = Source::Unset;
  friend bool operator==(const Setting&, const Setting&) = default;
};

// What one agent launch used, kept under `launch-context/`.
struct LaunchContextRecord {
  std::uint32_t v = 1;
  std::optional<std::string> session;
  std::uint64_t launched_at = 0;
  std::string dorv_version;
  std::string harness;
  std::optional<std::string> harness_version;
  LaunchContextRoute route = LaunchContextRoute::Native;
  std::string provider;
  std::optional<std::string> wire_model;
  // A default Setting has no value and Source::Unset, so an unknown limit is kept as unknown
  // rather than as 0.
  Setting max_context_tokens;
  Setting auto_compact_window;
  std::optional<std::uint64_t> autocompact_pct_override;
  friend bool operator==(const LaunchContextRecord&, const LaunchContextRecord&) = default;
};

}  // namespace dorv::launch_plan
