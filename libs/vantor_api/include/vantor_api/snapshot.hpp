#pragma once
// Process snapshots: where every other thread of the process is executing, as offsets inside the
// loaded modules. Capturing needs thread suspension and offline unwinding of x86-64 Windows
// stacks; on this platform the capture reports "unsupported" and the crash sampler publishes
// nothing. The relocation of frame addresses to modules is platform-neutral.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace vantor_api::snapshot {

struct ModuleInfo {
  uint64_t base = 0;
  uint64_t size = 0;
  std::optional<std::string> path;
  std::optional<std::string> build_id;
  std::optional<std::string> pdb_name;
};

struct ModuleRecord {
  std::string display_name;
  std::optional<std::string> path;
  std::optional<std::string> build_id;
  std::optional<std::string> pdb_name;
  uint64_t base = 0;
  // The one text a crash record keeps: the path when known, else the display name.
  std::string record_text() const { return path ? *path : display_name; }
};

struct RelocatedFrame {
  std::optional<uint32_t> module;  // index into ProcessSnapshot::modules
  uint64_t value = 0;              // offset inside the module, or the absolute address
  friend bool operator==(const RelocatedFrame&, const RelocatedFrame&) = default;
};

struct ThreadFrames {
  uint64_t thread_id = 0;
  std::vector<RelocatedFrame> frames;
  friend bool operator==(const ThreadFrames&, const ThreadFrames&) = default;
};

struct ProcessSnapshot {
  std::vector<ModuleRecord> modules;
  std::vector<ThreadFrames> threads;
};

struct ThreadAddresses {
  uint64_t thread_id = 0;
  std::vector<uint64_t> frames;
};

// The last non-empty component of the path (slashes and backslashes), else "0x" + base in hex.
std::string display_name(const std::optional<std::string>& path, uint64_t base);
ProcessSnapshot relocate_frames(const std::vector<ThreadAddresses>& threads,
                                const std::vector<ModuleInfo>& modules);
// Unsupported on this platform.
common::Result<ProcessSnapshot, common::IoError> capture_process();

}  // namespace vantor_api::snapshot
