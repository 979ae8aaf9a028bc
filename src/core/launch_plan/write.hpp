#pragma once
// JSON forms of the launch records as written. Keys go in declaration order; an absent optional
// value is `null` except for the few keys each record leaves out:
//   ProviderRouting: `zdr` unless true, `data_collection` when absent;
//   LoopMarkers: `min_iterations` when absent; SoulLayerSummary: `org` when absent;
//   SoulSessionSummary: `skills` when empty;
//   LaunchPlan: `prompt_summary` when false, `soul_env` when empty, and `soul_notice`,
//   `soul_notice_colored`, `soul`, `route`, `antigravity_overlay` when absent.
// Every left-out key reads back as its default, so a write/read round trip loses nothing.
// Unions write their tag first and their content key only for a variant that carries content.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "strict_json/writer.hpp"

namespace dorv::launch_plan {

using Json = nlohmann::ordered_json;

// Each record writes itself through its field list, so Writer::value and Writer::field take it.
void write_json(strict_json::Writer& w, const GraphicsConfig& graphics);
void write_json(strict_json::Writer& w, const AntigravityOverlaySpec& overlay);
void write_json(strict_json::Writer& w, const RepeatSchedule& schedule);
void write_json(strict_json::Writer& w, const LoopMarkers& markers);
void write_json(strict_json::Writer& w, const SoulLayerSummary& layer);
void write_json(strict_json::Writer& w, const SoulSessionSummary& soul);
void write_json(strict_json::Writer& w, const ResolvedModelSelection& selection);
void write_json(strict_json::Writer& w, const UpstreamRoute& upstream);
void write_json(strict_json::Writer& w, const SlotModels& slots);
void write_json(strict_json::Writer& w, const SlotModel& slot);
// The same object as the gateway puts under `provider` of OpenRouter request bodies.
void write_json(strict_json::Writer& w, const ProviderRouting& routing);
void write_json(strict_json::Writer& w, const ContextPolicy& policy);
void write_json(strict_json::Writer& w, const EffortPolicy& policy);
void write_json(strict_json::Writer& w, const PerTurnEffort& effort);
void write_json(strict_json::Writer& w, const LaunchCheck& check);
void write_json(strict_json::Writer& w, const ScrubKey& key);
void write_json(strict_json::Writer& w, const Policy& policy);
void write_json(strict_json::Writer& w, const ResolvedRoute& route);
void write_json(strict_json::Writer& w, const LaunchPlan& plan);
void write_json(strict_json::Writer& w, const WorkerLaunchSpec& spec);
void write_json(strict_json::Writer& w, const DiscoveryPolicy& discovery);
void write_json(strict_json::Writer& w, const CredentialSource& credential);
void write_json(strict_json::Writer& w, const Coauthor& coauthor);
void write_json(strict_json::Writer& w, const Applicability& applicability);
void write_json(strict_json::Writer& w, const Route& route);
// The kept records (the readers are in read.hpp).
void write_json(strict_json::Writer& w, const LaunchRecord& record);
void write_json(strict_json::Writer& w, const Setting& setting);
void write_json(strict_json::Writer& w, const LaunchContextRecord& record);

// An enumeration writes its wire name, as it reads it.
template <WireEnum E>
void write_json(strict_json::Writer& w, const E& value) {
  w.value(enum_name(value));
}

// A record's compact text as an insertion-ordered JSON value, for documents that embed it (the
// launch explanation, request bodies). Never stored: bytes that are not UTF-8 show as replacement
// characters instead of failing the whole document.
// (`J` keeps the types dependent, so only callers that use the value need nlohmann whole.)
template <class J = Json>
J document_of(std::string_view compact_text);
template <strict_json::Writable T, class J = Json>
J to_json(const T& record) {
  strict_json::Writer w(strict_json::Style::compact);
  write_json(w, record);
  return document_of<J>(w.str());
}

// The forms other modules embed, by name.
Json write_resolved_route(const ResolvedRoute& route);
Json write_provider_routing(const ProviderRouting& routing);
Json write_resolved_model_selection(const ResolvedModelSelection& selection);
Json write_launch_context_record(const LaunchContextRecord& record);
Json write_loop_markers(const LoopMarkers& markers);
Json write_soul_session_summary(const SoulSessionSummary& soul);
Json write_coauthor(const Coauthor& coauthor);

enum class Layout { Compact, Indented };

// Prints a value: compact (no white space; daemon requests) or indented by two spaces (files),
// with no trailing line break. Fails when a text is not valid UTF-8 (a path that is not Unicode
// text cannot be written).
common::Result<std::string> print_json(const Json& value, Layout layout);

common::Result<std::string> launch_plan_to_json(const LaunchPlan& plan, Layout layout);
common::Result<std::string> worker_launch_spec_to_json(const WorkerLaunchSpec& spec, Layout layout);

// The launch-record file form: indented, absent values as null.
common::Result<std::string> launch_record_to_json(const LaunchRecord& record);
// The launch-context file form: compact, all twelve keys.
common::Result<std::string> launch_context_record_to_json(const LaunchContextRecord& record);

}  // namespace dorv::launch_plan
