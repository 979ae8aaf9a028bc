#include "daemon/sessions/sessions.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <atomic>
#include <vector>

#include "daemon/state_files/state_files.hpp"

namespace dorv::daemon::sessions {

namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_session_counter{1};
}  // namespace

std::string new_session_id() {
  return "sess-" + std::to_string(common::unix_ms_now()) + "-" +
         std::to_string(g_session_counter.fetch_add(1));
}

bool valid_session_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

common::Result<std::string> resolve_session_ref(const fs::path& state, std::string_view ref) {
  const std::string not_found = "session '" + std::string(ref) + "' not found";
  if (!valid_session_id(ref)) return common::fail(not_found);
  std::error_code ec;
  if (fs::exists(state / "sessions" / (std::string(ref) + ".json"), ec)) return std::string(ref);
  std::vector<std::string> names, prefixes;
  for (const auto& s : state_files::read_session_snapshots(state, false)) {
    if (s.name && *s.name == ref) names.push_back(s.id);
    if (s.id.rfind(ref, 0) == 0) prefixes.push_back(s.id);
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
  };
  if (names.size() == 1) return names[0];
  if (names.size() > 1)
    return common::fail("ambiguous name '" + std::string(ref) + "': matches " + join(names));
  if (prefixes.size() == 1) return prefixes[0];
  if (prefixes.size() > 1)
    return common::fail("ambiguous prefix '" + std::string(ref) + "': matches " + join(prefixes));
  return common::fail(not_found);
}

}  // namespace dorv::daemon::sessions
