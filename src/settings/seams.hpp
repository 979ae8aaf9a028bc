#pragma once
// Thin local stand-ins for services that program entry provides (home directory, atomic state-file
// write). They follow the same rules and are replaced by the entry's own once it lands.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dorv::settings::seam {

// USERPROFILE, else HOME; nullopt when neither is set and non-empty.
std::optional<std::filesystem::path> home_dir();

// Write to an O_EXCL temporary sibling, fsync, rename over the target, fsync the folder.
// On failure the previous file stays whole and the temporary is removed.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace dorv::settings::seam
