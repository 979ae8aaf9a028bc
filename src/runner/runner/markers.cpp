#include "runner/runner/markers.hpp"

#include "common/ascii.hpp"
#include "core/settings/names.hpp"

namespace dorv::runner {

bool is_unrecognized_marker_file(std::string_view name) {
  auto low = common::ascii::lower(name);
  return low.ends_with(".md") && low != "done.md" && low != "blocked.md";
}

}  // namespace dorv::runner
