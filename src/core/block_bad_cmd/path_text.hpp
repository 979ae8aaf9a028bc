#pragma once
// Paths of the hook's own files joined as text: the decision builds each once, where joining path
// objects part by part would split every prefix into its components again.
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace dorv::block_bad_cmd {

// `base / relative` as the path operator joins a relative part (no separator after an empty base
// or one that already ends in "/"), as a string.
inline std::string join_relative(std::string base, std::string_view relative) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += relative;
  return base;
}

// stat(2) of a path given as text, read as fs::exists, fs::is_regular_file and fs::is_directory
// read it (any failure is "not there"), without building a path object.
inline bool exists_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
inline bool is_regular_file_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
inline bool is_directory_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace dorv::block_bad_cmd
