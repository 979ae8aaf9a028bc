#pragma once
// The terminal selector: the list view records, their rendering, raw mode, and key events read
// from the terminal. Prompts draw inline (no alternate screen) and redraw by moving up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace dorv::selector {

enum class DescriptionPlacement : std::uint8_t { column, below };

struct ListEntry {
  bool cursor = false;
  std::string marker;
  std::string label;
  std::string description;
  DescriptionPlacement placement = DescriptionPlacement::column;
};

struct ListView {
  std::string title;
  std::vector<std::string> hints;
  bool blank_before_entries = false;
  std::vector<ListEntry> entries;
  std::vector<std::string> footer;
};

enum class KeyKind : std::uint8_t { Up, Down, Enter, Esc, Space, Interrupt, Timeout, Char };
struct SelectorKey {
  KeyKind kind;
  char32_t ch = 0;  // for Char
  friend bool operator==(const SelectorKey&, const SelectorKey&) = default;
};

common::IoError selection_cancelled();

// The lines of the view, without line ends.
std::vector<std::string> render_list(const ListView& view, std::uint16_t rows,
                                     std::uint16_t columns);

// Raw mode on the terminal `fd` for the lifetime of the object.
class RawMode {
 public:
  static common::Result<RawMode, common::IoError> enable(int fd);
  RawMode(RawMode&& o) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();
  void restore();

 private:
  RawMode() = default;
  int fd_ = -1;
  struct Saved;
  Saved* saved_ = nullptr;
};

common::Result<void, common::IoError> write_all(int fd, std::string_view bytes);
// Renders and writes the view (lines joined by CR LF); the number of lines written.
common::Result<std::size_t, common::IoError> write_rendered_list(int fd, const ListView& view,
                                                                 std::uint16_t rows,
                                                                 std::uint16_t columns);
common::Result<void, common::IoError> drain_pending_input(int fd);
common::Result<SelectorKey, common::IoError> read_key_event(
    int fd, std::optional<std::chrono::milliseconds> limit = std::nullopt);
std::uint16_t terminal_rows(int fd);
std::uint16_t terminal_columns(int fd);

// Erases the previous drawing of `lines` lines (cursor up, erase below).
std::string erase_previous(std::size_t lines);
inline constexpr const char* kHideCursor = "\x1b[?25l";
inline constexpr const char* kShowCursor = "\x1b[?25h";

}  // namespace dorv::selector
