#pragma once
// Path words of the analysers: `~` expansion and the lexical clean-up of a written path. Both are
// pure text operations and accept Windows and POSIX spellings alike.
#include <optional>
#include <string>
#include <string_view>

namespace dorv::shell_ast::paths {

// `~`, `~/rest` or `~\rest` against the home directory; nothing for other forms or no home.
std::optional<std::string> expand_tilde(std::string_view word,
                                        const std::optional<std::string>& home);

// Drops empty and `.` steps and resolves `..` lexically; never goes above a root or drive. The
// separator is `\` when the path has a drive prefix or holds a backslash, else `/`.
std::string normalize_path(std::string_view path);

// True when the text is absolute as written: a leading `/` or `\`, or a drive letter and `:`.
bool is_absolute_written(std::string_view path);

}  // namespace dorv::shell_ast::paths
