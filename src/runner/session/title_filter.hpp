#pragma once
// The child's window-title sequences (OSC 0 and OSC 2) are taken out of its output, because the
// title belongs to dorv's own title keeper; every other byte passes, and a sequence split across
// chunks is carried to the next one.
#include <string>
#include <string_view>

namespace dorv::session {

struct TitleFilterState {
  std::string held;           // ESC, or ESC ] and the OSC number so far
  bool dropping = false;      // inside a title sequence
  bool dropping_esc = false;  // an ESC inside it, which may begin its ST
};

std::string filter_title_sequences(TitleFilterState& state, std::string_view chunk);

}  // namespace dorv::session
