#include "core/launch_plan/read.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/read_file.hpp"
#include "strict_json/reader.hpp"

namespace dorv::launch_plan {
namespace {

using strict_json::Field;
using strict_json::Kind;
using strict_json::Presence;
using strict_json::Record;

constexpr Presence kReq = Presence::required;
constexpr Presence kOpt = Presence::optional;
constexpr Presence kDef = Presence::defaulted;

// Launch records are objects only: their readers never take the positional array form.
constexpr Record object_record(std::string_view expected, std::span<const Field> fields) {
  return Record{expected, fields, false, false};
}

template <class T>
ReadResult<T> read_value(Reader& r) {
  T out{};
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
ReadResult<T> from_slice(std::string_view text) {
  Reader r(text, strict_json::Options{kMaxDepth});
  T out{};
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::optional<std::size_t> match(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name.size() == key.size() && fields[i].name == key) return i;
  }
  return std::nullopt;
}

// A variant without content takes no content value but `null`.
Status no_content(Reader* content) {
  if (content == nullptr) return {};
  return content->read_null("unit variant");
}

// --- field tables, in declaration order ---------------------------------------------------------

constexpr Field kPlanFields[] = {
    {"command", kReq},
    {"unsafe_mode", kDef},
    {"allow_plan_mode", kDef},
    {"iterations", kReq},
    {"backend", kReq},
    {"routing_mode", kDef},
    {"model_provider", kOpt},
    {"requested_harness", kOpt},
    {"effective_harness", kOpt},
    {"provider_source", kOpt},
    {"harness_source", kOpt},
    {"launch_mode", kReq},
    {"cwd", kOpt},
    {"graphics", kDef},
    {"repeat_schedule", kOpt},
    {"loop_interval_secs", kOpt},
    {"task_summary", kOpt},
    {"loop_markers", kOpt},
    {"stream_json_progress", kDef},
    {"prompt_summary", kDef},
    {"soul_env", kDef},
    {"soul_notice", kOpt},
    {"soul_notice_colored", kOpt},
    {"soul", kOpt},
    {"codex_model", kOpt},
    {"model_selection", kOpt},
    {"failover", kOpt},
    {"failover_allow_metered", kDef},
    {"allowed_models", kDef},
    {"provider_only", kDef},
    {"zdr", kDef},
    {"no_data_collection", kDef},
    {"redact_secrets", kOpt},
    {"pinned_from_previous_selection", kDef},
    {"coauthor", kDef},
    {"route", kOpt},
    {"antigravity_overlay", kOpt},
};
constexpr Record kPlan = object_record("struct LaunchPlan", kPlanFields);

constexpr Field kSpecFields[] = {
    {"plan", kReq},
    {"kind", kReq},
    {"name", kOpt},
    {"detachable", kDef},
    {"background_on_launch", kDef},
    {"attachable", kDef},
    {"rows", kReq},
    {"cols", kReq},
    {"repeat_interval_secs", kOpt},
    {"repeat_run_command", kOpt},
    {"backlog_bytes", kOpt},
    {"transcript_path", kOpt},
    {"client_env", kDef},
    {"login_env", kDef},
};
constexpr Record kSpec = object_record("struct WorkerLaunchSpec", kSpecFields);

constexpr Field kGraphicsFields[] = {{"mode", kDef}, {"image_path", kOpt}};
constexpr Record kGraphics = object_record("struct GraphicsConfig", kGraphicsFields);

constexpr Field kOverlayFields[] = {
    {"is_interactive", kDef},  {"safe", kDef},
    {"unsafe_mode", kDef},     {"computer_use", kDef},
    {"no_computer_use", kDef}, {"allow_secrets", kDef},
    {"no_soul", kDef},         {"video_session", kDef},
};
constexpr Record kOverlay = object_record("struct AntigravityOverlaySpec", kOverlayFields);

constexpr Field kRepeatFields[] = {{"interval_secs", kReq}};
constexpr Record kRepeat = object_record("struct RepeatSchedule", kRepeatFields);

constexpr Field kMarkerFields[] = {
    {"done_path", kReq}, {"blocked_path", kReq}, {"min_iterations", kOpt}};
constexpr Record kMarkers = object_record("struct LoopMarkers", kMarkerFields);

constexpr Field kLayerFields[] = {
    {"scope", kReq},       {"org", kOpt},       {"name", kReq},
    {"source", kReq},      {"soul_path", kReq}, {"auto_discovered", kReq},
    {"skill_count", kReq},
};
constexpr Record kLayer = object_record("struct SoulLayerSummary", kLayerFields);

constexpr Field kSoulFields[] = {{"layers", kReq}, {"skills", kDef}};
constexpr Record kSoul = object_record("struct SoulSessionSummary", kSoulFields);

constexpr Field kSelectionFields[] = {
    {"provider", kReq},       {"model", kOpt},
    {"wire_model", kOpt},     {"effort", kOpt},
    {"context_window", kOpt}, {"model_source", kOpt},
    {"effort_source", kOpt},  {"context_window_source", kOpt},
};
constexpr Record kSelection = object_record("struct ResolvedModelSelection", kSelectionFields);

constexpr Field kRouteFields[] = {
    {"backend", kReq},          {"provider", kReq},  {"upstreams", kReq},  {"slots", kReq},
    {"allowlist", kReq},        {"discovery", kReq}, {"context", kReq},    {"effort", kReq},
    {"upstream_routing", kOpt}, {"redaction", kDef}, {"timeout_ms", kOpt}, {"scrub", kReq},
    {"checks", kReq},
};
constexpr Record kRoute = object_record("struct ResolvedRoute", kRouteFields);

constexpr Field kUpstreamFields[] = {
    {"provider", kReq}, {"base_url", kReq}, {"credential", kReq}, {"conversation_route", kReq}};
constexpr Record kUpstream = object_record("struct UpstreamRoute", kUpstreamFields);

constexpr Field kSlotsFields[] = {{"main", kOpt},  {"opus", kOpt},  {"sonnet", kOpt},
                                  {"haiku", kOpt}, {"fable", kOpt}, {"subagent", kOpt}};
constexpr Record kSlots = object_record("struct SlotModels", kSlotsFields);

constexpr Field kSlotFields[] = {
    {"wire_id", kReq}, {"discovery_id", kOpt}, {"display_name", kOpt}, {"verbatim", kReq}};
constexpr Record kSlot = object_record("struct SlotModel", kSlotFields);

constexpr Field kRoutingFields[] = {
    {"only", kReq}, {"allow_fallbacks", kReq}, {"zdr", kDef}, {"data_collection", kOpt}};
constexpr Record kRouting = object_record("struct ProviderRouting", kRoutingFields);

constexpr Field kContextFields[] = {{"max_tokens", kOpt}, {"auto_compact_window", kOpt}};
constexpr Record kContext = object_record("struct ContextPolicy", kContextFields);

constexpr Field kEffortFields[] = {{"per_turn_capability", kOpt}};
constexpr Record kEffort = object_record("struct EffortPolicy", kEffortFields);

constexpr Field kPerTurnFields[] = {{"enabled", kReq}};
constexpr Record kPerTurn = object_record("struct PerTurnEffort", kPerTurnFields);

constexpr Field kCheckFields[] = {{"name", kReq}, {"applicability", kReq}, {"verdict", kReq}};
constexpr Record kCheck = object_record("struct LaunchCheck", kCheckFields);

constexpr Field kScrubFields[] = {{"key", kReq}, {"mode", kReq}};
constexpr Record kScrub = object_record("struct ScrubKey", kScrubFields);

constexpr Field kPolicyFields[] = {{"enabled", kReq}, {"reason", kReq}, {"patterns", kReq}};
constexpr Record kPolicy = object_record("struct Policy", kPolicyFields);

// --- union vocabularies -------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kDiscoveryNames = {"off", "on", "filtered"};
constexpr std::array<std::string_view, 4> kCredentialNames = {"harness", "codex_auth", "vault",
                                                              "env"};
constexpr std::array<std::string_view, 3> kCoauthorNames = {"hidden", "harness", "tag"};
constexpr std::array<std::string_view, 3> kApplicabilityNames = {"applies", "not_applicable",
                                                                 "unsupported"};
constexpr std::array<std::string_view, 3> kRouteNames = {"claude", "via_claude", "antigravity"};

}  // namespace

// --- plain enumerations -----------------------------------------------------------------------

// The one-key form {"pty": null}, and from an already parsed document {"pty": {}}, are the
// reader's own.
Status read_enum_json(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  auto v = r.read_variant(names);
  if (!v) return std::unexpected(std::move(v.error()));
  index = *v;
  return {};
}

// --- unions -----------------------------------------------------------------------------------

Status read_json(Reader& r, DiscoveryPolicy& out) {
  return r.read_adjacent("policy", "allowlist", kDiscoveryNames,
                         "adjacently tagged enum DiscoveryPolicy",
                         [&](Reader* content, std::size_t index) -> Status {
                           if (index == 0) {
                             out = DiscoveryOff{};
                             return no_content(content);
                           }
                           if (index == 1) {
                             out = DiscoveryOn{};
                             return no_content(content);
                           }
                           if (content == nullptr)
                             return std::unexpected(r.missing_field("allowlist"));
                           DiscoveryFiltered filtered;
                           if (auto s = content->read(filtered.allowlist); !s) return s;
                           out = std::move(filtered);
                           return {};
                         });
}

Status read_json(Reader& r, CredentialSource& out) {
  return r.read_adjacent("source", "value", kCredentialNames,
                         "adjacently tagged enum CredentialSource",
                         [&](Reader* content, std::size_t index) -> Status {
                           switch (index) {
                             case 0:
                               out = CredentialHarness{};
                               return no_content(content);
                             case 1:
                               out = CredentialCodexAuth{};
                               return no_content(content);
                             default:
                               break;
                           }
                           if (content == nullptr) return std::unexpected(r.missing_field("value"));
                           if (index == 2) {
                             CredentialVault vault;
                             if (auto s = content->read(vault.provider); !s) return s;
                             out = vault;
                             return {};
                           }
                           CredentialEnv env;
                           if (auto s = content->read(env.name); !s) return s;
                           out = std::move(env);
                           return {};
                         });
}

Status read_json(Reader& r, Coauthor& out) {
  return r.read_adjacent("mode", "tag", kCoauthorNames, "adjacently tagged enum Coauthor",
                         [&](Reader* content, std::size_t index) -> Status {
                           if (index == 0) {
                             out = CoauthorHidden{};
                             return no_content(content);
                           }
                           if (index == 1) {
                             out = CoauthorHarness{};
                             return no_content(content);
                           }
                           if (content == nullptr) return std::unexpected(r.missing_field("tag"));
                           CoauthorTag tag;
                           if (auto s = content->read(tag.tag); !s) return s;
                           out = std::move(tag);
                           return {};
                         });
}

Status read_json(Reader& r, Applicability& out) {
  return r.read_adjacent("state", "reason", kApplicabilityNames,
                         "adjacently tagged enum Applicability",
                         [&](Reader* content, std::size_t index) -> Status {
                           if (index == 0) {
                             out = Applies{};
                             return no_content(content);
                           }
                           if (content == nullptr) {
                             return std::unexpected(r.missing_field("reason"));
                           }
                           std::string reason;
                           if (auto s = content->read(reason); !s) return s;
                           if (index == 1) {
                             out = NotApplicable{std::move(reason)};
                           } else {
                             out = Unsupported{std::move(reason)};
                           }
                           return {};
                         });
}

Status read_json(Reader& r, Route& out) {
  return r.read_adjacent("kind", "provider", kRouteNames, "adjacently tagged enum Route",
                         [&](Reader* content, std::size_t index) -> Status {
                           if (index == 0) {
                             out = RouteClaude{};
                             return no_content(content);
                           }
                           if (index == 2) {
                             out = RouteAntigravity{};
                             return no_content(content);
                           }
                           if (content == nullptr) {
                             return std::unexpected(r.missing_field("provider"));
                           }
                           RouteViaClaude via;
                           if (auto s = content->read(via.provider); !s) return s;
                           out = std::move(via);
                           return {};
                         });
}

// --- records ------------------------------------------------------------------------------------

Status read_json(Reader& r, GraphicsConfig& out) {
  out = GraphicsConfig{};
  return r.read_record(kGraphics, [&](Reader& r, std::size_t f) -> Status {
    return f == 0 ? r.read(out.mode) : r.read(out.image_path);
  });
}

Status read_json(Reader& r, AntigravityOverlaySpec& out) {
  out = AntigravityOverlaySpec{};
  bool* fields[] = {&out.is_interactive,  &out.safe,          &out.unsafe_mode, &out.computer_use,
                    &out.no_computer_use, &out.allow_secrets, &out.no_soul,     &out.video_session};
  return r.read_record(kOverlay,
                       [&](Reader& r, std::size_t f) -> Status { return r.read(*fields[f]); });
}

Status read_json(Reader& r, RepeatSchedule& out) {
  out = RepeatSchedule{};
  return r.read_record(kRepeat,
                       [&](Reader& r, std::size_t) -> Status { return r.read(out.interval_secs); });
}

Status read_json(Reader& r, LoopMarkers& out) {
  out = LoopMarkers{};
  return r.read_record(kMarkers, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.done_path);
      case 1:
        return r.read(out.blocked_path);
      default:
        return r.read(out.min_iterations);
    }
  });
}

