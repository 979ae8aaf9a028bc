#pragma once
// What the three read-budget guards (file hops, read hunts, read slices) share. They watch how an
// agent reads source files through its shell tool, and split the raw command text with simple
// rules of their own instead of the shell analysers: a quoted argument holding a space is two
// words, and nothing is expanded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_read_rules {

// Cuts at line feed, "&", ";" and, when asked, "|"; pieces are kept as they are (may be blank).
std::vector<std::string_view> split_read_segments(std::string_view text, bool cut_at_pipe);
// The pieces of a segment between runs of Unicode white space.
std::vector<std::string_view> segment_words(std::string_view segment);
// The text after the last "/".
std::string_view word_basename(std::string_view word);
// Contains ">" and no "<".
bool is_redirect_word(std::string_view word);
bool sed_edits_in_place(const std::vector<std::string_view>& words);
bool is_source_file_word(std::string_view word);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_print_range(std::string_view word);
// Leading and trailing quote characters removed.
std::string_view strip_quotes(std::string_view word);

struct SedSlice {
  std::string file;  // the file word without its quotes, unresolved
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SedSlice&, const SedSlice&) = default;
};
std::vector<SedSlice> collect_sed_slices(std::string_view command);
// The sed slice of one segment's words, when it has a range and a source-file word.
std::optional<SedSlice> segment_sed_slice(const std::vector<std::string_view>& words);

// The path rebuilt from its components without "." steps; ".." stays.
std::filesystem::path path_without_cur_dirs(const std::filesystem::path& p);

enum class TildeWithoutHome { relative, none };
// A "~/" word against HOME (used as it is), else the word joined to the working directory and
// rebuilt without "." steps.
std::optional<std::string> resolve_read_path(std::string_view word, std::string_view cwd,
                                             const std::optional<std::string>& home,
                                             TildeWithoutHome rule);
// Size of a regular, non-link file (links followed) within the bounds; none otherwise.
std::optional<std::uint64_t> file_size_within(const std::string& path, std::uint64_t min,
                                              std::uint64_t max);

// The shell tool call the read guards watch: tool "Bash", "bash", "Shell" or "shell", a session
// id, and a string `command` in the input. Gives the command text.
std::optional<std::string> watched_command(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id);

// Fingerprint of a refused call: digest of the guard's version text and the call's text.
std::string refusal_fingerprint(std::string_view version, std::string_view text);
// Drops entries older than an hour, then the oldest while more than 16 remain.
void prune_refusals(std::map<std::string, std::uint64_t>& table, std::uint64_t now);

// The guard's state file: read (missing/unreadable gives none), and the write of a record text,
// creating and pruning the folder first when the state is new. False when nothing was written.
struct LoadedState {
  std::optional<std::string> text;  // none: missing or unreadable
};
LoadedState load_state(const std::filesystem::path& file);
bool save_state(const std::filesystem::path& file, std::string_view text, bool is_new,
                std::uint64_t now, std::size_t keep = 500);

std::optional<std::string> home_env();

}  // namespace dorv::block_bad_cmd_read_rules
