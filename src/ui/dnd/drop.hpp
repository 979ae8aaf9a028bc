#pragma once
// Files dragged from the Windows shell onto the agent's terminal: the shell's file list parsed
// and every path normalised into a plain Windows path, and the text an injector types for them.
// Windows-form logic only, kept as pure functions: real POSIX paths never pass through here.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::dnd {

// The paths of a DROPFILES block (UTF-16LE or narrow names), possibly none.
std::vector<std::string> parse_dropfiles_paths(std::string_view block);

// "& " (or "&" before a quoted rest) of a PowerShell call removed.
std::string strip_call_operator(std::string_view text);
// One pair of matching double or single quotes around the whole text removed.
std::string strip_matching_quotes(std::string_view text);
// Trimmed, unquoted, a file URL decoded, "/c/x" and "/c:/x" drive forms as "C:\x", doubled
// backslashes single (a UNC prefix kept).
std::string normalize_dropped_path(std::string_view text);

using DropInjector = std::function<void(const std::vector<std::string>& paths)>;
// True when the block held a path: the injector then got them all, normalised, in order.
bool inject_dropfiles(std::string_view block, const DropInjector& inject);

namespace injectors {

// The text a console or plain pseudo-terminal injector types: the paths joined by "\n" and one
// blank after them.
std::string joined_paths_text(const std::vector<std::string>& paths);

// Console key records (20 bytes each, little-endian): a key-down and a key-up per UTF-16 unit;
// "\n" is VK_RETURN without a character, "\r" gives nothing.
std::string text_to_key_records(std::string_view text);

// One bracketed-paste frame per non-empty path, concatenated.
std::string bracketed_frames(const std::vector<std::string>& paths);

}  // namespace injectors
}  // namespace dorv::dnd
