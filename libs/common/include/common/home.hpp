#pragma once
// The one home-directory lookup: USERPROFILE, else HOME (an empty value counts as unset), else,
// where the caller asks for it, the home folder of the effective user's passwd entry.
#include <filesystem>
#include <optional>
#include <string>

namespace common {

enum class HomeSource {
  environment,            // USERPROFILE, HOME
  environment_or_passwd,  // USERPROFILE, HOME, then the passwd entry
};

std::optional<std::filesystem::path> home_dir(
    HomeSource source = HomeSource::environment_or_passwd);
// The same folder as text, for callers that only join names to it.
std::optional<std::string> home_dir_text(HomeSource source = HomeSource::environment_or_passwd);

// The effective user's passwd entry (read with getpwuid_r, so threads do not share its buffer);
// none when there is no entry, with errno telling why where the lookup failed.
struct UserEntry {
  std::string name;
  std::string home;
  std::string shell;
};
std::optional<UserEntry> current_user_entry();

}  // namespace common
