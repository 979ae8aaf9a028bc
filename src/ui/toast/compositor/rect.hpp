#pragma once
// A rectangle of terminal cells, 0-based.
#include <algorithm>
#include <cstdint>

namespace dorv::toast {

struct Rect {
  std::uint16_t row = 0, col = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Inside when col is in [col, col + width) and row in [row, row + height), the ends saturating
// at 65535.
constexpr bool rect_contains(const Rect& r, std::uint32_t col, std::uint32_t row) {
  const std::uint32_t right = std::min<std::uint32_t>(65535, std::uint32_t{r.col} + r.width);
  const std::uint32_t bottom = std::min<std::uint32_t>(65535, std::uint32_t{r.row} + r.height);
  return col >= r.col && col < right && row >= r.row && row < bottom;
}

}  // namespace dorv::toast
