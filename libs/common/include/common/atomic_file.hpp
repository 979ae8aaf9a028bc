#pragma once
// The one whole-file replace: bytes go to a temporary sibling created exclusively, are flushed,
// and one rename puts them in place (the folder is flushed too), so a reader sees the old file or
// the new one, never a torn one.
//
// A target that is a symbolic link is never replaced by a regular file: the bytes replace the
// file at the end of the link chain, through a temporary in that file's folder, and the link stays
// (settings kept in a dotfiles repository stay there). Callers that must not follow links (a
// repository's files, which must stay inside the repository) check before they write.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace common::atomic_file {

// The step that failed, its errno and the file it concerns; `error` is 0 when write() stored no
// bytes.
struct Failure {
  enum class Step { create_temp, write, flush, close, rename, resolve, read_source };
  Step step;
  int error = 0;
  std::filesystem::path path;

  // "write /x/.y.tmp: No space left on device": the step, the file and the condition.
  std::string message() const;
};

// The temporary's name for a target, writer pid and nanoseconds part: ".<name>.<pid>.<nanos>.tmp".
std::string temp_name(const std::filesystem::path& target, long pid, long nanos);

// The file a write of `target` replaces: `target` itself, or the end of its chain of symbolic links
// (relative links resolve against the link's folder; ELOOP past 40 links).
common::Result<std::filesystem::path, Failure> destination(const std::filesystem::path& target);

// Writes `bytes` to `temp` (created with O_EXCL and mode `mode`, then set to exactly `mode`), and
// renames it over `target`. When `target` is a link, the temporary keeps its name but moves to the
// folder of the link's destination, which is what is replaced. On failure the temporary is
// removed. Parent folders must exist.
common::Result<void, Failure> write(const std::filesystem::path& target,
                                    const std::filesystem::path& temp, std::string_view bytes,
                                    unsigned mode = 0600);

// How far a write is taken before it counts as done: `durable` flushes the file and its folder to
// the disk (what a user would miss after a power cut); `scratch` only renames, for state that is
// rebuilt when lost (a guard's counters), where the flushes were most of a hook decision's time.
enum class Sync { durable, scratch };

// The same with the temporary named by temp_name() for this process. First it removes the
// temporaries of the same destination that a writer killed before its rename left behind (their
// process is gone), so a crash costs disk space only until the next durable write; a scratch
// write does that only now and then (about one in 32), as it runs on every hook decision.
common::Result<void, Failure> write(const std::filesystem::path& target, std::string_view bytes,
                                    unsigned mode = 0600, Sync sync = Sync::durable);

// Replaces `target` with a copy of the file `source` (streamed, for executables and other large
// files) the same way, with exactly `mode`. Unlike write(), a link at `target` is itself replaced:
// installed copies take the place of whatever stood at their name.
common::Result<void, Failure> copy(const std::filesystem::path& source,
                                   const std::filesystem::path& target, unsigned mode = 0600);

// Removes the temporaries named by temp_name() for `destination` whose writer process no longer
// exists; returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& destination);

// rename(from, to), then flushes the folder of `to` so the rename survives a crash. Returns the
// errno of a failed rename.
common::Result<void, int> replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace common::atomic_file
