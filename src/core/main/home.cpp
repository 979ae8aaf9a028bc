/*
 * Answers where the user's home is and which session is running. Both home lookups pass the same
 * source, so the path and the text forms agree.
 */
#include "core/main/home.hpp"

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"

namespace dorv::main {

std::optional<std::filesystem::path> home_dir() {
  return common::home_dir(common::HomeSource::environment_or_passwd);
}

std::optional<std::string> home_dir_text() {
  return common::home_dir_text(common::HomeSource::environment_or_passwd);
}

std::optional<std::string> current_session_id() {
  // Order is priority; a value that is not UTF-8 is passed over like an unset one.
  for (const char* name : {"DORV_SESSION_ID", "CLAUDE_CODE_SESSION_ID"}) {
    auto v = common::env::get_nonempty(name);
    if (v && common::utf8::valid(*v)) return v;
  }
  return std::nullopt;
}

}  // namespace dorv::main
