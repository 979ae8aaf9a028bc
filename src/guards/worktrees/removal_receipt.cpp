/*
 * Keeps a JSON record of a worktree removal and uses it to tell an interrupted removal from a
 * folder that merely looks similar. A receipt is prepared while the folder and its git metadata
 * are still readable, since the admin directory, creation time and ignored entries can only be
 * collected then. It is written to a path derived from the root and the worktree, and reading and
 * deleting derive the same path again. The later probe compares the live worktree with the
 * recorded admin directory and tip before the receipt is marked as partial. The last function
 * deals with git's own registration once the folder has been moved away.
 */
#include "guards/worktrees/removal_receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/probes.hpp"
#include "guards/worktrees/run_command.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;
using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

namespace {

// One generic field list serves both directions: the object is mutable when reading and const when
// writing, so the two formats cannot drift apart.
constexpr auto kTimeFields = [](auto& v, auto& o) {
  v("secs_since_epoch", o.secs);
  v("nanos_since_epoch", o.nanos);
};
constexpr strict_json::Fields kTime{"struct SystemTime", kTimeFields};

Status read_path(Reader& r, fs::path& out) {
  std::string text;
  if (auto s = r.read(text); !s) return s;
  out = fs::path(text);
  return {};
}
// Lossy conversion would silently change a path that is not UTF-8, which is why
// write_removal_receipt rejects such paths before anything is serialised.
void write_path(Writer& w, std::string_view key, const fs::path& p) {
  w.field(key, common::utf8::lossy(p.string()));
}
Status read_caches(Reader& r, std::vector<std::pair<std::string, FileTime>>& out) {
  return r.read(out);
}
void write_caches(Writer& w, std::string_view key,
                  const std::vector<std::pair<std::string, FileTime>>& caches) {
  w.field(key, caches);
}

// These keys are the on-disk format: renaming one makes receipts already written unreadable, and
// read_removal_receipt then reports them as absent.
constexpr auto kReceiptFields = [](auto& v, auto& o) {
  v.custom("path", o.path, strict_json::required, read_path, write_path);
  v.custom("repo", o.repo, strict_json::required, read_path, write_path);
  v.custom("admin", o.admin, strict_json::required, read_path, write_path);
  v("tip", o.tip);
  v("created", o.created);
  v("prepared", o.prepared);
  v("observed_partial", o.observed_partial);
  v.custom("caches", o.caches, strict_json::required, read_caches, write_caches);
};
constexpr strict_json::Fields kReceipt{"struct RemovalReceipt", kReceiptFields};

// Splits one nanosecond count: 1700000000123456789 becomes 1700000000 seconds and 123456789
// nanoseconds.
FileTime now_time() {
  const std::uint64_t ns = common::unix_ns_now();
  return FileTime{ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
}

}  // namespace

Status read_json(Reader& r, FileTime& o) {
  return kTime.read(r, o);
}
void write_json(Writer& w, const FileTime& o) {
  kTime.write(w, o);
}
Status read_json(Reader& r, RemovalReceipt& o) {
  return kReceipt.read(r, o);
}
void write_json(Writer& w, const RemovalReceipt& o) {
  kReceipt.write(w, o);
}

fs::path removal_receipts_dir(const fs::path& root) {
  return root.parent_path() / "worktree-removal-receipts";
}

// The path is normalised before hashing, so spellings that reduce to the same match key share one
// receipt. The hash also gives a file name of fixed length without separators, whatever the path
// contains.
fs::path removal_receipt_path(const fs::path& root, const fs::path& worktree) {
  const std::string key = path_norm::path_match_key(path_norm::canonicalize_lenient(worktree));
  return removal_receipts_dir(root) / (common::sha256::hex(key) + ".json");
}

std::string removal_receipt_json(const RemovalReceipt& receipt) {
  Writer w;
  write_json(w, receipt);
  return w.take();
}

common::Result<RemovalReceipt> parse_removal_receipt(std::string_view text) {
  auto r = strict_json::parse<RemovalReceipt>(text);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

common::Result<void> write_removal_receipt(const RemovalReceipt& receipt, const fs::path& root) {
  // All three paths are checked before the file is touched, so a refused receipt leaves an earlier
  // one as it was.
  for (const auto& p : {receipt.path, receipt.repo, receipt.admin})
    if (!common::utf8::valid(p.native()))
      return common::fail("path is not valid UTF-8: " + common::utf8::lossy(p.string()));
  auto w = state_paths::write_file_atomic(removal_receipt_path(root, receipt.path),
                                          removal_receipt_json(receipt));
  if (!w) return common::fail(io_error_text(w.error()));
  return {};
}

// A missing, unreadable or malformed receipt gives none alike, so the caller cannot tell these
// cases apart.
std::optional<RemovalReceipt> read_removal_receipt(const fs::path& root, const fs::path& worktree) {
  auto text = common::read_file(removal_receipt_path(root, worktree), 1 << 20);
  if (!text) return std::nullopt;
  auto r = parse_removal_receipt(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<FileTime> creation_time(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0)
    return std::nullopt;
  // The kernel sets the STATX_BTIME bit only when it filled in a birth time. The fallback, change
  // time, moves whenever the inode's metadata changes, so it is a weaker identity.
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  // The seconds field is unsigned, so a time before 1970 would wrap to a huge value.
  if (t.tv_sec < 0) return std::nullopt;
  return FileTime{static_cast<std::uint64_t>(t.tv_sec), t.tv_nsec};
}

// The relative path is stored exactly as git listed it, including a trailing slash.
std::optional<std::pair<std::string, FileTime>> tagged_cache_entry(const fs::path& worktree,
                                                                   std::string_view rel) {
  const fs::path dir = worktree / fs::path(std::string(rel));
  if (!is_cache_directory(dir)) return std::nullopt;
  auto created = creation_time(dir);
  if (!created) return std::nullopt;
  return std::make_pair(std::string(rel), *created);
}

// Changes nothing on disk; the caller has to write the receipt. The tip is stored as given and is
// not checked against HEAD here.
std::optional<RemovalReceipt> prepare_removal_receipt(const fs::path& root,
                                                      const fs::path& worktree,
                                                      const fs::path& repo,
                                                      const std::string& tip) {
  auto admin = resolve_worktree_admin_dir(worktree, root);
  if (!admin) return std::nullopt;
  auto created = creation_time(worktree);
  if (!created) return std::nullopt;
  auto ignored = list_ignored_entries(worktree);
  if (!ignored) return std::nullopt;
  RemovalReceipt r{worktree, repo, *admin, tip, *created, now_time(), false, {}};
  // Ignored entries that are not tagged caches are left out without failing, so the list does not
  // prove that the ignored content was only caches.
  for (const auto& entry : *ignored)
    if (auto c = tagged_cache_entry(worktree, entry)) r.caches.push_back(std::move(*c));
  return r;
}

bool status_shows_only_deletions(std::string_view status) {
  // Empty status means a clean tree, in which nothing has been deleted yet, so it does not count
  // as a partial removal.
  if (status.empty()) return false;
  std::size_t start = 0;
  while (start < status.size()) {
    auto end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || !line.starts_with(" D ")) return false;
    start = end + 1;
  }
  return true;
}

// Each check can only turn the answer to false, and a git failure does so too; true needs every
// one of them to succeed.
bool probe_worktree_state(const fs::path& root, const fs::path& worktree,
                          const RemovalReceipt& receipt) {
  auto admin = resolve_worktree_admin_dir(worktree, root);
  // A folder recreated under the same name may be registered at another admin directory, and the
  // old receipt must not apply to it.
  if (!admin || *admin != receipt.admin) return false;
  constexpr auto kLimit = std::chrono::seconds(5);
  auto head = run_command_with_timeout("git", worktree.string(), {"rev-parse", "HEAD"}, kLimit);
  if (!head || head->exit_code != 0 || trim(head->stdout_text) != receipt.tip) return false;
  if (ignored_content_is_only_caches(worktree) != Tri::Yes) return false;
  // True from this call means that no private commits are unpublished.
  if (!count_unpublished_private_refs(worktree, {})) return false;
  // --no-optional-locks keeps status from taking the index lock just to refresh it, and
  // --ignore-submodules=none overrides configuration that would hide submodule changes.
  auto status = run_command_with_timeout(
      "git", worktree.string(),
      {"--no-optional-locks", "status", "--porcelain=v1", "--ignore-submodules=none"}, kLimit);
  if (!status || status->exit_code != 0) return false;
  return status_shows_only_deletions(status->stdout_text);
}

// The flag stays set in the caller's receipt even when writing it fails; the failure is only
// logged.
void record_partial_removal(RemovalReceipt& receipt, const fs::path& root) {
  if (!probe_worktree_state(root, receipt.path, receipt)) return;
  receipt.observed_partial = true;
  if (auto w = write_removal_receipt(receipt, root); !w)
    common::log::plain("gc: could not record partial worktree removal: {}", w.error().message());
}

// Errors are dropped, and a receipt that is already absent is not an error.
void delete_removal_receipt(const fs::path& root, const fs::path& worktree) {
  std::error_code ec;
  fs::remove(removal_receipt_path(root, worktree), ec);
}

std::string remove_quarantined_remnant(const std::string& repo, const fs::path& registration) {
  std::string text = "remnant quarantined";
  struct stat st {};
  // Only ENOENT counts as gone. Any other lstat failure, such as denied permission, is treated as
  // occupied.
  const auto gone = [&] { return ::lstat(registration.c_str(), &st) != 0 && errno == ENOENT; };
  // `git worktree remove` deletes the folder at that path, so it must not run when something new
  // stands there.
  if (!gone()) return text + ", original path is occupied";
  if (!common::utf8::valid(registration.native())) return text + ", registration path is non-UTF-8";
  std::string error;
  const auto path = registration.string();
  if (run_git(repo, {"worktree", "remove", path}, 10, &error)) return text;
  // The path is checked again because forcing would also discard whatever had appeared there
  // since. Git needs --force twice to remove a locked worktree.
  if (is_submodule_refusal(error) && gone()) {
    std::string forced;
    if (run_git(repo, {"worktree", "remove", "--force", "--force", path}, 10, &forced)) return text;
    error = forced;
  }
  // A command that failed or timed out may still have dropped the registration, so git's own list
  // decides. If the list cannot be read, the registration is reported as retained.
  auto list = run_command_with_timeout("git", repo, {"worktree", "list", "--porcelain"},
                                       std::chrono::seconds(5));
  if (list && list->exit_code == 0) {
    bool listed = false;
    for (const auto& e : parse_worktree_porcelain(list->stdout_text))
      listed = listed || path_norm::same_path(e.path, registration);
    if (!listed) return text;
  }
  return text + ", registration retained: " + error;
}

}  // namespace dorv::worktrees
