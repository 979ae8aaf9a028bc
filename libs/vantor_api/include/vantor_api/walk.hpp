#pragma once
// Depth-first directory walk: one entry per call, with depth limits, link handling, hidden-entry
// skipping, optional name order and post-order, filters and a bound on open directory handles.
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace vantor_api::platform::fs::walk_depth_first {

struct WalkEntry {
  std::filesystem::path path;
  uint64_t depth = 0;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  bool followed = false;  // the flags describe the link's target
};

enum class Parallelism { Sequential, Parallel };

struct WalkConfig {
  std::filesystem::path root;
  uint64_t min_depth = 0;
  std::optional<uint64_t> max_depth;
  std::optional<uint64_t> max_open;  // absent: 10
  Parallelism parallelism = Parallelism::Sequential;
  bool follow_links = false;
  // Ignored for a contents-first walk: a deletion walk never follows a root that is a link.
  bool follow_root_links = true;
  bool show_hidden = true;
  bool sort_by_name = false;
  bool contents_first = false;
  std::function<bool(const std::filesystem::path&)> directory_filter;
  std::function<bool(const WalkEntry&)> entry_filter;
};

// Stores the bound on open directory handles; 0 is stored as 1.
void max_open(WalkConfig& config, uint64_t n);

class Walk;
struct WalkDeleter {
  void operator()(Walk* w) const;
};
using WalkPtr = std::unique_ptr<Walk, WalkDeleter>;

WalkPtr into_walk(WalkConfig config);
// The next entry, an error (the walk can go on after it), or nothing at the end.
std::optional<common::Result<WalkEntry, common::IoError>> next_entry(Walk& walk);
void skip_current_dir(Walk& walk);
// The entry's metadata, following the link when the entry was followed.
common::Result<struct stat, common::IoError> entry_metadata(const WalkEntry& entry);

}  // namespace vantor_api::platform::fs::walk_depth_first
