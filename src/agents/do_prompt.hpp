#pragma once
// Line reading of the `do` prompt text.
#include <optional>
#include <string_view>

namespace dorv::do_prompt {
// Lines end at "\n" (a "\r" before it dropped); a last line without "\n" counts.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
// The next line that is not blank, untrimmed.
std::optional<std::string_view> next_nonblank_line(LineReader& lines);
}  // namespace dorv::do_prompt
