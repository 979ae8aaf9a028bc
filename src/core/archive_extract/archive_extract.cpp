/*
 * Unpacks zip and tar archives, from memory or from a file, into an existing folder, with
 * libarchive loaded at run time. Both public calls hand an opener to extract_with, which gets the
 * function table, prepares a reader, runs the extraction and frees the reader. Entries are handled
 * in archive order: the name is reduced to a relative path, its parent is reached through folder
 * descriptors, and then a folder, link or file is made. The first error ends the run, and what was
 * already written stays on disk.
 */
#include "core/archive_extract/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "common/dl_library.hpp"
#include "common/write_all.hpp"
#include "ravelproc/fd.hpp"

namespace dorv::archive_extract {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryName = "libarchive.so.13";

// The calls made into libarchive, looked up once; the declarations of its header give the types
// and nothing is linked.
struct Api {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_format_zip) support_zip;
  decltype(&::archive_read_support_format_tar) support_tar;
  decltype(&::archive_read_support_filter_all) support_filters;
  decltype(&::archive_read_open_memory) open_memory;
  decltype(&::archive_read_open_filename) open_filename;
  decltype(&::archive_read_next_header) next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) pathname;
  decltype(&::archive_entry_filetype) filetype;
  decltype(&::archive_entry_mode) mode;
  decltype(&::archive_entry_size) size;
  decltype(&::archive_entry_size_is_set) size_is_set;
  decltype(&::archive_entry_symlink) symlink;
  decltype(&::archive_entry_hardlink) hardlink;
  decltype(&::archive_entry_is_encrypted) is_encrypted;
};

// The static initialiser runs once per process, so a failure is remembered too and loading is not
// tried again. The table is itself static, which keeps the returned pointer valid after the lambda
// ends.
common::Result<const Api*, ExtractError> load() {
  static const common::Result<const Api*, ExtractError> loaded =
      []() -> common::Result<const Api*, ExtractError> {
    auto h = common::dl::open_local(kLibraryName);
    if (!h)
      return std::unexpected(ExtractError{ExtractError::Kind::unavailable, h.error().message()});
    static Api api{};
    common::dl::Binder bind(*h);
    bind(api.read_new, "archive_read_new");
    bind(api.support_zip, "archive_read_support_format_zip");
    bind(api.support_tar, "archive_read_support_format_tar");
    bind(api.support_filters, "archive_read_support_filter_all");
    bind(api.open_memory, "archive_read_open_memory");
    bind(api.open_filename, "archive_read_open_filename");
    bind(api.next_header, "archive_read_next_header");
    bind(api.read_data, "archive_read_data");
    bind(api.read_free, "archive_read_free");
    bind(api.error_string, "archive_error_string");
    bind(api.pathname, "archive_entry_pathname");
    bind(api.filetype, "archive_entry_filetype");
    bind(api.mode, "archive_entry_mode");
    bind(api.size, "archive_entry_size");
    bind(api.size_is_set, "archive_entry_size_is_set");
    bind(api.symlink, "archive_entry_symlink");
    bind(api.hardlink, "archive_entry_hardlink");
    bind(api.is_encrypted, "archive_entry_is_encrypted");
    // A single missing function makes the whole library unavailable, so the code below calls
    // through the table without testing each pointer.
    if (!bind.complete())
      return std::unexpected(ExtractError{ExtractError::Kind::unavailable,
                                          std::string(kLibraryName) + " lacks " + bind.missing()});
    return &api;
  }();
  return loaded;
}

ExtractError err(ExtractError::Kind k, std::string text) {
  return ExtractError{k, std::move(text)};
}

ExtractError io_err(const std::string& what, int e) {
  return err(ExtractError::Kind::io, what + ": " + std::strerror(e));
}

// Splits at both slash kinds and keeps empty parts: `a//b` gives `a`, an empty part and `b`.
// Because the loop also runs at pos equal to the size, even an empty name yields one part, so
// back() on the result is valid.
std::vector<std::string> split_components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto end = name.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = name.size();
    parts.emplace_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

using ravelproc::Fd;

// Opens (making as needed) each folder of `parts` below `root` without following links.
common::Result<Fd, ExtractError> open_folder(int root, const std::vector<std::string>& parts,
                                             std::size_t count, const std::string& shown) {
  // Works on a duplicate, so that replacing cur closes the previous folder and not the caller's
  // root. With a count of zero the result is the root folder itself.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return std::unexpected(io_err(shown, errno));
  for (std::size_t i = 0; i < count; ++i) {
    const char* c = parts[i].c_str();
    // An existing name is accepted here; the open that follows finds out whether it is a real
    // folder.
    if (::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST)
      return std::unexpected(io_err(shown, errno));
    // Opens one component at a time, because O_NOFOLLOW guards only the last component of a path.
    // Opening `a/b/c` in one call would follow a link at `a` or `b`.
    Fd next(::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link can show up as either code under these flags. A plain file in the way gives ENOTDIR
      // and is refused with the same message.
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(
            err(ExtractError::Kind::unsafe_entry, "archive entry passes through a link: " + shown));
      return std::unexpected(io_err(shown, errno));
    }
    cur = std::move(next);
  }
  return cur;
}

