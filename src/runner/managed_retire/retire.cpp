/*
 * Deletes a named file from a folder only if it is a regular file of valid UTF-8 text containing
 * the marker; a failed check, read or removal returns false.
 */
#include "runner/managed_retire/retire.hpp"

#include <system_error>

#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::managed_retire {

bool retire_managed_file(const std::filesystem::path& folder, std::string_view name) {
  const auto path = folder / std::filesystem::path(std::string(name));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // Managed files are small; anything larger is not ours.
  auto text = common::read_file(path, 16u << 20);
  if (!text || !common::utf8::valid(*text)) return false;
  if (text->find(kManagedMarker) == std::string::npos) return false;
  // remove returns false without an error when the path is already gone.
  return std::filesystem::remove(path, ec) && !ec;
}

}  // namespace dorv::managed_retire
