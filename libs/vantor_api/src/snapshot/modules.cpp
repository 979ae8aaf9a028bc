#include <fmt/core.h>

#include "vantor_api/snapshot.hpp"

namespace vantor_api::snapshot {

std::string display_name(const std::optional<std::string>& path, uint64_t base) {
  if (path) {
    std::string_view p = *path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    size_t cut = p.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
    if (!last.empty()) return std::string(last);
  }
  return fmt::format("0x{:x}", base);
}

ProcessSnapshot relocate_frames(const std::vector<ThreadAddresses>& threads,
                                const std::vector<ModuleInfo>& modules) {
  ProcessSnapshot out;
  std::vector<std::optional<uint32_t>> index(modules.size());
  for (const auto& t : threads) {
    ThreadFrames tf;
    tf.thread_id = t.thread_id;
    for (uint64_t addr : t.frames) {
      RelocatedFrame f{std::nullopt, addr};
      for (size_t m = 0; m < modules.size(); ++m) {
        const auto& mod = modules[m];
        if (addr < mod.base || addr - mod.base >= mod.size) continue;
        if (!index[m]) {
          index[m] = out.modules.size() >= 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(out.modules.size());
          out.modules.push_back(ModuleRecord{display_name(mod.path, mod.base), mod.path,
                                             mod.build_id, mod.pdb_name, mod.base});
        }
        f = RelocatedFrame{index[m], addr - mod.base};
        break;
      }
      tf.frames.push_back(f);
    }
    out.threads.push_back(std::move(tf));
  }
  return out;
}

common::Result<ProcessSnapshot, common::IoError> capture_process() {
  return std::unexpected(common::IoError::custom(
      common::IoKind::Unsupported, "process snapshots are not supported on this platform"));
}

}  // namespace vantor_api::snapshot