Status read_json(Reader& r, SoulLayerSummary& out) {
  out = SoulLayerSummary{};
  return r.read_record(kLayer, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.scope);
      case 1:
        return r.read(out.org);
      case 2:
        return r.read(out.name);
      case 3:
        return r.read(out.source);
      case 4:
        return r.read(out.soul_path);
      case 5:
        return r.read(out.auto_discovered);
      default:
        return r.read(out.skill_count);
    }
  });
}

Status read_json(Reader& r, SoulSessionSummary& out) {
  out = SoulSessionSummary{};
  return r.read_record(kSoul, [&](Reader& r, std::size_t f) -> Status {
    return f == 0 ? r.read(out.layers) : r.read(out.skills);
  });
}

Status read_json(Reader& r, ResolvedModelSelection& out) {
  out = ResolvedModelSelection{};
  return r.read_record(kSelection, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.provider);
      case 1:
        return r.read(out.model);
      case 2:
        return r.read(out.wire_model);
      case 3:
        return r.read(out.effort);
      case 4:
        return r.read(out.context_window);
      case 5:
        return r.read(out.model_source);
      case 6:
        return r.read(out.effort_source);
      default:
        return r.read(out.context_window_source);
    }
  });
}

Status read_json(Reader& r, SlotModel& out) {
  out = SlotModel{};
  return r.read_record(kSlot, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.wire_id);
      case 1:
        return r.read(out.discovery_id);
      case 2:
        return r.read(out.display_name);
      default:
        return r.read(out.verbatim);
    }
  });
}

