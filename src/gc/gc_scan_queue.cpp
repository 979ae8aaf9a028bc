#include "gc/gc_scan_queue.hpp"

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::gc_scan_queue {
std::string write_item(const ScanItem& item) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["repo_root"] = item.repo_root;
  o["timeouts"] = item.timeouts;
  o["paths"] = item.paths;
  return strict_json::to_text(o);
}
}  // namespace dorv::gc_scan_queue
