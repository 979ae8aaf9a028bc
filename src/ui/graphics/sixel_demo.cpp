/*
 * Decodes JPEG data, scales pictures and encodes them as Sixel, and prints a demo picture on
 * standard output. The demo runs top down: run_sixel_demo asks for the terminal width,
 * render_sixel_demo turns it into a pixel box, decode_demo_image decodes and fits the bundled
 * picture, and encode_sixel reduces it to a small palette and writes the bands. decode_jpeg,
 * fit_into and encode_sixel also serve the graphics header. Pixels are passed along as tightly
 * packed RGBA, four bytes each, row by row.
 */
#include "ui/graphics/sixel_demo.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
// jpeglib needs stdio first.
#include <jpeglib.h>

#include "common/error.hpp"
#include "core/assets.hpp"

namespace dorv::graphics {

namespace {

// mgr has to stay the first member: libjpeg only knows a pointer to it, and on_jpeg_error casts
// that pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. The
// message is formatted before the jump, while cinfo still describes the error.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// The libjpeg calls. An error longjmps back into this frame, so it holds no object with a
// destructor: the image and the row buffer belong to the caller.
bool run_decode(jpeg_decompress_struct& cinfo, JpegError& err, std::string_view bytes,
                RgbaImage& img, std::vector<unsigned char>& row) {
  // Returns 0 when first called and 1 after a jump from on_jpeg_error. It comes before the first
  // libjpeg call so that an error in any of them has a place to land.
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Must sit between the two calls around it: reading the header sets a default colour space, and
  // starting the decompression fixes the choice along with the output size used below.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  row.resize(static_cast<size_t>(img.width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Saved before the read, because jpeg_read_scanlines advances output_scanline.
    auto y = cinfo.output_scanline;
    unsigned char* p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
    for (std::uint32_t x = 0; x < img.width; ++x) {
      auto* dst = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      dst[0] = row[x * 3];
      dst[1] = row[x * 3 + 1];
      dst[2] = row[x * 3 + 2];
      dst[3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace

common::Result<RgbaImage> decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // Fills in all the default handlers, so it has to run before error_exit is replaced.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  RgbaImage img;
  std::vector<unsigned char> row;
  bool ok = run_decode(cinfo, err, bytes, img, row);
  // Runs after success and failure alike, since a jump skips the rest of run_decode. The error
  // text lives in err, so it outlasts this call.
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return common::fail(err.text);
  return img;
}

namespace {

// The weight is 1 at the centre, 0 at the other whole distances and from 3 outwards, and negative
// in places: about -0.135 at 1.5. The first test avoids dividing 0 by 0.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One separable pass along x (horizontal) or y.
RgbaImage resample(const RgbaImage& src, std::uint32_t dw, std::uint32_t dh, bool horizontal) {
  RgbaImage dst{dw, dh, std::vector<std::uint8_t>(static_cast<size_t>(dw) * dh * 4)};
  std::uint32_t sn = horizontal ? src.width : src.height;
  std::uint32_t dn = horizontal ? dw : dh;
  double scale = static_cast<double>(sn) / dn;
  // When shrinking, the filter widens with the scale so that all source pixels contribute: 1200 to
  // 300 has scale 4 and reaches 12 pixels to each side. When enlarging it stays at 3.
  double support = 3.0 * std::max(scale, 1.0);
  double fscale = std::max(scale, 1.0);
  for (std::uint32_t i = 0; i < dn; ++i) {
    // Maps pixel centres, not corners: at scale 4, output pixel 0 is centred on 2.0, midway
    // between the centres of source pixels 1 and 2.
    double center = (i + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(static_cast<int>(sn) - 1, static_cast<int>(std::ceil(center + support)));
    std::vector<double> w;
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
      double v = lanczos3((k + 0.5 - center) / fscale);
      w.push_back(v);
      sum += v;
    }
    // Dividing by the sum makes up for weights cut off at the picture's edges, so a flat colour
    // stays flat there.
    if (sum == 0) sum = 1;
    std::uint32_t other = horizontal ? dh : dw;
    // The weights depend only on i, so one set serves the whole row or column of output pixels.
    for (std::uint32_t j = 0; j < other; ++j) {
      double acc[4] = {0, 0, 0, 0};
      for (int k = lo; k <= hi; ++k) {
        std::uint32_t sx = horizontal ? static_cast<std::uint32_t>(k) : j;
        std::uint32_t sy = horizontal ? j : static_cast<std::uint32_t>(k);
        const auto* p = &src.pixels[(static_cast<size_t>(sy) * src.width + sx) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * w[static_cast<size_t>(k - lo)];
      }
      std::uint32_t dx = horizontal ? i : j;
      std::uint32_t dy = horizontal ? j : i;
      auto* q = &dst.pixels[(static_cast<size_t>(dy) * dw + dx) * 4];
      // The negative weights can push a value below 0 or above 255 near sharp edges, so it is
      // clamped before narrowing.
      for (int c = 0; c < 4; ++c)
        q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c] / sum), 0L, 255L));
    }
  }
  return dst;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> demo_box(bool size_known, std::uint16_t columns) {
  std::uint32_t w = 640;
  // 100 columns give 800x450, 20 columns are raised to 240x135, and an unknown or zero width keeps
  // 640x360.
  if (size_known && columns != 0) w = std::clamp<std::uint32_t>(columns * 8u, 240u, 960u);
  return {w, w * 9 / 16};
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t bw,
                                                 std::uint32_t bh) {
  // The tighter side decides: 1600x900 in a 520x72 box scales by 0.08 to 128x72. The width and
  // height must not be 0.
  double s = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
  // A very flat picture keeps at least one pixel: 3000x2 in 300x72 scales by 0.1, and a height of
  // 0.2 would round to 0.
  auto fw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * s)));
  auto fh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * s)));
  return {std::min(fw, bw), std::min(fh, bh)};
}