Status read_json(Reader& r, SlotModels& out) {
  out = SlotModels{};
  std::optional<SlotModel>* slots[] = {&out.main,  &out.opus,  &out.sonnet,
                                       &out.haiku, &out.fable, &out.subagent};
  return r.read_record(kSlots,
                       [&](Reader& r, std::size_t f) -> Status { return r.read(*slots[f]); });
}

Status read_json(Reader& r, UpstreamRoute& out) {
  out = UpstreamRoute{};
  return r.read_record(kUpstream, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.provider);
      case 1:
        return r.read(out.base_url);
      case 2:
        return r.read(out.credential);
      default:
        return r.read(out.conversation_route);
    }
  });
}

Status read_json(Reader& r, ProviderRouting& out) {
  out = ProviderRouting{};
  return r.read_record(kRouting, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.only);
      case 1:
        return r.read(out.allow_fallbacks);
      case 2:
        return r.read(out.zdr);
      default:
        return r.read(out.data_collection);
    }
  });
}

Status read_json(Reader& r, ContextPolicy& out) {
  out = ContextPolicy{};
  return r.read_record(kContext, [&](Reader& r, std::size_t f) -> Status {
    return f == 0 ? r.read(out.max_tokens) : r.read(out.auto_compact_window);
  });
}

Status read_json(Reader& r, EffortPolicy& out) {
  out = EffortPolicy{};
  return r.read_record(
      kEffort, [&](Reader& r, std::size_t) -> Status { return r.read(out.per_turn_capability); });
}

