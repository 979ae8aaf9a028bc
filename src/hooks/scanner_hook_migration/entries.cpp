/*
 * Recognises the scanner's own entries in hook configs and makes the scanner reachable by name.
 * expose_scanner_aliases first links an alias beside the `dorv` on PATH, then warns if the scanner
 * found on PATH is another build, and last fills the helper-bin folder of the version image and
 * returns its path. Trouble in the first two steps only produces warnings; without the folder
 * there is no result.
 */
#include "hooks/scanner_hook_migration/entries.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "core/wendl_activate/alias_link.hpp"
#include "entry/hot_reload.hpp"
#include "entry/version_dir.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::scanner_hook_migration {

using Json = nlohmann::ordered_json;

bool is_scanner_hook_entry(const Json& entry, std::string_view event) {
  if (!entry.is_object()) return false;
  // An entry with any further key, such as a timeout, is not taken for the scanner's own, so a
  // customised entry does not match.
  for (auto it = entry.begin(); it != entry.end(); ++it)
    if (it.key() != "type" && it.key() != "command") return false;
  const auto type = entry.find("type");
  const auto command = entry.find("command");
  if (type == entry.end() || command == entry.end() || !type->is_string() || *type != "command" ||
      !command->is_string())
    return false;
  std::string_view rest = command->get_ref<const std::string&>();
  // The exit suffix is cut off first, so a command matches with or without it.
  if (rest.size() > 19 && rest.ends_with(kExitSuffix)) rest.remove_suffix(kExitSuffix.size());
  // The event in the command has to be the one asked for: `--event PreToolUse` does not match
  // under another event.
  if (rest == "dorv-cmd-scan --event " + std::string(event)) return true;
  // The forms below name no event and count only for PreToolUse.
  if (event != "PreToolUse") return false;
  return rest == "dorv-cmd-scan" || rest == "dorv-block-bad-cmd" ||
         rest == "dorv tool run hooks/block-bad-cmd.py" ||
         rest == "& $env:DORV_EXE tool run hooks/block-bad-cmd.py";
}

void drop_empty_hook_groups(Json& groups) {
  if (!groups.is_array()) return;
  Json kept = Json::array();
  for (auto& g : groups) {
    // Only a group whose `hooks` is an empty array is dropped. Groups without that key, or of
    // another shape, are kept. The object test comes first because indexing another JSON type by
    // key would throw.
    const bool empty =
        g.is_object() && g.contains("hooks") && g["hooks"].is_array() && g["hooks"].empty();
    if (!empty) kept.push_back(std::move(g));
  }
  groups = std::move(kept);
}

namespace {
// Compares sizes first, so that most different files are told apart without reading them. Any
// error counts as different.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const auto sa = std::filesystem::file_size(a, ec);
  if (ec) return false;
  const auto sb = std::filesystem::file_size(b, ec);
  if (ec || sa != sb) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 16), by(1 << 16);
  // A file of 100,000 bytes takes two rounds, 65,536 and 34,464; the short read sets end of file
  // on both streams and ends the loop.
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
      return false;
  }
  // A stream that could not be opened or failed midway is not at end of file, so it does not pass
  // as equal.
  return x.eof() && y.eof();
}
}  // namespace

// Accepts `state/helper-bin` and `state/versions/<one folder>/helper-bin`. Paths are compared as
// written, without resolving symbolic links.
bool is_helper_bin_dir(const std::filesystem::path& folder, const std::filesystem::path& home) {
  const auto state = home / ".dorv" / "state";
  if (folder == state / "helper-bin") return true;
  return folder.filename() == "helper-bin" &&
         folder.parent_path().parent_path() == state / "versions";
}

std::optional<std::string> foreign_scanner_warning(const std::filesystem::path& exe,
                                                   const std::filesystem::path& home) {
  auto found = ravelproc::resolve_program("dorv-cmd-scan");
  if (!found) return std::nullopt;
  const std::filesystem::path scanner(*found);
  if (is_helper_bin_dir(scanner.parent_path(), home)) return std::nullopt;
  std::error_code ec;
  const auto self = std::filesystem::canonical(exe, ec);
  if (ec) return std::nullopt;
  auto folder = std::filesystem::canonical(scanner.parent_path(), ec);
  // If the folder cannot be resolved it is compared as found.
  if (ec) folder = scanner.parent_path();
  if (folder == self.parent_path()) return std::nullopt;  // the aliases beside this executable
  // The first test catches hard and symbolic links to this executable, the second plain copies of
  // it.
  if (std::filesystem::equivalent(scanner, self, ec) || same_bytes(scanner, self))
    return std::nullopt;
  return "dorv: warning: " + scanner.string() + " is first on PATH and is not this dorv (" +
         self.string() + "); its hooks will enforce that build's rules. Remove it or put " +
         self.parent_path().string() + " first.";
}

std::optional<std::string> expose_beside_path_dorv(const std::filesystem::path& exe) {
  auto found = ravelproc::resolve_program("dorv");
  if (!found) return std::nullopt;
  const std::filesystem::path dorv(*found);
  const auto folder = dorv.parent_path();
  // A result without a folder part gives no place to put the alias.
  if (folder.empty()) return std::nullopt;
  const auto target = folder / "dorv-cmd-scan";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and is subject to
  // the ownership test too.
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    // Another installation's scanner belongs to it; only our own is refreshed.
    const bool ours = std::filesystem::equivalent(dorv, exe, ec);
    // If it cannot be determined whose `dorv` this is, the existing file stays untouched.
    if (ec || !ours) return std::nullopt;
  }
  using M = wendl_activate::AliasMethod;
  auto linked = wendl_activate::install_alias_link(exe, target, {M::HardLink, M::Symlink, M::Copy});
  if (linked) return std::nullopt;
  return "cannot expose scanner beside " + folder.string() + ": " + linked.error().message();
}

std::optional<std::filesystem::path> expose_scanner_aliases(const std::filesystem::path& home) {
  const auto exe = hot_reload::current_exe_path();
  if (exe.empty()) return std::nullopt;
  if (exe.filename() != "dorv") return std::nullopt;  // a run under an alias name changes nothing
  // Runs before the foreign scanner check, so that check already sees an alias created or
  // refreshed here.
  if (auto w = expose_beside_path_dorv(exe)) common::log::warning("{}", *w);
  if (auto w = foreign_scanner_warning(exe, home)) std::fprintf(stderr, "%s\n", w->c_str());
  auto folder = version_dir::ensure_version_image(home, exe);
  if (!folder) return std::nullopt;
  const auto bin = *folder / "helper-bin";
  if (!version_dir::link_image_aliases(
          // safe-rm beside them: the removal guard sends the agent's deletions to it by name.
          *folder, bin, {"dorv-cmd-scan", "dorv-block-bad-cmd", "safe-rm"},
          {version_dir::LinkMethod::hard_link, version_dir::LinkMethod::copy}))
    return std::nullopt;
  return bin;
}

}  // namespace dorv::scanner_hook_migration
