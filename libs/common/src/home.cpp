#include "common/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/env.hpp"

namespace common {

std::optional<std::filesystem::path> home_dir(HomeSource source) {
  if (auto v = env::get_nonempty("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = env::get_nonempty("HOME")) return std::filesystem::path(*v);
  if (source == HomeSource::environment) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return std::nullopt;
}

}  // namespace common
