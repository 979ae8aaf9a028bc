/*
 * Cuts raw shell text into segments and words, recognizes `sed` line-range reads of source files,
 * resolves the paths they name, and looks after the small state files in which refusals are
 * remembered. collect_sed_slices runs the text half: split_read_segments, then segment_words, then
 * the word tests, then segment_sed_slice for the range and the file. The splitting functions
 * return views into their argument, so the command text must outlive them. The state half is
 * load_state, prune_refusals and save_state, which callers use in that order around their own
 * record.
 */
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"

namespace dorv::block_bad_cmd_read_rules {

namespace fs = std::filesystem;

// The loop runs one step past the end so that the last piece is emitted too. Adjacent separators
// give empty pieces: `a && b` becomes `a `, an empty piece and ` b`, and an empty text gives one
// empty piece.
std::vector<std::string_view> split_read_segments(std::string_view text, bool cut_at_pipe) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool cut = i == text.size() || text[i] == '\n' || text[i] == '&' || text[i] == ';' ||
               (cut_at_pipe && text[i] == '|');
    if (!cut) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::vector<std::string_view> segment_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    // An ASCII byte is told apart without decoding; others are decoded.
    const auto c = static_cast<unsigned char>(s[i]);
    // Holds the byte length of the white space at `i`, or 0 for none. A multi-byte space is
    // skipped whole, while other text advances byte by byte, which cannot split a word since words
    // end only at white space.
    const std::size_t ws = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0)
                                    : common::utf8::white_space_len(s, i);
    if (ws == 0) {
      if (!in_word) start = i;
      in_word = true;
      ++i;
      continue;
    }
    if (in_word) out.push_back(s.substr(start, i - start));
    in_word = false;
    i += ws;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::string_view word_basename(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_redirect_word(std::string_view word) {
  return word.find('>') != std::string_view::npos && word.find('<') == std::string_view::npos;
}

// Only words after the first `sed` count. A short option cluster with an `i` anywhere means
// editing in place, so `-i`, `-ni` and `-i.bak` all do, while `-n` does not.
bool sed_edits_in_place(const std::vector<std::string_view>& words) {
  auto it = std::find_if(words.begin(), words.end(),
                         [](std::string_view w) { return word_basename(w) == "sed"; });
  if (it == words.end()) return false;
  for (++it; it != words.end(); ++it) {
    std::string_view w = *it;
    if (w == "--in-place" || w.substr(0, 11) == "--in-place=") return true;
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('i') != std::string_view::npos)
      return true;
  }
  return false;
}

std::string_view strip_quotes(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  return w;
}

// Decides by the extension alone and never touches the disk. Option words and words with glob,
// substitution or redirect characters are turned down, because they do not name one file as
// written.
bool is_source_file_word(std::string_view word) {
  static constexpr std::array<std::string_view, 27> kExt = {
      "rs",  "py",   "toml", "md",   "json", "jsonl", "ts",   "tsx", "js",
      "jsx", "nix",  "yml",  "yaml", "c",    "h",     "cc",   "cpp", "hpp",
      "go",  "java", "kt",   "rb",   "sh",   "css",   "html", "sql", "proto"};
  std::string_view w = strip_quotes(word);
  if (w.empty() || w[0] == '-') return false;
  if (w.find_first_of("*?$()`=|&;<>") != std::string_view::npos) return false;
  std::size_t dot = w.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = w.substr(dot + 1);
  // Keeps an over-long tail from being copied and lower-cased for nothing; the longest listed
  // extension has five letters. The lower-casing lets `Main.CPP` match `cpp`.
  if (ext.size() > 15) return false;
  const std::string lower = common::ascii::lower(ext);
  return std::find(kExt.begin(), kExt.end(), lower) != kExt.end();
}

// Accepts `N,Mp` with 1 <= N <= M, quoted or not: `'10,40p'` gives (10, 40). A single line such as
// `5p`, a start of 0 as in `0,5p` and a reversed range as in `40,10p` give none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_print_range(std::string_view word) {
  std::string_view w = strip_quotes(word);
  if (w.empty() || w.back() != 'p') return std::nullopt;
  w.remove_suffix(1);
  std::size_t comma = w.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = block_bad_cmd_state_files::parse_u32_text(w.substr(0, comma));
  auto b = block_bad_cmd_state_files::parse_u32_text(w.substr(comma + 1));
  if (!a || !b || *a < 1 || *a > *b) return std::nullopt;
  return std::make_pair(*a, *b);
}

