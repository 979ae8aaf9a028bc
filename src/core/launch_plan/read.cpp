/*
 * Decodes launch records from JSON along two paths that both start from a default-built value and
 * pass it to Reader::read, which finds the read_json overload for its type. Whole texts go through
 * from_slice, which owns its reader, sets the nesting limit and insists that the text ends after
 * the value. Records inside a larger document go through read_value, which borrows the caller's
 * reader and leaves it after the value. Either way the error is moved out and the partly filled
 * record is dropped.
 */
#include "core/launch_plan/read.hpp"

#include "common/read_file.hpp"
#include "strict_json/reader.hpp"

namespace dorv::launch_plan {
namespace {

// Does not call finish(), since the caller may be partway through an object or array and still has
// to read the rest. The nesting limit is likewise the one the caller gave its reader.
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
  // A decoded value is not enough: a text such as `{...} {...}` gets past read() with its first
  // object and is refused here.
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace

// --- plain enumerations -----------------------------------------------------------------------

// The one-key form {"pty": null}, and from an already parsed document {"pty": {}}, are the
// reader's own.
Status read_enum_json(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  // read_variant gives the position of the matched name in `names`. The read_json template casts
  // that position to the enumeration, so a match at position 2 becomes static_cast<E>(2), and the
  // names must stand in the order of the enumerator values. On failure `index` is not written, and
  // the template leaves its own output alone too.
  auto v = r.read_variant(names);
  if (!v) return std::unexpected(std::move(v.error()));
  index = *v;
  return {};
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
  // Both kinds of failure shrink to their message text, so a caller can tell an I/O error from a
  // decoding error only by that text.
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
// LaunchContextRoute is the plain enumeration kept in a launch-context record, not the Route union
// of session-history entries, which has a read_json overload of its own.
ReadResult<LaunchContextRoute> read_route_json(Reader& r) {
  return read_value<LaunchContextRoute>(r);
}
ReadResult<PerTurnEffort> read_per_turn_effort(Reader& r) {
  return read_value<PerTurnEffort>(r);
}

}  // namespace dorv::launch_plan
