#pragma once
// Ctrl+C in the user's input, as the plain byte 0x03 or as a keyboard-protocol key report
// (CSI 99;5u), with an escape sequence split across chunks carried to the next one.
#include <string>
#include <string_view>

namespace dorv::session_stdin {

struct CtrlCScanState {
  std::string held;  // at most 32 bytes that may begin a sequence the next chunk completes
};

bool detect_ctrl_c(CtrlCScanState& state, std::string_view chunk);

}  // namespace dorv::session_stdin
