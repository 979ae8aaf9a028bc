#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "test_support/command_output.hpp"
#include "common/sha256.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/graphics/png_write.hpp"
#include "ui/paste_image/paste.hpp"

namespace pi = dorv::paste_image;
namespace fs = std::filesystem;

namespace {
pi::ClipboardImage red_pixel() {
  return {1, 1, std::string("\xff\x00\x00\xff", 4)};
}
}  // namespace

TEST(PasteImage, FindsEncodedCtrlV) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\x1b[27;5;118~", true},   {"\x1b[27;5;86~", true},     {"\x1b[27;+5;118~", true},
      {"\x1b[27;6;118~", false},  {"\x1b[27;5;118;1~", false}, {"\x1b[27;5;118;~", false},
      {"\x1b[118;5u", true},      {"\x1b[118;69u", true},      {"\x1b[118;5:3u", false},
      {"\x1b[118;5:1u", true},    {"\x1b[118u", false},        {"\x1b[1099::118;5u", true},
      {"\x1b[1099:1:;5u", false}, {"\x1b[;5u", false},         {"\x1b[27;5;118", false},
      {"\x1b[", false},           {"\x1b[118;5x", false},      {"\x1b[99999999999;5u", false},
  };
  for (const auto& [seq, match] : cases) {
    const auto end = pi::find_ctrl_v_sequence(seq, 0);
    EXPECT_EQ(end.has_value(), match) << seq.substr(1);
    if (end) {
      EXPECT_EQ(*end, seq.size());
    }
  }
}

TEST(PasteImage, FilterReplacesCtrlVOutsidePastesWithTheSavedPath) {
  dorv::test::TempDir dir("dorv paste");  // a blank in the path: quoted in the frame
  fs::path folder_path;
  {
    pi::PasteFolder folder(dir.path());
    int reads = 0;
    pi::Paster paster{[&]() -> std::optional<pi::ClipboardImage> {
                        ++reads;
                        return red_pixel();
                      },
                      &folder};
    EXPECT_FALSE(pi::filter_ctrl_v(paster, "plain text", true, true, true));
    EXPECT_EQ(reads, 0);

    auto out = pi::filter_ctrl_v(paster,
                                 "a\x16"
                                 "b\x16",
                                 true, false, false);
    ASSERT_TRUE(out);
    folder_path = folder.path().value();
    struct stat st {};
    ASSERT_EQ(::stat(folder_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> files(fs::directory_iterator(folder_path), {});
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(*out, "a" + files[0].string() + "\nb" + files[1].string() + "\n");

    out = pi::filter_ctrl_v(paster, "\x1b[27;5;118~", false, true, true);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("\x1b[200~\"" + folder_path.string())) << *out;
    EXPECT_TRUE(out->ends_with(".png\"\x1b[201~")) << *out;

    // Inside a bracketed paste the byte is the user's text; a start without an end is not one.
    out = pi::filter_ctrl_v(paster, "\x1b[200~x\x16y\x1b[201~", true, true, true);
    EXPECT_EQ(*out, "\x1b[200~x\x16y\x1b[201~");
    reads = 0;
    out = pi::filter_ctrl_v(paster, "\x1b[200~x\x16yzzzzz", true, false, false);
    EXPECT_EQ(reads, 1);
  }
  EXPECT_FALSE(fs::exists(folder_path)) << "the launch's folder goes with it";

  // No image, or one that cannot be saved: the keystroke goes through unchanged.
  pi::PasteFolder folder(dir.path());
  pi::Paster none{[] { return std::optional<pi::ClipboardImage>(); }, &folder};
  EXPECT_EQ(pi::filter_ctrl_v(none, "\x16\x1b[118;5u", true, true, false), "\x16\x1b[118;5u");
  pi::Paster short_image{[] { return std::optional(pi::ClipboardImage{2, 2, "abc"}); }, &folder};
  EXPECT_EQ(pi::filter_ctrl_v(short_image, "\x16", true, true, false), "\x16");
  EXPECT_FALSE(pi::platform_clipboard_reader());
}

TEST(PasteImage, SaveErrors) {
  dorv::test::TempDir dir("dorv-paste");
  pi::PasteFolder folder(dir.path());
  const std::pair<pi::ClipboardImage, const char*> cases[] = {
      {{1ull << 32, 1, ""}, "clipboard image too wide"},
      {{1, 1ull << 32, ""}, "clipboard image too tall"},
      {{4294967295ull, 4294967295ull, "x"}, "clipboard image byte count does not match dimensions"},
      {{2, 1, std::string(7, 'x')}, "clipboard image byte count does not match dimensions"},
  };
  for (const auto& [img, text] : cases) {
    auto r = pi::save_clipboard_png(folder, img.width, img.height, img.rgba);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
  auto empty = pi::save_clipboard_png(folder, 0, 5, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("write clipboard png: "));

  // A folder of the expected name that others can enter is refused, not used.
  const auto user = dir.path() / ("dorv-" + std::to_string(::geteuid()));
  fs::create_directories(user);
  fs::permissions(user, fs::perms::all);
  pi::PasteFolder shared(dir.path());
  EXPECT_FALSE(shared.path());
}

TEST(PasteImage, PngDecodesToThePixels) {
  std::string rgba;
  for (int i = 0; i < 300 * 60; ++i) rgba += std::string{char(i), char(i >> 8), char(7), char(255)};
  auto png = dorv::graphics::encode_png_rgba(300, 60, rgba + "extra");
  ASSERT_TRUE(png);
  dorv::test::TempDir dir("dorv-png");
  dorv::test::write_file(dir.path() / "a.png", *png);
  // An independent reader: chunk CRCs checked, IDAT inflated, filter bytes removed.
  const std::string py =
      "import sys,zlib,struct,hashlib\n"
      "d=open(sys.argv[1],'rb').read();assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n';p=8;idat=b''\n"
      "while p<len(d):\n"
      " n,=struct.unpack('>I',d[p:p+4]);t=d[p+4:p+8];b=d[p+8:p+8+n]\n"
      " assert zlib.crc32(t+b)==struct.unpack('>I',d[p+8+n:p+12+n])[0]\n"
      " if t==b'IHDR': w,h,bd,ct=struct.unpack('>IIBB',b[:10])\n"
      " if t==b'IDAT': idat+=b\n"
      " p+=12+n\n"
      "r=zlib.decompress(idat);row=w*4+1\n"
      "px=b''.join(r[y*row+1:(y+1)*row] for y in range(h) if r[y*row]==0)\n"
      "print(w,h,bd,ct,hashlib.sha256(px).hexdigest())\n";
  dorv::test::write_file(dir.path() / "check.py", py);
  const auto out =
      dorv::test::command_output("python3 " + (dir.path() / "check.py").string() + " " + (dir.path() / "a.png").string());
  EXPECT_EQ(out, "300 60 8 6 " + common::sha256::hex(rgba) + "\n");
}
