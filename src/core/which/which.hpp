#pragma once
// Turns a program name into the full path of an existing executable the way a shell does: a name
// with a folder part is checked as a path, a bare name is searched in the folders of a PATH list.
// Nothing here runs anything; a caller that gets no path reports the program missing in its own
// words.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::which {

struct FindError {
  enum class Kind { not_found, no_search_path };
  Kind kind = Kind::not_found;
  std::string message() const {
    return kind == Kind::not_found ? "program not found" : "no search path";
  }
  friend bool operator==(const FindError&, const FindError&) = default;
};

// Searches the process PATH; a name with a folder part is resolved against the current folder.
// Both are read afresh at each call.
common::Result<std::filesystem::path, FindError> find_on_path(const std::filesystem::path& name);

// Searches the given PATH-format text for a bare file name; nothing for an empty name or text,
// for a name with a folder part, or when the current folder cannot be read.
std::optional<std::filesystem::path> find_on_path_in(std::string_view name,
                                                     std::string_view path_list);

// Folder-major search of every candidate name of `program` (see program_name_candidates).
std::optional<std::filesystem::path> resolve_program_path(std::string_view program,
                                                          std::string_view path_list);

// "python" gives python3, python3.13 down to python3.8, then python; any other name itself.
std::vector<std::string> program_name_candidates(std::string_view program);

// The executable extensions of a PATHEXT value: the ";"-separated parts that begin with ".".
std::vector<std::string> parse_pathext(std::string_view value);

// The candidate file names of one name: the name alone when its extension is listed, else the
// name and then the name with each extension appended.
std::vector<std::string> extension_candidates(std::string_view file_name,
                                              const std::vector<std::string>& extensions);

// The folders of a PATH list, ":"-separated; an empty entry stays as an empty folder.
std::vector<std::string> split_path_list(std::string_view path_list);

}  // namespace dorv::which
