/*
 * Decides whether an environment variable name is one of five fixed soul names by comparing it
 * with each in turn.
 */
#include "agents/soul/env_names.hpp"

#include "common/ascii.hpp"

namespace dorv::soul {

bool is_soul_env_var(std::string_view name) {
  for (std::string_view n : {"DORV_SOUL_PATH", "DORV_SOUL_DIR", "DORV_SOUL_SOURCE", "DORV_SOUL_ORG",
                             "DORV_SOUL_SKILLS_DIR"})
    if (common::ascii::iequals(name, n)) return true;
  return false;
}

}  // namespace dorv::soul