Status read_json(Reader& r, PerTurnEffort& out) {
  out = PerTurnEffort{};
  return r.read_record(kPerTurn,
                       [&](Reader& r, std::size_t) -> Status { return r.read(out.enabled); });
}

Status read_json(Reader& r, LaunchCheck& out) {
  out = LaunchCheck{};
  return r.read_record(kCheck, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.name);
      case 1:
        return r.read(out.applicability);
      default:
        return r.read(out.verdict);
    }
  });
}

Status read_json(Reader& r, ScrubKey& out) {
  out = ScrubKey{};
  return r.read_record(kScrub, [&](Reader& r, std::size_t f) -> Status {
    return f == 0 ? r.read(out.key) : r.read(out.mode);
  });
}

Status read_json(Reader& r, Policy& out) {
  out = Policy{};
  return r.read_record(kPolicy, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.enabled);
      case 1:
        return r.read(out.reason);
      default:
        return r.read(out.patterns);
    }
  });
}

Status read_json(Reader& r, ResolvedRoute& out) {
  out = ResolvedRoute{};  // `redaction` starts as the default policy
  return r.read_record(kRoute, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.backend);
      case 1:
        return r.read(out.provider);
      case 2:
        return r.read(out.upstreams);
      case 3:
        return r.read(out.slots);
      case 4:
        return r.read(out.allowlist);
      case 5:
        return r.read(out.discovery);
      case 6:
        return r.read(out.context);
      case 7:
        return r.read(out.effort);
      case 8:
        return r.read(out.upstream_routing);
      case 9:
        return r.read(out.redaction);
      case 10:
        return r.read(out.timeout_ms);
      case 11:
        return r.read(out.scrub);
      default:
        return r.read(out.checks);
    }
  });
}