common::Result<RgbaImage> decode_demo_image(std::uint32_t width, std::uint32_t height) {
  auto bytes = assets::find("graphics/hero-dorv.jpg");
  if (!bytes) return common::fail("failed to decode bundled graphics image: missing");
  auto img = decode_jpeg(*bytes);
  if (!img)
    return common::fail("failed to decode bundled graphics image: " + img.error().message());
  return fit_into(*img, width, height);
}

// Keeps the aspect ratio and also enlarges a picture smaller than the box, so the result may be
// narrower or lower than the box but not larger.
RgbaImage fit_into(const RgbaImage& image, std::uint32_t box_width, std::uint32_t box_height) {
  if (image.width == box_width && image.height == box_height) return image;
  auto [fw, fh] = fit_size(image.width, image.height, box_width, box_height);
  if (fw == image.width && fh == image.height) return image;
  // The width is scaled first with the height untouched; the second pass then works on that
  // narrower picture.
  auto horizontal = resample(image, fw, image.height, true);
  return resample(horizontal, fw, fh, false);
}

namespace {

constexpr std::size_t kMaxSixelColours = 48;

// Median cut over the image's own colours: the box with the widest channel is split at its
// median until there are `max` boxes; each pixel takes its box's mean colour. No dithering.
struct Quantised {
  std::vector<std::array<std::uint8_t, 3>> palette;
  // One byte per pixel holds the box number, so a palette must not exceed 256 entries.
  std::vector<std::uint8_t> index;  // per pixel
};
Quantised median_cut(const RgbaImage& img, std::size_t max) {
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  // Holds pixel numbers, and each box is a range of this list. Splitting reorders only these
  // numbers, so the picture itself stays as it is.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  struct Box {
    std::size_t begin, end;
  };
  auto channel = [&](std::uint32_t px, int c) { return img.pixels[std::size_t{px} * 4 + c]; };
  auto widest = [&](const Box& b, int& which) {
    int best = -1;
    for (int c = 0; c < 3; ++c) {
      std::uint8_t lo = 255, hi = 0;
      for (std::size_t i = b.begin; i < b.end; ++i) {
        lo = std::min(lo, channel(order[i], c));
        hi = std::max(hi, channel(order[i], c));
      }
      // The strict comparison gives a tie to the earlier channel, and starting at -1 means which
      // gets set even when the spread is 0.
      if (hi - lo > best) {
        best = hi - lo;
        which = c;
      }
    }
    return best;
  };
  std::vector<Box> boxes{{0, n}};
  while (boxes.size() < max) {
    // One past the last box stands for no choice yet; only a box with a spread above 0 replaces
    // it.
    std::size_t pick = boxes.size();
    int pick_range = 0, pick_channel = 0;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      int c = 0;
      const int range = boxes[b].end - boxes[b].begin > 1 ? widest(boxes[b], c) : 0;
      if (range > pick_range) {
        pick = b;
        pick_range = range;
        pick_channel = c;
      }
    }
    if (pick == boxes.size()) break;  // every box holds one colour
    auto& box = boxes[pick];
    // A chosen box has at least two pixels, so both halves are non-empty: a range from 0 to 5
    // splits into 2 and 3 pixels.
    const auto mid = box.begin + (box.end - box.begin) / 2;
    // Only partitions around mid, which is cheaper than sorting and enough here; pixels of equal
    // value can land on both sides.
    std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(box.begin),
                     order.begin() + static_cast<std::ptrdiff_t>(mid),
                     order.begin() + static_cast<std::ptrdiff_t>(box.end),
                     [&](std::uint32_t a, std::uint32_t b) {
                       return channel(a, pick_channel) < channel(b, pick_channel);
                     });
    // Growing the vector may move its elements and leave the reference box dangling, so the next
    // line goes through the index again.
    boxes.push_back({mid, box.end});
    boxes[pick].end = mid;
  }
  Quantised q;
  q.index.resize(n);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    std::array<std::uint64_t, 3> sum{};
    for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
      for (int c = 0; c < 3; ++c) sum[c] += channel(order[i], c);
      q.index[order[i]] = static_cast<std::uint8_t>(b);
    }
    const auto count = std::max<std::size_t>(1, boxes[b].end - boxes[b].begin);
    q.palette.push_back({static_cast<std::uint8_t>(sum[0] / count),
                         static_cast<std::uint8_t>(sum[1] / count),
                         static_cast<std::uint8_t>(sum[2] / count)});
  }
  return q;
}

}  // namespace

