#pragma once
// `dorv extern trust`: records, lists and revokes the trust a repository gives the hooks of an
// external checkout beside it (keyed by the checkout's directory name and its origin URL).
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli/nested_sets.hpp"

namespace dorv::extern_trust {

int run_extern_trust(const std::optional<cli::ExternTrustArgs>& args);
std::string describe_extern_dirs(const std::filesystem::path& repository);

}  // namespace dorv::extern_trust
