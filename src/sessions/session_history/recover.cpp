#include "sessions/session_history/recover.hpp"

namespace dorv::session_history::recover {

bool has_jsonl_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

}  // namespace dorv::session_history::recover
