#include "agents/do_prompt.hpp"

#include "common/ascii.hpp"

namespace dorv::do_prompt {
std::optional<std::string_view> LineReader::next() {
  if (done_ || rest_.empty()) return std::nullopt;
  auto nl = rest_.find('\n');
  std::string_view line = rest_.substr(0, nl);
  if (nl == std::string_view::npos) {
    rest_ = {};
    done_ = true;
  } else {
    rest_.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> next_nonblank_line(LineReader& lines) {
  while (auto l = lines.next()) {
    if (!common::ascii::trim(*l).empty()) return l;
  }
  return std::nullopt;
}
}  // namespace dorv::do_prompt
