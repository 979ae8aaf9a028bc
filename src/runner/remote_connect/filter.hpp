#pragma once
// What of a remote terminal's output may reach the local console: text and display sequences
// pass; terminal queries (whose answers would arrive as local keystrokes), input-reporting mode
// changes and clipboard access are removed. Sequences cut by a chunk wait in a bounded carry.
#include <cstddef>
#include <string>
#include <string_view>

namespace dorv::remote_connect::mirror {

inline constexpr std::size_t kMaxCarry = 4096;

// The bytes to write; `carry` (owned by the caller, empty at first) holds a cut-off sequence.
std::string sanitize_output(std::string& carry, std::string_view bytes);
// False for a blocked private mode (mouse, focus, bracketed paste, Win32 input); a field that is
// not a 32-bit decimal number is kept.
bool keep_private_mode(std::string_view field);

}  // namespace dorv::remote_connect::mirror
