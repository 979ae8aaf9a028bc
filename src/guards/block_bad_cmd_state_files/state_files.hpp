#pragma once
// Per-session guard state files: every hook call is its own short-lived process, so what a guard
// remembers between calls of one agent session lives in a small JSON file under the state
// directory, named by a digest of the session id so no id can climb out of its folder. The
// helpers here name, write and prune those files and read the limits and escape words the
// counting guards share. A guard never fails a call because of its own trouble: every helper
// reports failure as a value the guard turns into "let the call through".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "core/state_paths.hpp"

namespace dorv::block_bad_cmd_state_files {

// 64 lower-case hex digits of the SHA-256 of the parts joined with single NUL bytes.
std::string digest_hex(std::initializer_list<std::string_view> parts);

// `<state dir>/<folder>/<hex>.json` for the session, hex = digest of prefix, "session", id.
std::filesystem::path session_state_path(const std::filesystem::path& state_dir,
                                         std::string_view folder, std::string_view prefix,
                                         std::string_view session_id);

// Writes through the program's one atomic writer, without flushing to the disk (readers still see
// the old or the new content, never a mixture). Without `create_parent` a missing folder is an
// error and nothing is written (a state that is not new never recreates a pruned folder).
common::Result<void, common::IoError> write_state_atomically(const std::filesystem::path& target,
                                                             std::string_view bytes,
                                                             bool create_parent);

// Deletes entries last written more than 48 hours before `now`, then all but the `keep` newest.
// Errors are ignored.
void prune_state_dir(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                     std::size_t keep = 500);

// The whole file as bytes; none when it cannot be read.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

// What keeps other writers out while a state file is rewritten in place.
enum class StateLock {
  own,     // an exclusive flock on the state file itself, taken here within kStateLockWait
  caller,  // a lock the caller holds, which every writer of the file takes first
  none,    // nothing: the file is read, then replaced whole by the atomic writer
};
// Whether a missing state file is made empty (with its folder) to be written in place.
enum class StateCreate { if_missing, never };

// Long enough for a peer's update (microseconds), short enough that a stuck peer costs a decision
// little before it goes the atomic road.
inline constexpr std::chrono::milliseconds kStateLockWait{50};

// One update of a session's state file: the bytes it held, then at most one rewrite. A new inode,
// a rename and an unlink per write cost more than the rest of a hook's state work, so under a
// lock the file is held open and rewritten in place. Where that cannot be done soundly (no lock,
// the lock still busy after the wait, the name a link or a file that is not a plain regular one
// of a single name, a mode that cannot be fixed) the update goes the atomic road: read, then the
// atomic writer, as every update went before.
class StateUpdate {
 public:
  StateUpdate(const std::filesystem::path& path, StateLock lock,
              StateCreate create = StateCreate::if_missing,
              std::chrono::milliseconds wait = kStateLockWait);
  StateUpdate(StateUpdate&& other) noexcept;
  StateUpdate& operator=(StateUpdate&&) = delete;
  StateUpdate(const StateUpdate&) = delete;
  ~StateUpdate();

  // The bytes the file held; none for a new state (none there, or an empty file written in place)
  // or one that cannot be read.
  const std::optional<std::string>& text() const { return text_; }
  bool is_new() const { return !text_; }
  const std::filesystem::path& path() const { return path_; }
  // True while the file is held open for an in-place rewrite.
  bool in_place() const { return fd_ >= 0; }
  // Makes `bytes` the whole state, then lets the file go (and with it the lock). In place the new
  // bytes are written over the old before the file is cut to their length, so an update cut short
  // leaves text that does not read as a state (the default state next time), never a shorter
  // valid one. On the atomic road a state that is not new never recreates its folder.
  common::Result<void, common::IoError> rewrite(std::string_view bytes);

 private:
  void atomic_road();

  std::filesystem::path path_;
  std::optional<std::string> text_;
  int fd_ = -1;
  std::uint64_t old_size_ = 0;
};

// A limit variable's text: trimmed, one optional "+", decimal digits fitting 32 bits; none for
// anything else.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);
// The limit variable's value, or `fallback` when it is unset or does not parse.
std::uint32_t limit_from_env(std::string_view name, std::uint32_t fallback);

// True when `word` stands in `text` with no ASCII letter, digit or "_" right before or after it.
bool has_standalone_word(std::string_view text, std::string_view word);

// Removes the entry with the smallest time (ties: the smallest key) until `keep` remain.
template <class Map, class TimeOf>
void keep_newest(Map& entries, std::size_t keep, TimeOf time_of) {
  while (entries.size() > keep) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (time_of(it->second) < time_of(oldest->second)) oldest = it;
    entries.erase(oldest);
  }
}

// Whole seconds since the Unix epoch of a time point (0 before it).
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// The guard state documents have one written form: compact JSON with the members in a fixed
// order. They are written straight into text (strings through strict_json::append_quoted, numbers
// by common::append_decimal), and StateScan reads that form back without a general reader. The
// scan gives up (false) at the first byte that does not fit, and the caller then reads the text
// with the general reader (an older layout, a file edited by hand): every text the scan takes,
// that reader reads as the same values.

class StateScan {
 public:
  explicit StateScan(std::string_view text) : cur_(text.data()), end_(text.data() + text.size()) {}

  // The exact bytes next.
  bool literal(std::string_view bytes);
  // A string of ASCII without control characters, quotes or backslashes (one the writer wrote
  // as it is).
  bool string(std::string& out);
  // A decimal without sign, leading zero, fraction or exponent, fitting T.
  template <class T>
  bool number(T& out) {
    std::uint64_t v = 0;
    if (!unsigned_at_most(v, std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  bool boolean(bool& out);
  // "[]", or "[" item ("," item)... "]" with each item read by `item()`.
  template <class F>
  bool list(F&& item) {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    do {
      if (!item()) return false;
    } while (literal(","));
    return literal("]");
  }
  bool at_end() const { return cur_ == end_; }

 private:
  bool unsigned_at_most(std::uint64_t& out, std::uint64_t max);

  const char* cur_;
  const char* end_;
};

}  // namespace dorv::block_bad_cmd_state_files
