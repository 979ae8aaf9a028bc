#pragma once
// The one home-directory lookup: USERPROFILE, else HOME (an empty value counts as unset), else,
// where the caller asks for it, the home folder of the effective user's passwd entry.
#include <filesystem>
#include <optional>

namespace common {

enum class HomeSource {
  environment,            // USERPROFILE, HOME
  environment_or_passwd,  // USERPROFILE, HOME, then the passwd entry
};

std::optional<std::filesystem::path> home_dir(
    HomeSource source = HomeSource::environment_or_passwd);

}  // namespace common
