#pragma once
// Reading the launch records from JSON, through the typed reader of strict_json. The rules every
// record shares: a record is a JSON object (an array or a scalar in its place is the wrong type);
// keys compare exactly after escapes are decoded; unknown keys are skipped with their values;
// a named key given twice is refused; after the closing brace the first missing required key, in
// declaration order, is the failure; an optional member reads `null` and absence alike as none;
// enumerations take their exact spelling or the one-key form {"name": null} (from an already
// parsed document also {"name": {}}); unions are adjacently tagged. Objects and arrays nest at
// most 127 levels; skipped values do not count.
//
// Each `read_json` overload lets `Reader::read` take the record directly; the named functions
// return the value.
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

#include "core/launch_plan/records.hpp"
#include "strict_json/error.hpp"
#include "strict_json/reader.hpp"

namespace dorv::launch_plan {

using strict_json::Reader;
using strict_json::Status;
template <class T>
using ReadResult = strict_json::Result<T>;

// The nesting budget of the launch records.
inline constexpr std::size_t kMaxDepth = 127;

// --- whole documents from a byte buffer (nothing but white space may follow the value) ----------
ReadResult<WorkerLaunchSpec> worker_launch_spec_from_slice(std::string_view text);
ReadResult<LaunchPlan> launch_plan_from_slice(std::string_view text);
ReadResult<LaunchRecord> launch_record_from_slice(std::string_view text);
ReadResult<LaunchContextRecord> launch_context_record_from_slice(std::string_view text);

// A spec file read whole and decoded. The error text is the I/O failure's ("<path>: No such
// file or directory") or the decoding failure's ("missing field `plan` at line 1 column 2"); a
// worker prints it in its message "failed to read worker spec: <error>" and exits 1 before any
// agent runs.
common::Result<WorkerLaunchSpec> read_worker_launch_spec_file(const std::filesystem::path& path);

// --- one value at the reader's position ---------------------------------------------------------
ReadResult<WorkerLaunchSpec> read_worker_launch_spec_json(Reader& r);
ReadResult<LaunchPlan> read_launch_plan_json(Reader& r);
ReadResult<GraphicsConfig> read_graphics_config_json(Reader& r);
ReadResult<AntigravityOverlaySpec> read_antigravity_overlay_spec_json(Reader& r);
ReadResult<ResolvedModelSelection> read_resolved_model_selection_json(Reader& r);
ReadResult<ResolvedRoute> read_resolved_route(Reader& r);
ReadResult<UpstreamRoute> read_upstream_route(Reader& r);
ReadResult<SlotModels> read_slot_models(Reader& r);
ReadResult<SlotModel> read_slot_model(Reader& r);
ReadResult<ProviderRouting> read_provider_routing(Reader& r);
ReadResult<ContextPolicy> read_context_policy(Reader& r);
ReadResult<EffortPolicy> read_effort_policy(Reader& r);
ReadResult<LaunchCheck> read_launch_check(Reader& r);
ReadResult<ScrubKey> read_scrub_key(Reader& r);
ReadResult<LoopMarkers> read_loop_markers(Reader& r);
ReadResult<Policy> read_redaction_policy(Reader& r);
ReadResult<RepeatSchedule> read_repeat_schedule(Reader& r);
ReadResult<SoulSessionSummary> read_soul_session_summary(Reader& r);
ReadResult<LaunchRecord> read_launch_record_json(Reader& r);
ReadResult<LaunchContextRecord> read_launch_context_record_json(Reader& r);
ReadResult<Setting> read_setting_json(Reader& r);
ReadResult<Source> read_source_json(Reader& r);
ReadResult<LaunchContextRoute> read_route_json(Reader& r);
// The server settings switch for per-turn effort, read like every record here: an object.
ReadResult<PerTurnEffort> read_per_turn_effort(Reader& r);

// --- key matchers: the field's position, or none for a key the record does not name -------------
std::optional<std::size_t> match_launch_plan_field(std::string_view key);
std::optional<std::size_t> match_worker_launch_spec_field(std::string_view key);
std::optional<std::size_t> match_launch_record_field(std::string_view key);
std::optional<std::size_t> match_launch_context_field(std::string_view key);
std::optional<std::size_t> match_resolved_route_field(std::string_view key);

// --- read_json overloads found by argument-dependent lookup
// ---------------------------------------
Status read_json(Reader& r, WorkerLaunchSpec& out);
Status read_json(Reader& r, LaunchPlan& out);
Status read_json(Reader& r, GraphicsConfig& out);
Status read_json(Reader& r, AntigravityOverlaySpec& out);
Status read_json(Reader& r, RepeatSchedule& out);
Status read_json(Reader& r, LoopMarkers& out);
Status read_json(Reader& r, SoulLayerSummary& out);
Status read_json(Reader& r, SoulSessionSummary& out);
Status read_json(Reader& r, ResolvedModelSelection& out);
Status read_json(Reader& r, ResolvedRoute& out);
Status read_json(Reader& r, UpstreamRoute& out);
Status read_json(Reader& r, SlotModels& out);
Status read_json(Reader& r, SlotModel& out);
Status read_json(Reader& r, ProviderRouting& out);
Status read_json(Reader& r, ContextPolicy& out);
Status read_json(Reader& r, EffortPolicy& out);
Status read_json(Reader& r, PerTurnEffort& out);
Status read_json(Reader& r, LaunchCheck& out);
Status read_json(Reader& r, ScrubKey& out);
Status read_json(Reader& r, Policy& out);
Status read_json(Reader& r, LaunchRecord& out);
Status read_json(Reader& r, Setting& out);
Status read_json(Reader& r, LaunchContextRecord& out);
Status read_json(Reader& r, DiscoveryPolicy& out);
Status read_json(Reader& r, CredentialSource& out);
Status read_json(Reader& r, Coauthor& out);
Status read_json(Reader& r, Applicability& out);
Status read_json(Reader& r, Route& out);

// Every plain enumeration of enums.hpp.
Status read_enum_json(Reader& r, std::span<const std::string_view> names, std::size_t& index);
template <WireEnum E>
Status read_json(Reader& r, E& out) {
  std::size_t index = 0;
  auto s = read_enum_json(r, enum_names<E>(), index);
  if (s) out = static_cast<E>(index);
  return s;
}

}  // namespace dorv::launch_plan
