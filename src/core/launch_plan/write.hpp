#pragma once
// JSON forms of the launch records as written. Keys go in declaration order; an absent optional
// value is `null` except for the few keys each record leaves out:
//   ProviderRouting: `zdr` unless true, `data_collection` when absent;
//   LoopMarkers: `min_iterations` when absent; SoulLayerSummary: `org` when absent;
//   SoulSessionSummary: `skills` when empty;
//   LaunchPlan: `prompt_summary` when false, `soul_env` when empty, and `soul_notice`,
//   `soul_notice_colored`, `soul`, `route`, `antigravity_overlay` when absent.
// Every left-out key reads back as its default, so a write/read round trip loses nothing.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "strict_json/writer.hpp"

namespace dorv::launch_plan {

using Json = nlohmann::ordered_json;

// Encoders into insertion-ordered JSON values (the launch explanation and every text writer).
Json write_resolved_route(const ResolvedRoute& route);
Json write_upstream_route(const UpstreamRoute& upstream);
Json write_slot_models(const SlotModels& slots);
Json write_slot_model(const SlotModel& slot);
Json write_route_provider_routing(const ProviderRouting& routing);
// The same object as the gateway puts under `provider` of OpenRouter request bodies.
Json write_provider_routing(const ProviderRouting& routing);
Json write_context_policy(const ContextPolicy& policy);
Json write_effort_policy(const EffortPolicy& policy);
Json write_scrub_key(const ScrubKey& key);
Json write_launch_check(const LaunchCheck& check);
Json write_redaction_policy(const Policy& policy);
Json write_resolved_model_selection(const ResolvedModelSelection& selection);
Json write_launch_context_record(const LaunchContextRecord& record);
Json write_loop_markers(const LoopMarkers& markers);
Json write_soul_session_summary(const SoulSessionSummary& soul);
Json write_soul_layer_summary(const SoulLayerSummary& layer);
Json write_graphics_config(const GraphicsConfig& graphics);
Json write_antigravity_overlay_spec(const AntigravityOverlaySpec& overlay);
Json write_repeat_schedule(const RepeatSchedule& schedule);
Json write_coauthor(const Coauthor& coauthor);
Json write_credential_source(const CredentialSource& credential);
Json write_discovery_policy(const DiscoveryPolicy& discovery);
Json write_applicability(const Applicability& applicability);
Json write_route(const Route& route);
Json write_launch_plan(const LaunchPlan& plan);
Json write_worker_launch_spec(const WorkerLaunchSpec& spec);

enum class Layout { Compact, Indented };

// Prints a value: compact (no white space; daemon requests) or indented by two spaces (files),
// with no trailing line break. Fails when a text is not valid UTF-8 (a path that is not Unicode
// text cannot be written).
common::Result<std::string> print_json(const Json& value, Layout layout);

common::Result<std::string> launch_plan_to_json(const LaunchPlan& plan, Layout layout);
common::Result<std::string> worker_launch_spec_to_json(const WorkerLaunchSpec& spec, Layout layout);
// The kept records through their one field list each (the readers are in read.hpp).
void write_json(strict_json::Writer& w, const LaunchRecord& record);
void write_json(strict_json::Writer& w, const Setting& setting);
void write_json(strict_json::Writer& w, const LaunchContextRecord& record);
void write_json(strict_json::Writer& w, const SoulSessionSummary& soul);

// The launch-record file form: indented, absent values as null.
common::Result<std::string> launch_record_to_json(const LaunchRecord& record);
// The launch-context file form: compact, all twelve keys.
common::Result<std::string> launch_context_record_to_json(const LaunchContextRecord& record);

}  // namespace dorv::launch_plan
