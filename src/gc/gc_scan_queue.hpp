#pragma once
// The GC scan-queue item writer.
#include <cstdint>
#include <string>
#include <vector>

namespace dorv::gc_scan_queue {
struct ScanItem {
  std::string repo_root;
  std::int32_t timeouts = 0;
  std::vector<std::string> paths;
};
std::string write_item(const ScanItem& item);
}  // namespace dorv::gc_scan_queue
