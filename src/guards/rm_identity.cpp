/*
 * Checks, before a shell command that deletes something, that the `rm` it would find is still the
 * session's shim. The environment decides first whether the check applies at all, then the command
 * is examined for a removal, and only then are PATH and the files inspected, so ordinary commands
 * cost no file access here. The result is a refusal text, or none to let the command continue.
 */
#include "guards/rm_identity.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>

#include "common/env.hpp"
#include "core/which/which.hpp"
#include "entry/version_dir.hpp"
#include "guards/block_bad_cmd_rm_redirect/rm_redirect.hpp"

namespace dorv::rm_identity {

namespace fs = std::filesystem;

namespace {

// The same file (a hard link of the image), or a copy with the same bytes.
bool same_executable(const fs::path& a, const fs::path& b) {
  // `stat` follows links, so a link to the image has the image's device and inode and matches
  // without any reading.
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  // Different sizes settle the matter before any bytes are read.
  if (sa.st_size != sb.st_size) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  char ba[1 << 16], bb[1 << 16];
  while (fa && fb) {
    // The last block is usually short: 100000 bytes arrive as 65536 and then 34464, so only the
    // count actually read is compared.
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    if (fa.gcount() != fb.gcount() || !std::equal(ba, ba + fa.gcount(), bb)) return false;
  }
  // Both files must have been read to their end. One that cannot be opened skips the loop without
  // reaching it, and so counts as different.
  return fa.eof() && fb.eof();
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// The order matters: the folder must exist before the PATH result is compared with it, and `found`
// must be set before its bytes are compared with the image.
std::optional<std::string> shim_identity_problem(std::string_view path_list,
                                                 const fs::path& shim_dir) {
  std::error_code ec;
  if (!shim_dir.is_absolute() || !fs::is_directory(shim_dir, ec))
    return fmt::format(
        "the session's rm shim folder {} is missing, so a deletion would bypass the rm guard; "
        "start the session again",
        shim_dir.string());
  const auto found = which::find_on_path_in("rm", path_list);
  // Folders are compared resolved, so PATH may name the shim folder through a link. The `rm` entry
  // itself is not resolved, since as a link it could lead out of that folder.
  if (!found || canonical_or_self(found->parent_path()) != canonical_or_self(shim_dir))
    return fmt::format(
        "`rm` on PATH is {}, not the session's rm shim in {}, so a deletion would bypass the rm "
        "guard; put {} first on PATH again",
        found ? found->string() : std::string("missing"), shim_dir.string(), shim_dir.string());
  const fs::path image = version_dir::image_exe_path(shim_dir.parent_path());
  if (!same_executable(*found, image))
    return fmt::format(
        "the rm shim {} is not this dorv version's executable {}; start the session again",
        found->string(), image.string());
  return std::nullopt;
}

std::optional<std::string> check_rm_shim_environment(std::string_view command,
                                                     const shell_ast::ParsedShellCommand& parsed,
                                                     std::optional<std::string_view> path_list) {
  if (common::env::get("DORV_SKIP_RM_IDENTITY")) return std::nullopt;
  const auto shim_dir = common::env::get_nonempty("DORV_RM_SHIM_DIR");
  // A launch whose shims could not be installed says why instead of announcing a folder.
  const auto failed = shim_dir ? std::nullopt : common::env::get_nonempty("DORV_RM_SHIM_FAILED");
  // Neither variable is set outside a session with shims, and then there is nothing to verify.
  if (!shim_dir && !failed) return std::nullopt;
  // When the parser gave up, its command list cannot be relied on, so a mere mention of a removal
  // program in the text counts as a deletion.
  const bool deletes =
      block_bad_cmd_rm_redirect::rewrite_first_removal(parsed.commands) ||
      (parsed.parser_gave_up && block_bad_cmd_rm_redirect::text_mentions_removal_program(command));
  if (!deletes) return std::nullopt;
  if (failed)
    return fmt::format(
        "the session's rm shim could not be installed ({}), so a deletion would bypass the rm "
        "guard; start the session again",
        *failed);
  // A missing PATH is treated as an empty one.
  return shim_identity_problem(path_list.value_or(""), fs::path(*shim_dir));
}

}  // namespace dorv::rm_identity