Status read_json(Reader& r, LaunchPlan& out) {
  out = LaunchPlan{};
  return r.read_record(kPlan, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.command);
      case 1:
        return r.read(out.unsafe_mode);
      case 2:
        return r.read(out.allow_plan_mode);
      case 3:
        return r.read(out.iterations);
      case 4:
        return r.read(out.backend);
      case 5:
        return r.read(out.routing_mode);
      case 6:
        return r.read(out.model_provider);
      case 7:
        return r.read(out.requested_harness);
      case 8:
        return r.read(out.effective_harness);
      case 9:
        return r.read(out.provider_source);
      case 10:
        return r.read(out.harness_source);
      case 11:
        return r.read(out.launch_mode);
      case 12:
        return r.read(out.cwd);
      case 13:
        return r.read(out.graphics);
      case 14:
        return r.read(out.repeat_schedule);
      case 15:
        return r.read(out.loop_interval_secs);
      case 16:
        return r.read(out.task_summary);
      case 17:
        return r.read(out.loop_markers);
      case 18:
        return r.read(out.stream_json_progress);
      case 19:
        return r.read(out.prompt_summary);
      case 20:
        return r.read(out.soul_env);
      case 21:
        return r.read(out.soul_notice);
      case 22:
        return r.read(out.soul_notice_colored);
      case 23:
        return r.read(out.soul);
      case 24:
        return r.read(out.codex_model);
      case 25:
        return r.read(out.model_selection);
      case 26:
        return r.read(out.failover);
      case 27:
        return r.read(out.failover_allow_metered);
      case 28:
        return r.read(out.allowed_models);
      case 29:
        return r.read(out.provider_only);
      case 30:
        return r.read(out.zdr);
      case 31:
        return r.read(out.no_data_collection);
      case 32:
        return r.read(out.redact_secrets);
      case 33:
        return r.read(out.pinned_from_previous_selection);
      case 34:
        return r.read(out.coauthor);
      case 35:
        return r.read(out.route);
      default:
        return r.read(out.antigravity_overlay);
    }
  });
}

Status read_json(Reader& r, WorkerLaunchSpec& out) {
  out = WorkerLaunchSpec{};
  return r.read_record(kSpec, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.plan);
      case 1:
        return r.read(out.kind);
      case 2:
        return r.read(out.name);
      case 3:
        return r.read(out.detachable);
      case 4:
        return r.read(out.background_on_launch);
      case 5:
        return r.read(out.attachable);
      case 6:
        return r.read(out.rows);
      case 7:
        return r.read(out.cols);
      case 8:
        return r.read(out.repeat_interval_secs);
      case 9:
        return r.read(out.repeat_run_command);
      case 10:
        return r.read(out.backlog_bytes);
      case 11:
        return r.read(out.transcript_path);
      case 12:
        return r.read(out.client_env);
      default:
        return r.read(out.login_env);
    }
  });
}

// --- entries -----------------------------------------------------------------------------------

