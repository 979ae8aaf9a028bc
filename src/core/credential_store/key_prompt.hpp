#pragma once
// The masked prompt through which the user types an API key.
#include <optional>
#include <string>
#include <string_view>

namespace dorv::credential_store {

// "{display} API key: " on standard error, then the key typed on the terminal (standard input in
// raw mode) with one "*" per character; Backspace takes the last character back. None when the
// prompt is cancelled (Ctrl+C, Esc, a failing read) or the terminal cannot be used.
std::optional<std::string> prompt_api_key(std::string_view display_name);

}  // namespace dorv::credential_store
