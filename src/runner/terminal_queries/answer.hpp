#pragma once
// Answers to the terminal queries an agent sends (cursor position, device attributes, keyboard
// protocol, colours) when no real terminal will see them.
#include <string>
#include <string_view>

namespace dorv::terminal_queries {

struct TerminalQueryResponder {
  std::string carry;  // at most 7 bytes of an unfinished query from the previous chunk
};

// The answers for the queries completed in this chunk, in their order; empty when none.
std::string answer_queries(TerminalQueryResponder& responder, std::string_view chunk);

}  // namespace dorv::terminal_queries
