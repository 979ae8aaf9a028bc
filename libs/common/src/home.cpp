/*
 * Finds the user's home directory from environment variables first, then, unless limited to the
 * environment, from the password database entry of the effective user.
 */
#include "common/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/env.hpp"

namespace common {

std::optional<std::string> home_dir_text(HomeSource source) {
  if (auto v = env::get_nonempty("USERPROFILE")) return v;
  if (auto v = env::get_nonempty("HOME")) return v;
  if (source == HomeSource::environment) return std::nullopt;
  if (auto u = current_user_entry(); u && !u->home.empty()) return std::move(u->home);
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir(HomeSource source) {
  auto text = home_dir_text(source);
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

std::optional<UserEntry> current_user_entry() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out);
    // On ERANGE the buffer doubles from 16 KiB up to 1 MiB; after that the error ends the search.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns its error code, so it is copied to errno for the caller. A user without
    // an entry gives rc 0 and a null `out`.
    if (rc != 0) errno = rc;
    if (rc != 0 || !out) return std::nullopt;
    break;
  }
  return UserEntry{out->pw_name ? out->pw_name : "", out->pw_dir ? out->pw_dir : "",
                   out->pw_shell ? out->pw_shell : ""};
}

}  // namespace common
