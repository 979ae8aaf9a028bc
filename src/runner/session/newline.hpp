#pragma once
// Bare line feeds in the child's output get a carriage return before them, so every line starts
// in the first column; whether the previous chunk ended in a carriage return carries over.
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::session {

// `state`: 0 the last byte was not a carriage return, 1 it was (2, translation off, is the
// caller's: it does not call this then).
std::string translate_lf_to_crlf(std::uint8_t& state, std::string_view chunk);

}  // namespace dorv::session
