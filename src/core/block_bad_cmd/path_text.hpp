#pragma once
// Paths of the hook's own files joined as text: the decision builds each once, where joining path
// objects part by part would split every prefix into its components again.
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

}  // namespace dorv::block_bad_cmd
