#pragma once
// `dorv daemon ravelproc`: how far this installation uses the process broker, as text or JSON.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace dorv::daemon::entry {

// The version-2 service definition of this executable's version image, or null.
nlohmann::ordered_json servicedef_v2_status(const std::filesystem::path& services);
int render_ravelproc_status(const std::filesystem::path& state, bool json);

}  // namespace dorv::daemon::entry