// Removes a link or file standing where an entry goes, so the entry never writes through it.
void clear_leaf(int dir, const char* leaf) {
  // A folder is left standing, so making a file or link over it fails in the caller. Unlinking a
  // file, instead of truncating it, also leaves other hard links to its old content unchanged.
  struct stat st {};
  if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    (void)::unlinkat(dir, leaf, 0);
}

common::Result<void, ExtractError> run(const Api& api, struct archive* a, const fs::path& dest,
                                       const Options& o) {
  auto archive_text = [&](std::string_view fallback) {
    const char* s = api.error_string(a);
    return std::string(s ? s : fallback);
  };
  // The destination must already exist. It may itself be a link, as only the components below it
  // are opened without following.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(io_err(dest.string(), errno));
  std::uint64_t entries = 0, total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = api.next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    // A warning still comes with a usable header, so extraction goes on.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(err(ExtractError::Kind::archive, archive_text("unreadable archive")));
    // Folders and links count as well. With a limit of 3, the fourth header is the one refused.
    if (++entries > o.limits.max_entries)
      return std::unexpected(err(ExtractError::Kind::too_large, "archive has too many entries"));
    const char* raw = api.pathname(e);
    const std::string name = raw ? raw : "";
    if (api.is_encrypted(e) > 0)
      return std::unexpected(err(ExtractError::Kind::archive, "encrypted archive entry: " + name));
    // From here on only rel decides where things go; the raw name is used in messages.
    auto rel = sanitize_entry_path(name);
    if (!rel) return std::unexpected(rel.error());
    const auto parts = split_components(*rel);
    const unsigned type = api.filetype(e);
    const char* hard = api.hardlink(e);
    if (type == AE_IFDIR) {
      auto d = open_folder(root.get(), parts, parts.size(), name);
      if (!d) return std::unexpected(d.error());
      continue;
    }
    // Parent folders are made even if the archive lists none. The subtraction cannot wrap, since
    // an accepted path has at least one part.
    auto parent = open_folder(root.get(), parts, parts.size() - 1, name);
    if (!parent) return std::unexpected(parent.error());
    const char* leaf = parts.back().c_str();
    // Tested ahead of the file type, because a hard link entry can be marked as a regular file and
    // would then be written out as one.
    if (hard != nullptr) {
      if (o.links == Links::refuse)
        return std::unexpected(
            err(ExtractError::Kind::unsafe_entry, "archive link entry refused: " + name));
      auto target = sanitize_entry_path(hard);
      if (!target)
        return std::unexpected(
            err(ExtractError::Kind::unsafe_entry, "archive link leaves the folder: " + name));
      const auto tparts = split_components(*target);
      auto tdir = open_folder(root.get(), tparts, tparts.size() - 1, name);
      if (!tdir) return std::unexpected(tdir.error());
      struct stat st {};
      // The target must already be a regular file on disk, so it has to come before its link in
      // the archive. A symbolic link is not followed here and is refused as a target.
      if (::fstatat(tdir->get(), tparts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        return std::unexpected(
            err(ExtractError::Kind::unsafe_entry, "archive link names no extracted file: " + name));
      clear_leaf(parent->get(), leaf);
      if (::linkat(tdir->get(), tparts.back().c_str(), parent->get(), leaf, 0) != 0)
        return std::unexpected(io_err(name, errno));
      continue;
    }
    if (type == AE_IFLNK) {
      const char* t = api.symlink(e);
      const std::string target = t ? t : "";
      if (o.links == Links::refuse)
        return std::unexpected(
            err(ExtractError::Kind::unsafe_entry, "archive link entry refused: " + name));
      // Only the text of the target is checked, and it need not exist. A later entry whose path
      // leads through the link is stopped in open_folder.
      if (!link_target_stays_inside(*rel, target))
        return std::unexpected(
            err(ExtractError::Kind::unsafe_entry, "archive link leaves the folder: " + name));
      clear_leaf(parent->get(), leaf);
      if (::symlinkat(target.c_str(), parent->get(), leaf) != 0)
        return std::unexpected(io_err(name, errno));
      continue;
    }
    // Devices, pipes and sockets end here.
    if (type != AE_IFREG)
      return std::unexpected(
          err(ExtractError::Kind::unsafe_entry, "unsupported archive entry type: " + name));
    // An early refusal based on the declared size, before any file is created. That size may be
    // absent or wrong, so the loop below counts the real bytes too.
    if (api.size_is_set(e) && static_cast<std::uint64_t>(api.size(e)) > o.limits.max_entry_bytes)
      return std::unexpected(
          err(ExtractError::Kind::too_large, "archive entry is too large: " + name));
    clear_leaf(parent->get(), leaf);
    // Only the execute bits matter: 04750 becomes 0755 and 0640 becomes 0644, so setuid and
    // similar bits are dropped. The process umask still applies.
    const mode_t mode = (api.mode(e) & 0111) ? 0755 : 0644;
    Fd out(
        ::openat(parent->get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return std::unexpected(io_err(name, errno));
    std::uint64_t written = 0;
    for (;;) {
      const la_ssize_t n = api.read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0)
        return std::unexpected(err(ExtractError::Kind::archive, archive_text("unreadable entry")));
      // Both counts are raised and tested before the write, so a block that would cross a limit
      // does not reach the disk. The total runs across all files of the archive.
      written += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (written > o.limits.max_entry_bytes)
        return std::unexpected(
            err(ExtractError::Kind::too_large, "archive entry is too large: " + name));
      if (total > o.limits.max_total_bytes)
        return std::unexpected(err(ExtractError::Kind::too_large, "archive unpacks too large"));
      if (!common::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)),
                             common::Descriptor::file))
        return std::unexpected(io_err(name, errno));
    }
    // Closed by hand to catch an error that appears only at close. The release gives up ownership
    // first, so the descriptor is not closed twice.
    if (::close(out.release()) != 0) return std::unexpected(io_err(name, errno));
  }
}

