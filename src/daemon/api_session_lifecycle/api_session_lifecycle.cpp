#include "daemon/api_session_lifecycle/api_session_lifecycle.hpp"

#include <array>

namespace dorv::daemon::api_session_lifecycle {
namespace {
constexpr std::array<std::string_view, 5> kOrigins = {"cli", "mcp", "daemon", "test", "unknown"};
}
std::string_view session_origin_name(SessionOrigin o) {
  return kOrigins[static_cast<std::size_t>(o)];
}

strict_json::Status deserialize_session_origin(strict_json::Reader& r, SessionOrigin& out) {
  auto i = r.read_variant(kOrigins);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<SessionOrigin>(*i);
  return {};
}

strict_json::Result<SessionOrigin> session_origin_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOrigins.size(); ++i)
    if (kOrigins[i] == name) return static_cast<SessionOrigin>(i);
  strict_json::Reader r = strict_json::Reader::document("null");
  return std::unexpected(r.unknown_variant(name, kOrigins));
}
}  // namespace dorv::daemon::api_session_lifecycle
