/*
 * Finds byte blobs by path in an external row table, scanned from the start; the views it returns
 * point at the table's own data and copy nothing.
 */
#include "core/assets.hpp"

#include <cstddef>

namespace dorv::assets::detail {
struct Row {
  std::string_view path;
  const unsigned char* data;
  // A pointer, so the length is read when a row is looked up.
  const std::size_t* size;
};
extern const Row kRows[];
extern const std::size_t kRowCount;
}  // namespace dorv::assets::detail

namespace dorv::assets {

std::optional<std::string_view> find(std::string_view path) {
  for (std::size_t i = 0; i < detail::kRowCount; ++i) {
    const auto& r = detail::kRows[i];
    if (r.path == path) return std::string_view(reinterpret_cast<const char*>(r.data), *r.size);
  }
  return std::nullopt;
}

std::vector<std::string_view> list() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < detail::kRowCount; ++i) out.push_back(detail::kRows[i].path);
  return out;
}

}  // namespace dorv::assets
