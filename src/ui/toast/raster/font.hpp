#pragma once
// DejaVu Sans Mono through FreeType, both loaded on the first card painted (never at start-up).
#include <cstdint>
#include <optional>
#include <vector>

namespace dorv::toast::raster::font {

struct Glyph {
  int width = 0, height = 0;
  int xmin = 0, ymin = 0;  // ymin: the bitmap's bottom edge above the baseline
  float advance = 0;
  std::vector<std::uint8_t> coverage;
};

bool available();
float advance(char32_t c, float px);
std::optional<Glyph> rasterise(char32_t c, float px);
// (ascender + descender) x px / units per em; none without line metrics.
std::optional<float> baseline_offset(float px);

}  // namespace dorv::toast::raster::font