ReadResult<WorkerLaunchSpec> worker_launch_spec_from_slice(std::string_view text) {
  return from_slice<WorkerLaunchSpec>(text);
}
ReadResult<LaunchPlan> launch_plan_from_slice(std::string_view text) {
  return from_slice<LaunchPlan>(text);
}
ReadResult<LaunchRecord> launch_record_from_slice(std::string_view text) {
  return from_slice<LaunchRecord>(text);
}
ReadResult<LaunchContextRecord> launch_context_record_from_slice(std::string_view text) {
  return from_slice<LaunchContextRecord>(text);
}

common::Result<WorkerLaunchSpec> read_worker_launch_spec_file(const std::filesystem::path& path) {
  // A spec carries an argv and an environment: 16 MiB is far past any real one.
  auto bytes = common::read_file(path, 16 * common::kMiB);
  if (!bytes) return common::fail(bytes.error().message());
  auto spec = worker_launch_spec_from_slice(*bytes);
  if (!spec) return common::fail(spec.error().message());
  return std::move(*spec);
}

ReadResult<WorkerLaunchSpec> read_worker_launch_spec_json(Reader& r) {
  return read_value<WorkerLaunchSpec>(r);
}
ReadResult<LaunchPlan> read_launch_plan_json(Reader& r) {
  return read_value<LaunchPlan>(r);
}
ReadResult<GraphicsConfig> read_graphics_config_json(Reader& r) {
  return read_value<GraphicsConfig>(r);
}
ReadResult<AntigravityOverlaySpec> read_antigravity_overlay_spec_json(Reader& r) {
  return read_value<AntigravityOverlaySpec>(r);
}
ReadResult<ResolvedModelSelection> read_resolved_model_selection_json(Reader& r) {
  return read_value<ResolvedModelSelection>(r);
}
ReadResult<ResolvedRoute> read_resolved_route(Reader& r) {
  return read_value<ResolvedRoute>(r);
}
ReadResult<UpstreamRoute> read_upstream_route(Reader& r) {
  return read_value<UpstreamRoute>(r);
}
ReadResult<SlotModels> read_slot_models(Reader& r) {
  return read_value<SlotModels>(r);
}
ReadResult<SlotModel> read_slot_model(Reader& r) {
  return read_value<SlotModel>(r);
}
ReadResult<ProviderRouting> read_provider_routing(Reader& r) {
  return read_value<ProviderRouting>(r);
}
ReadResult<ContextPolicy> read_context_policy(Reader& r) {
  return read_value<ContextPolicy>(r);
}
ReadResult<EffortPolicy> read_effort_policy(Reader& r) {
  return read_value<EffortPolicy>(r);
}
ReadResult<LaunchCheck> read_launch_check(Reader& r) {
  return read_value<LaunchCheck>(r);
}
ReadResult<ScrubKey> read_scrub_key(Reader& r) {
  return read_value<ScrubKey>(r);
}
ReadResult<LoopMarkers> read_loop_markers(Reader& r) {
  return read_value<LoopMarkers>(r);
}
ReadResult<Policy> read_redaction_policy(Reader& r) {
  return read_value<Policy>(r);
}
ReadResult<RepeatSchedule> read_repeat_schedule(Reader& r) {
  return read_value<RepeatSchedule>(r);
}
ReadResult<SoulSessionSummary> read_soul_session_summary(Reader& r) {
  return read_value<SoulSessionSummary>(r);
}
ReadResult<LaunchRecord> read_launch_record_json(Reader& r) {
  return read_value<LaunchRecord>(r);
}
ReadResult<LaunchContextRecord> read_launch_context_record_json(Reader& r) {
  return read_value<LaunchContextRecord>(r);
}
ReadResult<Setting> read_setting_json(Reader& r) {
  return read_value<Setting>(r);
}
ReadResult<Source> read_source_json(Reader& r) {
  return read_value<Source>(r);
}
ReadResult<LaunchContextRoute> read_route_json(Reader& r) {
  return read_value<LaunchContextRoute>(r);
}
ReadResult<PerTurnEffort> read_per_turn_effort(Reader& r) {
  return read_value<PerTurnEffort>(r);
}

std::optional<std::size_t> match_launch_plan_field(std::string_view key) {
  return match(kPlanFields, key);
}
std::optional<std::size_t> match_worker_launch_spec_field(std::string_view key) {
  return match(kSpecFields, key);
}
std::optional<std::size_t> match_resolved_route_field(std::string_view key) {
  return match(kRouteFields, key);
}

}  // namespace dorv::launch_plan
