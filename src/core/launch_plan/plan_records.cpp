// The launch plan, its route and the worker launch spec: each record names its keys once, in one
// field list that both the reader and the writer walk; each union names its tag, its content key
// and its variants once, for both directions too.
#include <span>
#include <string_view>

#include "core/launch_plan/field_lists.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"

namespace dorv::launch_plan {
namespace {

using strict_json::Writer;
namespace sj = strict_json;

// --- unions: adjacently tagged, the tag first and the content only for a variant that has one ---

struct Tagged {
  // The key whose string value picks the variant, such as "policy" in {"policy":"off"}.
  std::string_view tag;
  // The key that holds the variant's data; it is left out when a variant without data is written.
  std::string_view content;
  // Variant names in the order of the C++ variant's alternatives. Writing indexes this list with
  // variant.index() and reading gets a position in it back, so a change of order on one side alone
  // would swap meanings.
  std::span<const std::string_view> names;
  // The description handed to the strict_json reader along with the names.
  std::string_view expected;
};

constexpr std::string_view kDiscoveryNames[] = {"off", "on", "filtered"};
constexpr Tagged kDiscovery{"policy", "allowlist", kDiscoveryNames,
                            "adjacently tagged enum DiscoveryPolicy"};
// The one content key "value" carries different data by source: a provider for "vault" and a name
// for "env". The first two sources carry none.
constexpr std::string_view kCredentialNames[] = {"harness", "codex_auth", "vault", "env"};
constexpr Tagged kCredential{"source", "value", kCredentialNames,
                             "adjacently tagged enum CredentialSource"};
constexpr std::string_view kCoauthorNames[] = {"hidden", "harness", "tag"};
// The word "tag" has two roles here. The variant is picked by "mode", while "tag" is both the
// third variant's name and the content key, so a custom tag is written as
// {"mode":"tag","tag":...}.
constexpr Tagged kCoauthor{"mode", "tag", kCoauthorNames, "adjacently tagged enum Coauthor"};
// Both "not_applicable" and "unsupported" carry their text under "reason"; only the state tells
// them apart.
constexpr std::string_view kApplicabilityNames[] = {"applies", "not_applicable", "unsupported"};
constexpr Tagged kApplicability{"state", "reason", kApplicabilityNames,
                                "adjacently tagged enum Applicability"};
// The variant with content sits in the middle, at index 1, so the reader below tests 0 and 2
// before it falls through to the provider.
constexpr std::string_view kRouteNames[] = {"claude", "via_claude", "antigravity"};
constexpr Tagged kRoute{"kind", "provider", kRouteNames, "adjacently tagged enum Route"};

// `variant(content, index)` gets the content reader, or null when the object had none.
Status read_tagged(Reader& r, const Tagged& t,
                   sj::FunctionRef<Status(Reader* content, std::size_t index)> variant) {
  return r.read_adjacent(t.tag, t.content, t.names, t.expected, variant);
}

// A variant without content takes no content value but `null`.
Status no_content(Reader* content) {
  // Both {"policy":"off"} and {"policy":"off","allowlist":null} read as the same value, while an
  // allowlist with data in it is an error. Writing gives the first form, so a null content key
  // does not survive a read and a write.
  if (content == nullptr) return {};
  return content->read_null("unit variant");
}

// A variant with content must have it.
template <class T>
Status content_into(Reader& r, Reader* content, const Tagged& t, T& out) {
  // The error names the union's own content key, so {"policy":"filtered"} alone is reported as
  // lacking "allowlist".
  if (content == nullptr) return std::unexpected(r.missing_field(t.content));
  return content->read(out);
}

// For variants without data: index 0 of kDiscovery gives {"policy":"off"}. The index must lie
// within t.names, which holds as long as it comes from the matching variant's index().
void write_tag(Writer& w, const Tagged& t, std::size_t index) {
  w.begin_object();
  w.field(t.tag, t.names[index]);
  w.end_object();
}

// For variants with data: the content follows the tag in the same object, as in
// {"kind":"via_claude","provider":...}. Callers must choose this overload for exactly the variants
// whose reader uses content_into, or the text could not be read back.
template <class T>
void write_tag(Writer& w, const Tagged& t, std::size_t index, const T& content) {
  w.begin_object();
  w.field(t.tag, t.names[index]);
  w.field(t.content, content);
  w.end_object();
}

// --- records, in declaration order ---------------------------------------------------------------

constexpr auto graphics_fields = [](auto& v, auto& o) {
  v("mode", o.mode, sj::defaulted);
  v("image_path", o.image_path, sj::optional);
};
constexpr sj::Fields kGraphics{"struct GraphicsConfig", graphics_fields, kObjectOnly};

// Every flag is defaulted, so an empty object reads as an overlay with the record's own defaults.
constexpr auto overlay_fields = [](auto& v, auto& o) {
  v("is_interactive", o.is_interactive, sj::defaulted);
  v("safe", o.safe, sj::defaulted);
  v("unsafe_mode", o.unsafe_mode, sj::defaulted);
  v("computer_use", o.computer_use, sj::defaulted);
  v("no_computer_use", o.no_computer_use, sj::defaulted);
  v("allow_secrets", o.allow_secrets, sj::defaulted);
  v("no_soul", o.no_soul, sj::defaulted);
  v("video_session", o.video_session, sj::defaulted);
};
constexpr sj::Fields kOverlay{"struct AntigravityOverlaySpec", overlay_fields, kObjectOnly};

// The interval has no default: a schedule that is present must state it. A plan with no schedule
// has null under "repeat_schedule" instead of an empty object.
constexpr auto repeat_fields = [](auto& v, auto& o) { v("interval_secs", o.interval_secs); };
constexpr sj::Fields kRepeat{"struct RepeatSchedule", repeat_fields, kObjectOnly};

constexpr auto marker_fields = [](auto& v, auto& o) {
  v("done_path", o.done_path);
  v("blocked_path", o.blocked_path);
  // Left out when unset, so markers without a minimum are written as just the two paths.
  v("min_iterations", o.min_iterations, sj::optional_omitted);
};
constexpr sj::Fields kMarkers{"struct LoopMarkers", marker_fields, kObjectOnly};

constexpr auto layer_fields = [](auto& v, auto& o) {
  v("scope", o.scope);
  // Left out rather than written as null when the layer has no org.
  v("org", o.org, sj::optional_omitted);
  v("name", o.name);
  v("source", o.source);
  v("soul_path", o.soul_path);
  v("auto_discovered", o.auto_discovered);
  v("skill_count", o.skill_count);
};
constexpr sj::Fields kLayer{"struct SoulLayerSummary", layer_fields, kObjectOnly};

constexpr auto soul_fields = [](auto& v, auto& o) {
  // The layers key must be present, even for an empty list, while an empty skills list is not
  // written and its absence reads back as the default.
  v("layers", o.layers);
  v("skills", o.skills, sj::defaulted_omit_empty);
};
constexpr sj::Fields kSoul{"struct SoulSessionSummary", soul_fields, kObjectOnly};

// Only the provider is required. The model, effort and context window each have a source key of
// their own, and the list does not check that a value and its source are set together.
constexpr auto selection_fields = [](auto& v, auto& o) {
  v("provider", o.provider);
  v("model", o.model, sj::optional);
  v("wire_model", o.wire_model, sj::optional);
  v("effort", o.effort, sj::optional);
  v("context_window", o.context_window, sj::optional);
  v("model_source", o.model_source, sj::optional);
  v("effort_source", o.effort_source, sj::optional);
  v("context_window_source", o.context_window_source, sj::optional);
};
constexpr sj::Fields kSelection{"struct ResolvedModelSelection", selection_fields, kObjectOnly};

constexpr auto upstream_fields = [](auto& v, auto& o) {
  v("provider", o.provider);
  v("base_url", o.base_url);
  // Read and written through the CredentialSource union, so this key holds a nested object such as
  // {"source":"codex_auth"}, not a plain string.
  v("credential", o.credential);
  v("conversation_route", o.conversation_route);
};
constexpr sj::Fields kUpstream{"struct UpstreamRoute", upstream_fields, kObjectOnly};

constexpr auto slots_fields = [](auto& v, auto& o) {
  // Each slot stands alone and may be unset; an unset one is still written, as null.
  v("main", o.main, sj::optional);
  v("opus", o.opus, sj::optional);
  v("sonnet", o.sonnet, sj::optional);
  v("haiku", o.haiku, sj::optional);
  v("fable", o.fable, sj::optional);
  v("subagent", o.subagent, sj::optional);
};
constexpr sj::Fields kSlots{"struct SlotModels", slots_fields, kObjectOnly};

constexpr auto slot_fields = [](auto& v, auto& o) {
  v("wire_id", o.wire_id);
  v("discovery_id", o.discovery_id, sj::optional);
  v("display_name", o.display_name, sj::optional);
  // Has no default, so a slot model needs this key as well as "wire_id", whatever its value.
  v("verbatim", o.verbatim);
};
constexpr sj::Fields kSlot{"struct SlotModel", slot_fields, kObjectOnly};

// The same object as the gateway puts under `provider` of OpenRouter request bodies: `zdr` only
// when set, `data_collection` only when given.
constexpr auto routing_fields = [](auto& v, auto& o) {
  v("only", o.only);
  v("allow_fallbacks", o.allow_fallbacks);
  v("zdr", o.zdr, sj::defaulted_omit_empty);
  v("data_collection", o.data_collection, sj::optional_omitted);
};
constexpr sj::Fields kRouting{"struct ProviderRouting", routing_fields, kObjectOnly};

constexpr auto context_fields = [](auto& v, auto& o) {
  v("max_tokens", o.max_tokens, sj::optional);
  v("auto_compact_window", o.auto_compact_window, sj::optional);
};
constexpr sj::Fields kContext{"struct ContextPolicy", context_fields, kObjectOnly};

constexpr auto effort_fields = [](auto& v, auto& o) {
  v("per_turn_capability", o.per_turn_capability, sj::optional);
};
constexpr sj::Fields kEffort{"struct EffortPolicy", effort_fields, kObjectOnly};

constexpr auto per_turn_fields = [](auto& v, auto& o) { v("enabled", o.enabled); };
constexpr sj::Fields kPerTurn{"struct PerTurnEffort", per_turn_fields, kObjectOnly};

constexpr auto check_fields = [](auto& v, auto& o) {
  v("name", o.name);
  // An Applicability union: {"state":"applies"}, or one of the two other states with a reason.
  v("applicability", o.applicability);
  v("verdict", o.verdict);
};
constexpr sj::Fields kCheck{"struct LaunchCheck", check_fields, kObjectOnly};

constexpr auto scrub_fields = [](auto& v, auto& o) {
  v("key", o.key);
  // Says how scrub_key_matches compares the key, so a key means little without it: "prefix" covers
  // all names that begin with the key, "os_semantics" only the exact name.
  v("mode", o.mode);
};
constexpr sj::Fields kScrub{"struct ScrubKey", scrub_fields, kObjectOnly};

constexpr auto policy_fields = [](auto& v, auto& o) {
  // All three keys are required once a policy is given. The default in the route's list replaces a
  // whole missing policy, not parts of one, so {"enabled":true} alone does not read.
  v("enabled", o.enabled);
  v("reason", o.reason);
  v("patterns", o.patterns);
};
constexpr sj::Fields kPolicy{"struct Policy", policy_fields, kObjectOnly};

// The lists for upstreams, allowlist, scrub and checks have no default, so a route without entries
// must still carry those keys. Nested records and unions go through their own read_json and
// write_json.
constexpr auto route_fields = [](auto& v, auto& o) {
  v("backend", o.backend);
  v("provider", o.provider);
  v("upstreams", o.upstreams);
  v("slots", o.slots);
  v("allowlist", o.allowlist);
  v("discovery", o.discovery);
  v("context", o.context);
  v("effort", o.effort);
  v("upstream_routing", o.upstream_routing, sj::optional);
  v("redaction", o.redaction, sj::defaulted);  // absent: the default policy
  v("timeout_ms", o.timeout_ms, sj::optional);
  v("scrub", o.scrub);
  v("checks", o.checks);
};
constexpr sj::Fields kRouteRecord{"struct ResolvedRoute", route_fields, kObjectOnly};

// Every key is written, an absent value as null, except the few a plan without them leaves out.
constexpr auto plan_fields = [](auto& v, auto& o) {
  // Only "command", "iterations", "backend" and "launch_mode" have no marker in this list and so
  // must be in the text. A key added later needs a marker if plans written before it are still to
  // be read.
  v("command", o.command);
  v("unsafe_mode", o.unsafe_mode, sj::defaulted);
  v("allow_plan_mode", o.allow_plan_mode, sj::defaulted);
  v("iterations", o.iterations);
  v("backend", o.backend);
  v("routing_mode", o.routing_mode, sj::defaulted);
  v("model_provider", o.model_provider, sj::optional);
  v("requested_harness", o.requested_harness, sj::optional);
  v("effective_harness", o.effective_harness, sj::optional);
  v("provider_source", o.provider_source, sj::optional);
  v("harness_source", o.harness_source, sj::optional);
  v("launch_mode", o.launch_mode);
  v("cwd", o.cwd, sj::optional);
  v("graphics", o.graphics, sj::defaulted);
  v("repeat_schedule", o.repeat_schedule, sj::optional);
  v("loop_interval_secs", o.loop_interval_secs, sj::optional);
  v("task_summary", o.task_summary, sj::optional);
  v("loop_markers", o.loop_markers, sj::optional);
  v("stream_json_progress", o.stream_json_progress, sj::defaulted);
  // Seven keys can be left out on writing: this one and "soul_env" when empty, and the two
  // notices, "soul", "route" and "antigravity_overlay" when unset. An empty "allowed_models", in
  // contrast, is still written.
  v("prompt_summary", o.prompt_summary, sj::defaulted_omit_empty);
  // Written with its values. without_environment_values clears them in a copy, so call that first
  // where the text must hold names only.
  v("soul_env", o.soul_env, sj::defaulted_omit_empty);
  v("soul_notice", o.soul_notice, sj::optional_omitted);
  v("soul_notice_colored", o.soul_notice_colored, sj::optional_omitted);
  v("soul", o.soul, sj::optional_omitted);
  v("codex_model", o.codex_model, sj::optional);
  v("model_selection", o.model_selection, sj::optional);
  v("failover", o.failover, sj::optional);
  v("failover_allow_metered", o.failover_allow_metered, sj::defaulted);
  v("allowed_models", o.allowed_models, sj::defaulted);
  v("provider_only", o.provider_only, sj::defaulted);
  v("zdr", o.zdr, sj::defaulted);
  v("no_data_collection", o.no_data_collection, sj::defaulted);
  v("redact_secrets", o.redact_secrets, sj::optional);
  v("pinned_from_previous_selection", o.pinned_from_previous_selection, sj::defaulted);
  v("coauthor", o.coauthor, sj::defaulted);
  v("route", o.route, sj::optional_omitted);
  v("antigravity_overlay", o.antigravity_overlay, sj::optional_omitted);
};
constexpr sj::Fields kPlan{"struct LaunchPlan", plan_fields, kObjectOnly};

constexpr auto spec_fields = [](auto& v, auto& o) {
  // The whole plan is nested under this key, with the plan's own rules for defaults and omitted
  // keys.
  v("plan", o.plan);
  v("kind", o.kind);
  v("name", o.name, sj::optional);
  v("detachable", o.detachable, sj::defaulted);
  v("background_on_launch", o.background_on_launch, sj::defaulted);
  v("attachable", o.attachable, sj::defaulted);
  // The size has no default, so rows and cols are required together with "plan" and "kind"; the
  // other keys of a spec may be absent.
  v("rows", o.rows);
  v("cols", o.cols);
  v("repeat_interval_secs", o.repeat_interval_secs, sj::optional);
  v("repeat_run_command", o.repeat_run_command, sj::optional);
  v("backlog_bytes", o.backlog_bytes, sj::optional);
  v("transcript_path", o.transcript_path, sj::optional);
  // Both environment lists are written with their values, even when empty; only an absent key
  // falls back to the default on reading.
  v("client_env", o.client_env, sj::defaulted);
  v("login_env", o.login_env, sj::defaulted);
};
constexpr sj::Fields kSpec{"struct WorkerLaunchSpec", spec_fields, kObjectOnly};

// Starts from the record's defaults, so a defaulted key that is absent keeps them.
template <class T, class F>
Status read_fresh(Reader& r, const F& fields, T& out) {
  // Without the reset, a reused record would keep the caller's earlier value for a defaulted key
  // missing from the text. It also means that the old contents are lost when the read fails.
  out = T{};
  return fields.read(r, out);
}

}  // namespace

// --- unions -------------------------------------------------------------------------------------

Status read_json(Reader& r, DiscoveryPolicy& out) {
  // The callback gets the position of the name in kDiscovery and builds the alternative at the
  // same position. For the variants without data, out is set before the content is checked, so
  // after a failure its value must not be used.
  return read_tagged(r, kDiscovery, [&](Reader* content, std::size_t index) -> Status {
    if (index == 0) {
      out = DiscoveryOff{};
      return no_content(content);
    }
    if (index == 1) {
      out = DiscoveryOn{};
      return no_content(content);
    }
    // Index 2, "filtered", is what remains. The allowlist is read into a local first, so out
    // changes only once the content has been read.
    DiscoveryFiltered filtered;
    if (auto s = content_into(r, content, kDiscovery, filtered.allowlist); !s) return s;
    out = std::move(filtered);
    return {};
  });
}

Status read_json(Reader& r, CredentialSource& out) {
  return read_tagged(r, kCredential, [&](Reader* content, std::size_t index) -> Status {
    switch (index) {
      case 0:
        out = CredentialHarness{};
        return no_content(content);
      case 1:
        out = CredentialCodexAuth{};
        return no_content(content);
      case 2: {
        CredentialVault vault;
        // "vault" needs a value, and it is read as the provider's type, so text that is no
        // provider fails here rather than at a later lookup.
        if (auto s = content_into(r, content, kCredential, vault.provider); !s) return s;
        out = vault;
        return {};
      }
      // Stands for index 3, "env", the last of the four names. A fifth source needs a case of its
      // own, or it would be read as this one.
      default: {
        CredentialEnv env;
        if (auto s = content_into(r, content, kCredential, env.name); !s) return s;
        out = std::move(env);
        return {};
      }
    }
  });
}

Status read_json(Reader& r, Coauthor& out) {
  return read_tagged(r, kCoauthor, [&](Reader* content, std::size_t index) -> Status {
    if (index == 0) {
      out = CoauthorHidden{};
      return no_content(content);
    }
    if (index == 1) {
      out = CoauthorHarness{};
      return no_content(content);
    }
    // Index 2, the custom tag. Its text comes from the content key "tag", while the name that led
    // here came from "mode".
    CoauthorTag tag;
    if (auto s = content_into(r, content, kCoauthor, tag.tag); !s) return s;
    out = std::move(tag);
    return {};
  });
}

Status read_json(Reader& r, Applicability& out) {
  return read_tagged(r, kApplicability, [&](Reader* content, std::size_t index) -> Status {
    if (index == 0) {
      out = Applies{};
      return no_content(content);
    }
    // Indexes 1 and 2 both need a reason, so it is read once before the choice.
    // {"state":"unsupported"} without one fails here and leaves out as it was.
    std::string reason;
    if (auto s = content_into(r, content, kApplicability, reason); !s) return s;
    if (index == 1) {
      out = NotApplicable{std::move(reason)};
    } else {
      out = Unsupported{std::move(reason)};
    }
    return {};
  });
}

Status read_json(Reader& r, Route& out) {
  return read_tagged(r, kRoute, [&](Reader* content, std::size_t index) -> Status {
    if (index == 0) {
      out = RouteClaude{};
      return no_content(content);
    }
    // Index 2 is tested before index 1 because it has no content; what is left is "via_claude",
    // which must name its provider.
    if (index == 2) {
      out = RouteAntigravity{};
      return no_content(content);
    }
    RouteViaClaude via;
    if (auto s = content_into(r, content, kRoute, via.provider); !s) return s;
    out = std::move(via);
    return {};
  });
}

void write_json(Writer& w, const DiscoveryPolicy& discovery) {
  // The filter's allowlist is written even when it is empty, so "filtered" with no entries stays
  // distinct from "off" and "on" and reads back as itself.
  if (const auto* filtered = std::get_if<DiscoveryFiltered>(&discovery)) {
    write_tag(w, kDiscovery, discovery.index(), filtered->allowlist);
  } else {
    write_tag(w, kDiscovery, discovery.index());
  }
}

void write_json(Writer& w, const CredentialSource& credential) {
  // The two sources with data are picked by type and the rest share the plain form, so a new
  // source with data needs a branch here as well as a case in the reader. Otherwise its data would
  // be dropped without an error.
  if (const auto* vault = std::get_if<CredentialVault>(&credential)) {
    write_tag(w, kCredential, credential.index(), vault->provider);
  } else if (const auto* env = std::get_if<CredentialEnv>(&credential)) {
    write_tag(w, kCredential, credential.index(), env->name);
  } else {
    write_tag(w, kCredential, credential.index());
  }
}

void write_json(Writer& w, const Coauthor& coauthor) {
  if (const auto* tag = std::get_if<CoauthorTag>(&coauthor)) {
    // Index 2 gives the name "tag" under "mode", and the custom text follows under the key "tag".
    write_tag(w, kCoauthor, coauthor.index(), tag->tag);
  } else {
    write_tag(w, kCoauthor, coauthor.index());
  }
}

void write_json(Writer& w, const Applicability& applicability) {
  // The two branches look alike, but the index differs: 1 writes "not_applicable" and 2 writes
  // "unsupported", each with its own reason.
  if (const auto* na = std::get_if<NotApplicable>(&applicability)) {
    write_tag(w, kApplicability, applicability.index(), na->reason);
  } else if (const auto* unsupported = std::get_if<Unsupported>(&applicability)) {
    write_tag(w, kApplicability, applicability.index(), unsupported->reason);
  } else {
    write_tag(w, kApplicability, applicability.index());
  }
}

void write_json(Writer& w, const Route& route) {
  // Only this alternative has a provider; the other two are written with "kind" alone.
  if (const auto* via = std::get_if<RouteViaClaude>(&route)) {
    write_tag(w, kRoute, route.index(), via->provider);
  } else {
    write_tag(w, kRoute, route.index());
  }
}

// --- records ------------------------------------------------------------------------------------

#define DORV_LAUNCH_RECORD_JSON(Type, list)       \
  Status read_json(Reader& r, Type& out) {        \
    return read_fresh(r, list, out);              \
  }                                               \
  void write_json(Writer& w, const Type& record) { \
    list.write(w, record);                        \
  }

// Each line defines the read and write pair for one type. The lists are generic, so the compiler
// checks only that the members exist: Policy paired with kPerTurn would compile, since both use
// "enabled", yet drop the reason and patterns. Keep each type with its own list.
DORV_LAUNCH_RECORD_JSON(GraphicsConfig, kGraphics)
DORV_LAUNCH_RECORD_JSON(AntigravityOverlaySpec, kOverlay)
DORV_LAUNCH_RECORD_JSON(RepeatSchedule, kRepeat)
DORV_LAUNCH_RECORD_JSON(LoopMarkers, kMarkers)
DORV_LAUNCH_RECORD_JSON(SoulLayerSummary, kLayer)
DORV_LAUNCH_RECORD_JSON(SoulSessionSummary, kSoul)
DORV_LAUNCH_RECORD_JSON(ResolvedModelSelection, kSelection)
DORV_LAUNCH_RECORD_JSON(UpstreamRoute, kUpstream)
DORV_LAUNCH_RECORD_JSON(SlotModels, kSlots)
DORV_LAUNCH_RECORD_JSON(SlotModel, kSlot)
DORV_LAUNCH_RECORD_JSON(ProviderRouting, kRouting)
DORV_LAUNCH_RECORD_JSON(ContextPolicy, kContext)
DORV_LAUNCH_RECORD_JSON(EffortPolicy, kEffort)
DORV_LAUNCH_RECORD_JSON(PerTurnEffort, kPerTurn)
DORV_LAUNCH_RECORD_JSON(LaunchCheck, kCheck)
DORV_LAUNCH_RECORD_JSON(ScrubKey, kScrub)
DORV_LAUNCH_RECORD_JSON(Policy, kPolicy)
DORV_LAUNCH_RECORD_JSON(ResolvedRoute, kRouteRecord)
DORV_LAUNCH_RECORD_JSON(LaunchPlan, kPlan)
DORV_LAUNCH_RECORD_JSON(WorkerLaunchSpec, kSpec)

#undef DORV_LAUNCH_RECORD_JSON

std::optional<std::size_t> match_launch_plan_field(std::string_view key) {
  // The position follows plan_fields, so "command" is 0 and "iterations" is 3, and it moves when
  // entries are inserted before it. A key that is not in the list gives none; the comparison is
  // exact, case included.
  return match_field(kPlan.keys<LaunchPlan>(), key);
}
std::optional<std::size_t> match_worker_launch_spec_field(std::string_view key) {
  // Covers the spec's own keys only: "plan" is 0 and "rows" is 6, but a key inside the nested
  // plan, such as "iterations", gives none.
  return match_field(kSpec.keys<WorkerLaunchSpec>(), key);
}
std::optional<std::size_t> match_resolved_route_field(std::string_view key) {
  // Positions follow route_fields: "backend" is 0, "redaction" is 9 and "checks" is 12.
  return match_field(kRouteRecord.keys<ResolvedRoute>(), key);
}

}  // namespace dorv::launch_plan
