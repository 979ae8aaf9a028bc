/*
 * Turns launch records into JSON by two routes. Whole plans and worker specs go through a
 * strict_json::Writer, and the finished text is refused if it is not UTF-8. Records embedded in
 * other documents go through to_json, which writes compact text and has it repaired and parsed
 * back into an ordered value, so bad bytes do not fail there.
 */
#include "core/launch_plan/write.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "core/launch_plan/field_lists.hpp"
#include "strict_json/document.hpp"

namespace dorv::launch_plan {
namespace {

template <class T>
common::Result<std::string> text_of(const T& record, Layout layout) {
  strict_json::Writer w(layout == Layout::Indented ? strict_json::Style::pretty
                                                   : strict_json::Style::compact);
  write_json(w, record);
  return finished_text(w);
}

}  // namespace

// The check runs once over the complete text, so one bad byte in any value fails the whole result
// and no partial text comes back.
common::Result<std::string> finished_text(strict_json::Writer& w) {
  std::string text = w.take();
  if (!common::utf8::valid(text)) return common::fail("path contains invalid UTF-8 characters");
  return text;
}

template <class J>
J document_of(std::string_view compact_text) {
  // The repair must come before the parse. A parse that still fails gives JSON null instead of an
  // error, so callers see a null value in the embedding document.
  auto doc = strict_json::parse_document(common::utf8::lossy(compact_text));
  return doc ? std::move(*doc) : J(nullptr);
}
// The template body is visible in this file alone, so other files link against this instantiation;
// a different J would need its own line here.
template Json document_of<Json>(std::string_view);

std::string route_label(const Route& route) {
  // The numbers follow the order of the alternatives in Route. If RouteViaClaude were no longer at
  // index 1, std::get would throw.
  switch (route.index()) {
    case 0:
      return "Claude";
    case 1:
      return std::get<RouteViaClaude>(route).provider + " via Claude";
    default:
      return "Antigravity";
  }
}

Json write_resolved_route(const ResolvedRoute& route) {
  return to_json(route);
}
Json write_provider_routing(const ProviderRouting& routing) {
  return to_json(routing);
}
Json write_resolved_model_selection(const ResolvedModelSelection& selection) {
  return to_json(selection);
}
Json write_launch_context_record(const LaunchContextRecord& record) {
  return to_json(record);
}
Json write_loop_markers(const LoopMarkers& markers) {
  return to_json(markers);
}
Json write_soul_session_summary(const SoulSessionSummary& soul) {
  return to_json(soul);
}
Json write_coauthor(const Coauthor& coauthor) {
  return to_json(coauthor);
}

common::Result<std::string> print_json(const Json& value, Layout layout) {
  try {
    // An indent of -1 makes the library print everything on one line.
    return value.dump(layout == Layout::Indented ? 2 : -1);
  } catch (const nlohmann::json::exception&) {
    // The only failure the printer reports is text that is not valid UTF-8; in these records
    // that text is a path held as bytes.
    return common::fail("path contains invalid UTF-8 characters");
  }
}

common::Result<std::string> launch_plan_to_json(const LaunchPlan& plan, Layout layout) {
  return text_of(plan, layout);
}

common::Result<std::string> worker_launch_spec_to_json(const WorkerLaunchSpec& spec,
                                                       Layout layout) {
  return text_of(spec, layout);
}

}  // namespace dorv::launch_plan
