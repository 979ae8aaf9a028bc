// Finding and installing Google's Antigravity CLI.
#include <fmt/core.h>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "settings/harness_install/install.hpp"
#include "settings/harness_install/temp_home.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::harness_install {
namespace fs = std::filesystem;

AgyInstallerSource default_agy_installer() {
  // No digest of Google's script is pinned yet, so no download of it may run.
  return {"https://antigravity.google/cli/install.sh", ""};
}

// locate_harness_binary takes a regular file at the default location, while here the path goes
// through find_executable_in. With XDG_DATA_HOME unset and HOME=/home/u, that path is
// /home/u/.local/share/agy/bin/agy.
std::optional<fs::path> locate_agy() {
  if (auto found = find_executable("agy")) return found;
  if (auto loc = default_location(HarnessKind::Antigravity)) {
    if (auto hit = find_executable_in(loc->string(), "")) return hit;
  }
  return std::nullopt;
}

// run_inherited starts from an empty environment when it is given a list, so a variable the script
// needs must be added here or the script will not see it.
AgyInstallerCommand agy_install_command(const fs::path& home, const fs::path& script) {
  AgyInstallerCommand c;
  c.argv = {"/bin/sh", script.string()};
  c.cwd = home;
  // Exactly what the script needs and nothing of ours: no credential of this process reaches it.
  c.env = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  // default_location reads XDG_DATA_HOME too, so passing it on shows the installer the same value
  // that the search for agy uses afterwards. A value that is not valid UTF-8 is left out.
  for (const char* name : {"XDG_DATA_HOME", "TMPDIR"})
    if (auto v = common::env::get(name); v && common::utf8::valid(*v)) c.env.emplace_back(name, *v);
  return c;
}

common::Result<fs::path> install_agy(const AgyInstallerSource& source) {
  // Tested before the fetch, so a source without a digest causes no network access.
  if (source.sha256.empty())
    return common::fail(fmt::format(
        "the Antigravity CLI installer is not available in this build (no pinned installer "
        "digest). See {}",
        kAntigravityHelpPage));
  auto body = fetch_installer_script(source.url, "Google's");
  if (!body) return std::unexpected(body.error());
  // The digest covers the same bytes that are written to the script file below. The comparison is
  // on text, so a pinned digest must be spelled as sha256::hex spells it, letter case included.
  const std::string digest = common::sha256::hex(*body);
  if (digest != source.sha256)
    return common::fail(
        fmt::format("Google's Antigravity installer has changed (sha256 {}). See {}", digest,
                    kAntigravityHelpPage));
  auto home = common::home_dir();
  if (!home) return common::fail(std::string("cannot find the user home directory"));
  auto dir = vantor_api::platform::fs::temp_dir();
  if (!dir) return common::fail(dir.error().message());
  const fs::path script = dir->path() / "install.sh";
  if (auto w = common::atomic_file::write(script, *body, 0600, common::atomic_file::Sync::scratch);
      !w)
    return common::fail(w.error().message());
  const auto cmd = agy_install_command(*home, script);
  auto code = run_inherited(cmd.argv, cmd.cwd, cmd.env, installer_time_limit());
  if (!code) return std::unexpected(code.error());
  if (*code != 0)
    return common::fail(fmt::format("Google's Antigravity installer exited with {}", *code));
  // Exit status 0 is not enough: success also needs agy to be found.
  if (auto agy = locate_agy()) return *agy;
  return common::fail(
      fmt::format("agy was not found after installation. See {}", kAntigravityHelpPage));
}

}  // namespace dorv::harness_install
