#pragma once
// Ctrl+V with an image on the clipboard: the image saved as a PNG in a folder of this user alone
// and its path typed into the agent's input instead of the keystroke. Without an image the
// keystroke goes through unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::paste_image {

// ESC "[200~", the text (in double quotes when it holds white space), ESC "[201~".
std::string bracketed_paste_text(std::string_view text);

struct ClipboardImage {
  std::uint64_t width = 0, height = 0;
  std::string rgba;  // 4 bytes a pixel, row after row
};
// The current clipboard image, or none (no image, the clipboard busy, a format not converted).
using ClipboardReader = std::function<std::optional<ClipboardImage>()>;

// The folder pasted images of this launch go to: `<tmp>/dorv-<uid>/dorv-clipboard-<pid>`, 0700,
// refused unless it is this user's own. Removed with its files when the launch ends.
class PasteFolder {
 public:
  explicit PasteFolder(std::filesystem::path temp_root);
  ~PasteFolder();
  PasteFolder(const PasteFolder&) = delete;
  PasteFolder& operator=(const PasteFolder&) = delete;
  // Made on first use.
  common::Result<std::filesystem::path> path();

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> made_;
};

// "paste-{pid}-{nanos}.png" in the folder, an 8-bit RGBA PNG of the image.
common::Result<std::filesystem::path> save_clipboard_png(PasteFolder& folder, std::uint64_t width,
                                                         std::uint64_t height,
                                                         std::string_view rgba);

// The path framed as a bracketed paste, or followed by "\n".
std::string image_path_text(const std::filesystem::path& path, bool bracketed);

struct Paster {
  ClipboardReader read;
  PasteFolder* folder = nullptr;
};
// None when the clipboard has no image; an error when it could not be saved; else the text.
std::optional<common::Result<std::string>> paste_clipboard_image(const Paster& paster,
                                                                 bool bracketed);

// An encoded Ctrl+V key ("ESC[27;5;118~", "ESC[118;5u" and their kin) at `pos`: the position
// after its final byte.
std::optional<std::size_t> find_ctrl_v_sequence(std::string_view input, std::size_t pos);

// The input with every Ctrl+V (the raw 0x16 byte with `raw`, an encoded key with `sequences`)
// outside bracketed pastes replaced by the typed path of a pasted image. Untouched input is
// returned as it came, without a copy.
std::optional<std::string> filter_ctrl_v(const Paster& paster, std::string_view input, bool raw,
                                         bool sequences, bool bracketed);

// Every platform clipboard reader this build has; none on a host without one.
ClipboardReader platform_clipboard_reader();

}  // namespace dorv::paste_image