// Formats and filters must be enabled before the archive is opened. The caller owns the reader and
// has to pass it to read_free.
common::Result<struct archive*, ExtractError> open_reader(const Api& api) {
  struct archive* a = api.read_new();
  if (a == nullptr) return std::unexpected(err(ExtractError::Kind::archive, "out of memory"));
  api.support_zip(a);
  api.support_tar(a);
  api.support_filters(a);
  return a;
}

}  // namespace

// Resolves `.` and `..` on the text alone: `a/./b/../c` becomes `a/c`, while `../x` is refused for
// climbing above the start. A name that reduces to nothing, such as `a/..`, is refused too, so an
// accepted path is never empty.
common::Result<std::string, ExtractError> sanitize_entry_path(std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(err(ExtractError::Kind::unsafe_entry,
                               "rejected archive entry with unsafe path: " + std::string(name)));
  };
  if (name.empty() || name.find('\0') != std::string_view::npos) return refuse();
  if (name.front() == '/' || name.front() == '\\') return refuse();
  if (name.size() >= 2 && name[1] == ':') return refuse();
  std::vector<std::string> kept;
  for (auto& part : split_components(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return refuse();
      kept.pop_back();
      continue;
    }
    if (part.find(':') != std::string::npos) return refuse();
    kept.push_back(part);
  }
  if (kept.empty()) return refuse();
  std::string out;
  for (const auto& p : kept) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Follows the target by name from the folder of the link. For an entry `a/b/l`, `../../x` uses up
// both folders and is accepted, while `../../../x` is refused. A target such as `c/../d` is
// refused whatever its depth.
bool link_target_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return false;
  auto where = split_components(entry_path);
  where.pop_back();  // the link's own folder
  bool named = false;
  for (const auto& part : split_components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." after a name could climb out of a folder the name links to elsewhere.
      if (named || where.empty()) return false;
      where.pop_back();
      continue;
    }
    named = true;
  }
  return true;
}

namespace {

// Runs the extraction over a reader the `open` call has pointed at its input.
common::Result<void, ExtractError> extract_with(
    const std::function<int(const Api&, struct archive*)>& open, const fs::path& dest,
    const Options& options) {
  auto api = load();
  if (!api) return std::unexpected(api.error());
  auto a = open_reader(**api);
  if (!a) return std::unexpected(a.error());
  common::Result<void, ExtractError> r;
  // A failed open does not return early, so the reader is freed on both paths. The error text is
  // copied before that, as it belongs to the reader.
  if (open(**api, *a) != ARCHIVE_OK) {
    const char* s = (*api)->error_string(*a);
    r = std::unexpected(err(ExtractError::Kind::archive, s ? s : "unreadable archive"));
  } else {
    r = run(**api, *a, dest, options);
  }
  (*api)->read_free(*a);
  return r;
}

}  // namespace

common::Result<void, ExtractError> extract_bytes(std::string_view bytes, const fs::path& dest,
                                                 const Options& options) {
  return extract_with(
      [&](const Api& api, struct archive* a) {
        // The reader works directly on the caller's bytes, which is sound because the extraction
        // ends before this call returns.
        return api.open_memory(a, bytes.data(), bytes.size());
      },
      dest, options);
}

common::Result<void, ExtractError> extract_file(const fs::path& archive, const fs::path& dest,
                                                const Options& options) {
  return extract_with(
      [&](const Api& api, struct archive* a) {
        // The last argument is the read block size, 65536 bytes.
        return api.open_filename(a, archive.c_str(), 1 << 16);
      },
      dest, options);
}

}  // namespace dorv::archive_extract
