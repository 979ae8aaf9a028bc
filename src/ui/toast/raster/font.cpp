/*
 * Draws single glyphs with a FreeType library opened at run time, so a system without the library
 * or the font gets empty results instead of a failed start. The public functions share one face
 * made on first use. Setting a size or loading a glyph overwrites that face's state, so the lock
 * is held from setting the size until the glyph slot has been read.
 */
#include "ui/toast/raster/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <mutex>

#include "common/dl_library.hpp"

namespace dorv::toast::raster::font {
namespace {

constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

struct Api {
  FT_Error (*init)(FT_Library*) = nullptr;
  FT_Error (*new_face)(FT_Library, const char*, FT_Long, FT_Face*) = nullptr;
  FT_Error (*set_char_size)(FT_Face, FT_F26Dot6, FT_F26Dot6, FT_UInt, FT_UInt) = nullptr;
  FT_UInt (*char_index)(FT_Face, FT_ULong) = nullptr;
  FT_Error (*load_glyph)(FT_Face, FT_UInt, FT_Int32) = nullptr;
};

struct Font {
  Api api;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::mutex mu;  // a face is not shared between threads without one
};

// A failed load returns null, and font() keeps that answer, so it is not tried again.
Font* load() {
  auto handle = common::dl::open_local("libfreetype.so.6");
  if (!handle) return nullptr;
  auto* f = new Font;
  common::dl::Binder bind(*handle);
  bind(f->api.init, "FT_Init_FreeType");
  bind(f->api.new_face, "FT_New_Face");
  bind(f->api.set_char_size, "FT_Set_Char_Size");
  bind(f->api.char_index, "FT_Get_Char_Index");
  bind(f->api.load_glyph, "FT_Load_Glyph");
  if (!bind.complete() || f->api.init(&f->lib) != 0 ||
      f->api.new_face(f->lib, kFontPath, 0, &f->face) != 0) {
    delete f;
    return nullptr;
  }
  return f;
}

Font* font() {
  static Font* const f = load();  // once, on first use; kept for the process's life
  return f;
}

// FreeType takes sizes in 1/64 point, and at 72 dpi a point is a pixel: 14.4 px gives 922.
bool set_size(Font& f, float px) {
  return f.api.set_char_size(f.face, 0, static_cast<FT_F26Dot6>(std::lround(px * 64)), 72, 72) == 0;
}

}  // namespace

bool available() {
  return font() != nullptr;
}

float advance(char32_t c, float px) {
  auto* f = font();
  if (!f) return 0;
  std::lock_guard lock(f->mu);
  if (!set_size(*f, px)) return 0;
  if (f->api.load_glyph(f->face, f->api.char_index(f->face, c), FT_LOAD_DEFAULT) != 0) return 0;
  return static_cast<float>(f->face->glyph->advance.x) / 64.0f;
}

std::optional<Glyph> rasterise(char32_t c, float px) {
  auto* f = font();
  if (!f) return std::nullopt;
  std::lock_guard lock(f->mu);
  if (!set_size(*f, px)) return std::nullopt;
  if (f->api.load_glyph(f->face, f->api.char_index(f->face, c), FT_LOAD_RENDER) != 0)
    return std::nullopt;
  const auto* slot = f->face->glyph;
  const auto& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return std::nullopt;
  Glyph g;
  g.width = static_cast<int>(bm.width);
  g.height = static_cast<int>(bm.rows);
  g.xmin = slot->bitmap_left;
  // With the top 10 above the baseline and 13 rows, the bottom edge is at -3.
  g.ymin = slot->bitmap_top - g.height;
  g.advance = static_cast<float>(slot->advance.x) / 64.0f;
  g.coverage.resize(static_cast<std::size_t>(g.width) * g.height);
  // FreeType rows may be padded, so the source steps by pitch and the copy by width.
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      g.coverage[static_cast<std::size_t>(y) * g.width + x] = bm.buffer[y * bm.pitch + x];
  return g;
}

// The descender is negative, so half the sum centres the text: 1900 and -500 at 2000 units per em
// and 16 px give 5.6 pixels down from the centre line.
std::optional<float> baseline_offset(float px) {
  auto* f = font();
  if (!f || f->face->units_per_EM == 0) return std::nullopt;
  return static_cast<float>(f->face->ascender + f->face->descender) *
         (px / static_cast<float>(f->face->units_per_EM)) / 2.0f;
}

}  // namespace dorv::toast::raster::font
