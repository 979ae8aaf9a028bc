#pragma once
// The names of the soul variables a launch sets on its agent; inherited ones are stripped first.
#include <string_view>

namespace dorv::soul {

// DORV_SOUL_PATH, _DIR, _SOURCE, _ORG or _SKILLS_DIR, ASCII case ignored.
bool is_soul_env_var(std::string_view name);

}  // namespace dorv::soul
