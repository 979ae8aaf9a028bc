/*
 * Replaces a Ctrl+V keystroke in terminal input with the path of a PNG made from the clipboard
 * image. filter_ctrl_v scans the input; for a key it finds, raw byte or encoded sequence,
 * paste_clipboard_image asks the Paster's reader for an image, save_clipboard_png writes it into
 * the PasteFolder and image_path_text frames the path. When there is no image or saving fails, the
 * key's own bytes stay in the output. The Paster holds a bare pointer to the PasteFolder, so the
 * folder has to outlive its use.
 */
#include "ui/paste_image/paste.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/utf8.hpp"
#include "ui/graphics/png_write.hpp"

namespace dorv::paste_image {
namespace {

constexpr std::string_view kStart = "\x1b[200~";
constexpr std::string_view kEnd = "\x1b[201~";

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (common::utf8::white_space_len(s, i)) return true;
    const auto n = common::utf8::sequence_length(s, i);
    // A length of zero still moves one byte on, so the loop ends on malformed UTF-8 too.
    i += n ? n : 1;
  }
  return false;
}

// A folder of this user that nobody else can enter, made 0700 when missing.
common::Result<void> own_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(common::Error{"create " + dir.string() + ": " + std::strerror(errno)});
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in the folder's place fails the directory
  // test instead of being followed. A folder that already existed must pass the same test: mode
  // 0700 passes, 0750 does not.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(common::Error{"inspect " + dir.string() + ": " + std::strerror(errno)});
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(common::Error{dir.string() + " is not a private folder of this user"});
  return {};
}

// Empty fields are kept and the result has at least one element, even for an empty string, so
// callers may read element 0 unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    out.push_back(
        s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::optional<std::uint32_t> field(std::string_view s) {
  return common::parse_decimal<std::uint32_t>(s, common::LeadingPlus::allowed);
}
// The encoded modifier is 1 plus a bit mask in which Ctrl is 4. Caps Lock (64) and Num Lock (128)
// are masked out, so 5, 69, 133 and 197 pass, while Ctrl+Shift (6) does not.
bool ctrl_modifier(std::string_view s) {
  const auto m = field(s);
  return m && (*m & ~std::uint32_t{64 | 128}) == 5;
}
// Setting bit 32 folds the capital: 86 ('V') and 118 ('v') both give 118.
bool v_key(std::optional<std::uint32_t> k) {
  return k && (*k | 32) == 118;
}

}  // namespace

std::string bracketed_paste_text(std::string_view text) {
  std::string out(kStart);
  if (has_white_space(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += text;
  }
  out += kEnd;
  return out;
}

PasteFolder::PasteFolder(std::filesystem::path temp_root) : root_(std::move(temp_root)) {}

// Removes just the per-process folder; the per-user folder above it may be in use by other
// launches. The error code overload keeps a failed removal from throwing out of the destructor.
PasteFolder::~PasteFolder() {
  if (!made_) return;
  std::error_code ec;
  std::filesystem::remove_all(*made_, ec);
}

common::Result<std::filesystem::path> PasteFolder::path() {
  if (made_) return *made_;
  const auto user = root_ / ("dorv-" + std::to_string(::geteuid()));
  if (auto r = own_folder(user); !r) return std::unexpected(r.error());
  const auto dir = user / ("dorv-clipboard-" + std::to_string(::getpid()));
  if (auto r = own_folder(dir); !r) return std::unexpected(r.error());
  // Remembered only after both folders passed, so a failed call is tried afresh next time and the
  // destructor never removes a refused folder.
  made_ = dir;
  return dir;
}

common::Result<std::filesystem::path> save_clipboard_png(PasteFolder& folder, std::uint64_t width,
                                                         std::uint64_t height,
                                                         std::string_view rgba) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (width > kMax) return std::unexpected(common::Error{"clipboard image too wide"});
  if (height > kMax) return std::unexpected(common::Error{"clipboard image too tall"});
  // Both below 2^32: width x height x 4 fits 64 bits only when the product is checked.
  const std::uint64_t pixels = width * height;
  // Dividing the buffer size avoids multiplying pixels by 4, which could overflow. A 2 x 2 image
  // needs 4 pixels: 16 bytes give 4 and pass, 15 give 3 and are refused.
  if ((width != 0 && pixels / width != height) || pixels > rgba.size() / 4)
    return std::unexpected(common::Error{"clipboard image byte count does not match dimensions"});
  auto dir = folder.path();
  if (!dir) return std::unexpected(dir.error());
  auto png = graphics::encode_png_rgba(static_cast<std::uint32_t>(width),
                                       static_cast<std::uint32_t>(height), rgba);
  if (!png) return std::unexpected(common::Error{"write clipboard png: " + png.error().message()});
  const auto file = *dir / ("paste-" + std::to_string(::getpid()) + "-" +
                            std::to_string(common::unix_ns_now()) + ".png");
  if (auto w = common::atomic_file::write(file, *png, 0600, common::atomic_file::Sync::scratch); !w)
    return std::unexpected(common::Error{"write clipboard png: " + w.error().message()});
  return file;
}

