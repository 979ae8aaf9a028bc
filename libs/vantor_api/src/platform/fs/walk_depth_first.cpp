#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vantor_api/walk.hpp"

namespace vantor_api::platform::fs::walk_depth_first {

namespace stdfs = std::filesystem;

namespace {

struct RawEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  int error = 0;  // a failed read of the listing
};

common::IoError op_error(const stdfs::path& p, int err) {
  return common::IoError::from_errno(
      err, "IO error for operation on " + p.string() + ": " + std::strerror(err));
}

std::optional<std::string> canonical_path(const stdfs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

void flags_from_stat(WalkEntry& e, const struct stat& st) {
  e.is_dir = S_ISDIR(st.st_mode);
  e.is_file = S_ISREG(st.st_mode);
}

}  // namespace

struct Frame {
  stdfs::path path;
  std::optional<std::string> canonical;
  DIR* reader = nullptr;
  std::vector<RawEntry> list;
  size_t next = 0;
  std::optional<common::IoError> open_error;
  std::optional<WalkEntry> held;

  Frame() = default;
  Frame(Frame&& o) noexcept
      : path(std::move(o.path)),
        canonical(std::move(o.canonical)),
        reader(std::exchange(o.reader, nullptr)),
        list(std::move(o.list)),
        next(o.next),
        open_error(std::move(o.open_error)),
        held(std::move(o.held)) {}
  ~Frame() {
    if (reader) ::closedir(reader);
  }

  static std::optional<RawEntry> read_one(DIR* d) {
    for (;;) {
      errno = 0;
      dirent* de = ::readdir(d);
      if (!de) {
        if (errno) return RawEntry{"", DT_UNKNOWN, errno};
        return std::nullopt;
      }
      if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
      return RawEntry{de->d_name, de->d_type, 0};
    }
  }

  void drain_into_list() {
    if (!reader) return;
    while (auto e = read_one(reader)) {
      list.push_back(*e);
      if (e->error) break;
    }
    ::closedir(reader);
    reader = nullptr;
  }

  // The next listing item, or nothing when the directory is exhausted.
  std::optional<RawEntry> next_item() {
    if (open_error) return std::nullopt;
    if (reader) {
      auto e = read_one(reader);
      if (!e || e->error) {
        ::closedir(reader);
        reader = nullptr;
      }
      return e;
    }
    if (next < list.size()) return list[next++];
    return std::nullopt;
  }
};

class Walk {
 public:
  explicit Walk(WalkConfig c) : cfg(std::move(c)) {
    if (!cfg.max_open) cfg.max_open = 10;
  }
  WalkConfig cfg;
  std::vector<Frame> stack;
  size_t oldest_open = 0;
  std::deque<WalkEntry> released;
  bool root_done = false;

  size_t open_readers() const {
    size_t n = 0;
    for (size_t i = oldest_open; i < stack.size(); ++i)
      if (stack[i].reader) ++n;
    return n;
  }

  void open_directory(const WalkEntry& dir, std::optional<WalkEntry> held) {
    Frame f;
    f.path = dir.path;
    f.held = std::move(held);
    if (cfg.follow_links) f.canonical = canonical_path(dir.path);
    DIR* d = ::opendir(dir.path.c_str());
    if (!d) {
      f.open_error = op_error(dir.path, errno);
    } else if (cfg.sort_by_name) {
      f.reader = d;
      f.drain_into_list();
      std::stable_sort(f.list.begin(), f.list.end(), [](const RawEntry& a, const RawEntry& b) {
        if (a.error || b.error) return !a.error && b.error;
        return a.name < b.name;
      });
    } else {
      if (open_readers() >= *cfg.max_open) {
        while (oldest_open < stack.size() && !stack[oldest_open].reader) ++oldest_open;
        if (oldest_open < stack.size()) {
          stack[oldest_open].drain_into_list();
          ++oldest_open;
        }
      }
      f.reader = d;
    }
    stack.push_back(std::move(f));
  }

  void pop() {
    stack.pop_back();
    if (oldest_open > stack.size()) oldest_open = stack.size();
  }

  bool deep_enough(const WalkEntry& e) const { return e.depth >= cfg.min_depth; }

