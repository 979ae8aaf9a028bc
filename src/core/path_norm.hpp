#pragma once
// One rule set for showing, comparing and canonicalising paths. Host paths here are POSIX; text in
// Windows spelling (a drive prefix, a leading backslash or any backslash) follows the Windows path
// grammar, so paths quoted from PowerShell or cmd text compare the way Windows would compare them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace dorv::path_norm {

using Path = std::filesystem::path;

// `\\?\C:\x` -> `C:\x`, `\\?\UNC\srv\x` -> `\\srv\x`; other verbatim forms stay.
Path strip_verbatim_prefix(const Path& p);
// The form shown in messages: no verbatim prefix, every `\` turned into `/`.
std::string display_path_slashes(const Path& p);
std::string to_forward_slashes(std::string_view s);
// Drops `.` steps and lets `..` remove a preceding normal name; no file-system access.
Path lexical_normalize(const Path& p);
// Two paths name the same place when their keys are equal byte for byte. Windows-spelled paths
// fold ASCII case; POSIX paths keep it (names compare byte for byte on this host).
std::string path_match_key(const Path& p);

common::Result<Path, std::error_code> canonicalize(const Path& p);
common::Result<Path, std::error_code> canonicalize_owned(Path p);
// Canonicalises the longest existing ancestor and appends the rest lexically; never fails.
Path canonicalize_lenient(const Path& p);

// An absolute POSIX path with no empty, "." or ".." step, no trailing slash and no backslash,
// whatever its bytes: lexically normal as written, and its parent is the text before its last "/".
bool plain_absolute_steps(std::string_view s);
// plain_absolute_steps, and in UTF-8.
bool plain_absolute(std::string_view s);
// canonicalize_lenient's answer as text for a plain absolute path (UTF-8, no backslash, no empty,
// "." or ".." step, no trailing slash), found without building path objects; none for any other
// path, which canonicalize_lenient itself answers.
std::optional<std::string> canonicalize_lenient_plain(std::string_view p);

// While one lives, canonicalize_lenient on this thread keeps the answers it found for every path
// and ancestor it asked the file system about. One hook decision asks after the same few folders
// many times, and nothing changes them while it decides; outside a decision nothing is kept.
class LenientMemo {
 public:
  LenientMemo();
  ~LenientMemo();
  LenientMemo(const LenientMemo&) = delete;
  LenientMemo& operator=(const LenientMemo&) = delete;

  struct Table;

 private:
  Table* table_;
  Table* outer_;
};

// How `<canonical folder>/<name>` stands, from one readlink: there and no link (its own canonical
// form), missing or out of reach (ENOENT, ENOTDIR, EACCES), or anything else (a link, another
// error), which the caller resolves whole.
enum class Step { plain, missing, other };
Step step_below_canonical(const std::string& path);

bool same_path(const Path& a, const Path& b);

// The name under which Windows opens a path: `x.json.` and `x.json::$DATA` give `x.json`.
Path strip_stream_and_trailing_dots(const Path& p);
// The program a command word names: file stem of its last piece (`C:\x\cmd.exe` -> `cmd`).
std::optional<std::string> program_stem(std::string_view text);

// The nearest folder, from `start` upward, that holds an entry ".git"; else `start` itself.
std::filesystem::path find_git_root(const std::filesystem::path& start);

}  // namespace dorv::path_norm
