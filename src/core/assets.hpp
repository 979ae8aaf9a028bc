#pragma once
// Documents compiled into the executable from assets/ (no file is read at run time).
#include <optional>
#include <string_view>
#include <vector>

namespace dorv::assets {

// The bytes of the asset at `path` (relative to assets/, "/" separated), or nullopt.
std::optional<std::string_view> find(std::string_view path);
// Every embedded path, in build order.
std::vector<std::string_view> list();

}  // namespace dorv::assets