common::Result<std::string> encode_sixel(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0) return common::fail("empty image");
  // The pixel lookups below are unchecked, so the buffer size has to be settled here.
  if (img.pixels.size() != std::size_t{img.width} * img.height * 4)
    return common::fail("the pixel buffer does not hold width x height RGBA pixels");
  const auto q = median_cut(img, kMaxSixelColours);
  const auto& idx = q.index;
  const int colours = static_cast<int>(q.palette.size());
  std::vector<bool> used(q.palette.size(), true);
  std::string out = fmt::format("\x1bPq\"1;1;{};{}", img.width, img.height);
  // Sixel colour parts run from 0 to 100: 255 gives 100 and 128 gives 12927 / 255 = 50.
  auto percent = [](std::uint8_t v) { return (v * 100 + 127) / 255; };
  for (int c = 0; c < colours; ++c)
    out += fmt::format("#{};2;{};{};{}", c, percent(q.palette[c][0]), percent(q.palette[c][1]),
                       percent(q.palette[c][2]));
  // A band is six pixel rows high. In a shorter last band the missing rows simply leave their bits
  // at 0.
  for (std::uint32_t band = 0; band < img.height; band += 6) {
    bool first = true;
    for (int c = 0; c < colours; ++c) {
      if (!used[c]) continue;
      std::string row;
      bool any = false;
      // No output character is 0, so the first column always starts a new run, and the flush it
      // causes sees run == 0 and writes nothing.
      char prev = 0;
      int run = 0;
      auto flush = [&] {
        if (run == 0) return;
        // A repeat such as "!4~" takes three characters, so it pays only from four equal ones
        // upwards.
        if (run > 3)
          row += fmt::format("!{}{}", run, prev);
        else
          row.append(static_cast<size_t>(run), prev);
      };
      for (std::uint32_t x = 0; x < img.width; ++x) {
        int bits = 0;
        for (int k = 0; k < 6 && band + k < img.height; ++k)
          if (idx[(static_cast<size_t>(band) + k) * img.width + x] == c) bits |= 1 << k;
        any = any || bits;
        // Bit 0 is the top row of the band: the first and third rows set give 1 + 4 = 5, hence
        // character 68, "D".
        char ch = static_cast<char>(63 + bits);
        if (ch == prev)
          ++run;
        else {
          flush();
          prev = ch;
          run = 1;
        }
      }
      // A colour absent from this band writes nothing, not even its selector.
      if (!any) continue;
      flush();
      // "$" returns to the left edge of the same band so that the next colour fills in its own
      // pixels; "-" below moves on to the next band.
      if (!first) out += '$';
      out += fmt::format("#{}", c) + row;
      first = false;
    }
    out += '-';
  }
  out += "\x1b\\";
  return out;
}

common::Result<std::string> render_sixel_demo(bool size_known, std::uint16_t columns) {
  auto [w, h] = demo_box(size_known, columns);
  auto img = decode_demo_image(w, h);
  if (!img) return std::unexpected(img.error());
  auto sixel = encode_sixel(*img);
  if (!sixel) return std::unexpected(sixel.error());
  return *sixel + "\ndorv Sixel demo: hero-dorv\n";
}

int run_sixel_demo() {
  winsize ws{};
  // Fails when standard output is not a terminal, such as a pipe; the demo then uses the default
  // width.
  bool known = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
  auto text = render_sixel_demo(known, known ? ws.ws_col : 0);
  if (!text) {
    std::fprintf(stderr, "error: failed to render Sixel demo: %s\n",
                 text.error().message().c_str());
    return 1;
  }
  // Output is buffered, so a write error may show up only at the flush; both are checked before
  // reporting success.
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "error: failed to write Sixel demo: write failed\n");
    return 1;
  }
  return 0;
}

}  // namespace dorv::graphics