std::optional<SedSlice> segment_sed_slice(const std::vector<std::string_view>& words) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  std::optional<std::string> file;
  for (std::string_view w : words) {
    if (!range) {
      range = parse_print_range(w);
      continue;
    }
    if (is_source_file_word(w)) file = std::string(strip_quotes(w));
  }
  if (!range || !file) return std::nullopt;
  return SedSlice{*file, range->first, range->second};
}

std::vector<SedSlice> collect_sed_slices(std::string_view command) {
  std::vector<SedSlice> out;
  // Pipes are left uncut so that the next test can drop the whole pipeline. Cut at the pipe, `sed
  // -n 1,90p a.cpp | head -5` would look like a read of all 90 lines.
  for (std::string_view seg : split_read_segments(command, false)) {
    if (seg.find('|') != std::string_view::npos) continue;
    auto words = segment_words(seg);
    // A `sed` that edits in place or redirects its output does not show the lines to the reader,
    // so it is no slice.
    if (words.empty() || sed_edits_in_place(words)) continue;
    if (std::any_of(words.begin(), words.end(), is_redirect_word)) continue;
    if (std::none_of(words.begin(), words.end(),
                     [](std::string_view w) { return word_basename(w) == "sed"; }))
      continue;
    if (auto s = segment_sed_slice(words)) out.push_back(std::move(*s));
  }
  return out;
}

// Iterating a path yields an empty last element for a trailing slash, which is dropped as well:
// `a/./b/` becomes `a/b`. Taking out `..` by text could name another file where a directory is a
// symbolic link.
fs::path path_without_cur_dirs(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part == ".") continue;
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

// Without HOME, rule `none` gives no path for a `~/` word, while `relative` falls through and
// treats `~` as an ordinary directory name under the working directory.
std::optional<std::string> resolve_read_path(std::string_view word, std::string_view cwd,
                                             const std::optional<std::string>& home,
                                             TildeWithoutHome rule) {
  if (word.size() >= 2 && word.substr(0, 2) == "~/") {
    if (home) return common::utf8::lossy((fs::path(*home) / std::string(word.substr(2))).native());
    if (rule == TildeWithoutHome::none) return std::nullopt;
  }
  fs::path p(std::string{word});
  if (!p.is_absolute()) p = fs::path(std::string(cwd)) / p;
  return common::utf8::lossy(path_without_cur_dirs(p).native());
}

// Both bounds are inclusive. The error-code overloads turn a missing or unreadable file into none
// instead of an exception.
std::optional<std::uint64_t> file_size_within(const std::string& path, std::uint64_t min,
                                              std::uint64_t max) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size < min || size > max) return std::nullopt;
  return size;
}

// Only an absent session id is refused here; an empty one passes, so a caller that needs a
// non-empty id must test for it.
std::optional<std::string> watched_command(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id) {
  if (tool_name != "Bash" && tool_name != "bash" && tool_name != "Shell" && tool_name != "shell")
    return std::nullopt;
  if (!session_id) return std::nullopt;
  if (!tool_input || !tool_input->is_object()) return std::nullopt;
  auto it = tool_input->find("command");
  if (it == tool_input->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string refusal_fingerprint(std::string_view version, std::string_view text) {
  return block_bad_cmd_state_files::digest_hex({version, text});
}

// An entry exactly 3600 seconds old is kept, and one stamped in the future counts as age 0.
// `erase` returns the following iterator, so the loop does not step again after a removal.
void prune_refusals(std::map<std::string, std::uint64_t>& table, std::uint64_t now) {
  for (auto it = table.begin(); it != table.end();) {
    std::uint64_t age = now > it->second ? now - it->second : 0;
    it = age > 3600 ? table.erase(it) : std::next(it);
  }
  block_bad_cmd_state_files::keep_newest(table, 16, [](std::uint64_t t) { return t; });
}

LoadedState load_state(const fs::path& file) {
  return {block_bad_cmd_state_files::read_state_file(file)};
}

// `is_new` must tell whether the file was absent at load time: only then is the folder created and
// trimmed to `keep`, which spares later saves of the same session that work.
bool save_state(const fs::path& file, std::string_view text, bool is_new, std::uint64_t now,
                std::size_t keep) {
  if (is_new) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return false;
    (void)now;
    block_bad_cmd_state_files::prune_state_dir(file.parent_path(), std::chrono::system_clock::now(),
                                               keep);
  }
  return block_bad_cmd_state_files::write_state_atomically(file, text, is_new).has_value();
}

std::optional<std::string> home_env() {
  return common::env::get("HOME");
}

}  // namespace dorv::block_bad_cmd_read_rules