  std::optional<common::Result<WalkEntry, common::IoError>> root() {
    root_done = true;
    WalkEntry e;
    e.path = cfg.root;
    e.depth = 0;
    struct stat st;
    if (::lstat(cfg.root.c_str(), &st) != 0) return std::unexpected(op_error(cfg.root, errno));
    e.is_symlink = S_ISLNK(st.st_mode);
    bool follow = (cfg.follow_links || cfg.follow_root_links) && !cfg.contents_first;
    if (e.is_symlink && follow) {
      if (::stat(cfg.root.c_str(), &st) != 0) return std::unexpected(op_error(cfg.root, errno));
      e.followed = true;
    }
    if (!e.is_symlink || e.followed) flags_from_stat(e, st);
    if (!e.is_dir || (cfg.max_depth && *cfg.max_depth == 0)) {
      if (deep_enough(e)) return e;
      return std::nullopt;
    }
    if (cfg.contents_first) {
      open_directory(e, e);
      return next();
    }
    open_directory(e, std::nullopt);
    if (deep_enough(e)) return e;
    return next();
  }

  std::optional<common::Result<WalkEntry, common::IoError>> next() {
    for (;;) {
      if (!released.empty()) {
        WalkEntry e = std::move(released.front());
        released.pop_front();
        if (deep_enough(e)) return e;
        continue;
      }
      if (!root_done) {
        auto r = root();
        if (r || stack.empty()) return r;
        continue;
      }
      if (stack.empty()) return std::nullopt;
      Frame& top = stack.back();
      if (top.open_error) {
        common::IoError err = std::move(*top.open_error);
        top.open_error.reset();
        top.next = top.list.size();
        // The directory contributes nothing more; its held entry still follows.
        auto held = std::move(top.held);
        top.held.reset();
        pop();
        if (held) released.push_back(std::move(*held));
        return std::unexpected(std::move(err));
      }
      auto item = top.next_item();
      if (!item) {
        auto held = std::move(top.held);
        pop();
        if (held && deep_enough(*held)) return *held;
        continue;
      }
      if (item->error) return std::unexpected(op_error(top.path, item->error));
      if (!cfg.show_hidden && !item->name.empty() && item->name[0] == '.') continue;

      WalkEntry e;
      e.path = top.path / item->name;
      e.depth = stack.size();
      unsigned char type = item->type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(e.path.c_str(), &st) != 0) return std::unexpected(op_error(e.path, errno));
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      e.is_dir = type == DT_DIR;
      e.is_file = type == DT_REG;
      e.is_symlink = type == DT_LNK;
      if (e.is_symlink && cfg.follow_links) {
        struct stat st;
        if (::stat(e.path.c_str(), &st) != 0) return std::unexpected(op_error(e.path, errno));
        flags_from_stat(e, st);
        e.followed = true;
        if (e.is_dir) {
          if (auto canon = canonical_path(e.path)) {
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
              if (it->canonical && *it->canonical == *canon) {
                return std::unexpected(common::IoError::custom(
                    common::IoKind::InvalidData, "symbolic link cycle: " + e.path.string() +
                                                     " leads back to its ancestor " +
                                                     it->path.string()));
              }
            }
          }
        }
      }
      if (e.is_dir && cfg.directory_filter && !cfg.directory_filter(e.path)) continue;
      if (cfg.entry_filter && !cfg.entry_filter(e)) continue;
      if (e.is_dir && (!cfg.max_depth || e.depth < *cfg.max_depth)) {
        if (cfg.contents_first) {
          open_directory(e, e);
          continue;
        }
        open_directory(e, std::nullopt);
      }
      if (deep_enough(e)) return e;
    }
  }
};

void max_open(WalkConfig& config, uint64_t n) {
  config.max_open = std::max<uint64_t>(n, 1);
}

void WalkDeleter::operator()(Walk* w) const {
  delete w;
}

WalkPtr into_walk(WalkConfig config) {
  // Both engines yield the same depth-first order; this build reads on the calling thread.
  return WalkPtr(new Walk(std::move(config)));
}

std::optional<common::Result<WalkEntry, common::IoError>> next_entry(Walk& walk) {
  return walk.next();
}

void skip_current_dir(Walk& walk) {
  if (walk.stack.empty()) return;
  auto held = std::move(walk.stack.back().held);
  walk.pop();
  if (held) walk.released.push_back(std::move(*held));
}

common::Result<struct stat, common::IoError> entry_metadata(const WalkEntry& entry) {
  struct stat st;
  int rc = entry.followed ? ::stat(entry.path.c_str(), &st) : ::lstat(entry.path.c_str(), &st);
  if (rc != 0) return std::unexpected(op_error(entry.path, errno));
  return st;
}

}  // namespace vantor_api::platform::fs::walk_depth_first