std::string image_path_text(const std::filesystem::path& path, bool bracketed) {
  const auto text = common::utf8::lossy(path.string());
  return bracketed ? bracketed_paste_text(text) : text + "\n";
}

std::optional<common::Result<std::string>> paste_clipboard_image(const Paster& paster,
                                                                 bool bracketed) {
  if (!paster.read || !paster.folder) return std::nullopt;
  auto image = paster.read();
  if (!image) return std::nullopt;
  auto saved = save_clipboard_png(*paster.folder, image->width, image->height, image->rgba);
  if (!saved) return common::Result<std::string>(std::unexpected(saved.error()));
  return common::Result<std::string>(image_path_text(*saved, bracketed));
}

std::optional<std::size_t> find_ctrl_v_sequence(std::string_view input, std::size_t pos) {
  if (pos + 2 >= input.size() || input[pos] != '\x1b' || input[pos + 1] != '[') return std::nullopt;
  // Parameters run up to the first byte in 0x40..0x7E. For "ESC[27;5;118~" at 0 that byte is at 10
  // and the result is 11; a sequence cut off before it gives none.
  std::size_t fin = pos + 2;
  while (fin < input.size() && !(input[fin] >= 0x40 && input[fin] <= 0x7E)) ++fin;
  if (fin == input.size()) return std::nullopt;
  const auto params = input.substr(pos + 2, fin - pos - 2);
  if (!common::utf8::valid(params)) return std::nullopt;
  const auto fields = split(params, ';');
  if (input[fin] == '~') {
    if (fields.size() != 3 || field(fields[0]) != 27u || !ctrl_modifier(fields[1]) ||
        !v_key(field(fields[2])))
      return std::nullopt;
    return fin + 1;
  }
  if (input[fin] != 'u' || fields.size() < 2) return std::nullopt;
  const auto key = split(fields[0], ':');
  // The third key subfield is the key's place on the base layout. With a Cyrillic layout
  // "1084::118;5u" still counts as V; a V in the first subfield is accepted as well.
  if (key.size() >= 3 && field(key[2])) {
    if (*field(key[2]) != 118 && !v_key(field(key[0]))) return std::nullopt;
  } else if (!v_key(field(key[0]))) {
    return std::nullopt;
  }
  const auto mods = split(fields[1], ':');
  if (!ctrl_modifier(mods[0])) return std::nullopt;
  if (mods.size() >= 2 && field(mods[1]) == 3u) return std::nullopt;  // a key release
  return fin + 1;
}

std::optional<std::string> filter_ctrl_v(const Paster& paster, std::string_view input, bool raw,
                                         bool sequences, bool bracketed) {
  // A cheap test first: input with neither byte of interest returns none, and the caller goes on
  // with its own input.
  const bool may_raw = raw && input.find('\x16') != std::string_view::npos;
  const bool may_seq = sequences && input.find('\x1b') != std::string_view::npos;
  if (!may_raw && !may_seq) return std::nullopt;
  std::string out;
  std::size_t c = 0;
  while (c < input.size()) {
    // A complete bracketed paste is copied whole, so a 0x16 inside pasted text is not taken for a
    // keystroke. Twelve bytes is the shortest such paste, two 6-byte markers with nothing between.
    if (input.substr(c).starts_with(kStart) && input.size() - c >= 12) {
      if (const auto end = input.find(kEnd, c + 6); end != std::string_view::npos) {
        out.append(input.substr(c, end + kEnd.size() - c));
        c = end + kEnd.size();
        continue;
      }
    }
    if (raw && input[c] == '\x16') {
      auto text = paste_clipboard_image(paster, bracketed);
      // The first test asks whether there was an image, the second whether it was saved; failing
      // either, the keystroke itself goes on to the agent.
      if (text && *text)
        out += **text;
      else
        out += '\x16';
      ++c;
      continue;
    }
    if (sequences) {
      if (const auto end = find_ctrl_v_sequence(input, c)) {
        auto text = paste_clipboard_image(paster, bracketed);
        if (text && *text)
          out += **text;
        else
          out.append(input.substr(c, *end - c));
        c = *end;
        continue;
      }
    }
    out += input[c++];
  }
  return out;
}

ClipboardReader platform_clipboard_reader() {
  // Image clipboards are read from the Windows clipboard only; elsewhere Ctrl+V stays the
  // agent's own paste.
  return {};
}

}  // namespace dorv::paste_image
