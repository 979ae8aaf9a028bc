#pragma once
// The harness and provider that served a session, as session history keeps it: routes from
// provider keys and launch options, a recorded route turned back into launch options when an
// earlier session is resumed, and the syntax of a session identifier.
#include <optional>
#include <string>
#include <string_view>

#include "core/launch_plan/launch_request.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::session_history {

using launch_plan::Route;

// "claude"; "agy" and "antigravity"; the four providers and "unified" by their labels; any other
// key (matched exactly) as a via-Claude route labelled with the key itself.
Route route_for_key(std::string_view key);
std::optional<Route> route_for_launch(const launch_plan::RouteRequest& request);
// The launch options that resume a recorded route, for the entry to apply to the command line.
struct RouteOptions {
  std::optional<std::string> provider;
  std::optional<std::string> harness;
  bool antigravity = false;
  bool unified = false;
  friend bool operator==(const RouteOptions&, const RouteOptions&) = default;
};
// An unknown label gives no options and prints a note.
RouteOptions recorded_route_options(const Route& route);
// 1 to 128 ASCII letters, digits, "-" and "_".
bool is_valid_session_id(std::string_view id);

}  // namespace dorv::session_history
