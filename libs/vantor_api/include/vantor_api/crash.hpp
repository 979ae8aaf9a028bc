#pragma once
// Crash records: a fixed 16384-byte record prepared while the process is healthy, written by the
// crash handler with one write(2) at crash time (no allocation, formatting or locking there), and
// read back by a later process.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace vantor_api::crash {

struct CrashMetadata {
  std::string component;
  std::string product;
  std::string version;
  std::string role;
  std::string cwd;
  uint64_t started_at_unix_ms = 0;
};

// The exception code recorded for an abort signal; other fatal signals record their number.
inline constexpr uint64_t kAbortCode = 0x40000015;

namespace spool {

inline constexpr size_t kRecordSize = 16384;
using Record = std::array<uint8_t, kRecordSize>;

struct PreparedSpool {
  std::filesystem::path pending_path;
  int fd = -1;  // open for writing; owned by the caller
  Record record{};
};

struct CrashFrame {
  std::optional<uint32_t> module;
  uint64_t value = 0;
  friend bool operator==(const CrashFrame&, const CrashFrame&) = default;
};

struct CrashThread {
  uint64_t id = 0;
  std::vector<CrashFrame> frames;
  friend bool operator==(const CrashThread&, const CrashThread&) = default;
};

struct CrashRecord {
  uint32_t version = 0;
  uint32_t process_id = 0;
  uint64_t thread_id = 0;
  uint64_t exception_code = 0;
  uint64_t faulting_address = 0;
  uint64_t crashed_at_unix_ms = 0;
  std::string component, product, version_text, role;
  uint64_t started_at_unix_ms = 0;
  std::string cwd;
  std::vector<std::string> arguments;
  std::vector<std::string> modules;
  std::vector<CrashThread> threads;
  std::vector<uint8_t> register_context;
  bool truncated = false;
};

// Creates the spool folder (owner only), clears empty pending files of dead owners, and creates
// this process's pending file (0600) with the template record.
common::Result<PreparedSpool, common::IoError> prepare_spool(const std::filesystem::path& dir,
                                                             const CrashMetadata& meta);
common::Result<CrashRecord, common::IoError> parse_record(std::span<const uint8_t> bytes);
void write_snapshot(Record& record, const std::vector<std::string>& modules,
                    const std::vector<CrashThread>& threads);
// Clears and rewrites the metadata fields (texts, start time, working directory).
void write_metadata(Record& record, const CrashMetadata& meta);
// Packs the arguments into the argument area (version 3).
void write_arguments(Record& record, const std::vector<std::string>& args);
// VANTOR_API_CRASH_SPOOL_DIR, else a per-user folder: <local data>/vantor-api/probe-spool.
std::filesystem::path default_spool_dir();

}  // namespace spool

struct CrashHandlerOptions {
  std::optional<std::filesystem::path> spool_dir;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  std::optional<std::chrono::nanoseconds> max_interval;  // absent: no sampler thread
};

struct CrashError {
  enum class Case { Spool, Attach, Sampler, Intervals, AbortHandler, Forked } which;
  std::string text;
  std::string message() const { return text; }
};

struct CrashHandle;

class CrashGuard {
 public:
  CrashGuard() = default;  // inactive
  CrashGuard(CrashGuard&& o) noexcept;
  CrashGuard& operator=(CrashGuard&& o) noexcept;
  ~CrashGuard();
  bool active() const { return active_; }
  // The pending file this handler writes into (empty when inactive).
  std::filesystem::path pending_path() const;

 private:
  friend common::Result<CrashGuard, CrashError> install(const CrashHandlerOptions&, bool,
                                                        CrashMetadata);
  friend void release_guard(CrashGuard& guard);
  bool active_ = false;
  uint64_t id_ = 0;
  std::shared_ptr<CrashHandle> handle_;
};

common::Result<CrashGuard, CrashError> install(const CrashHandlerOptions& options, bool disabled,
                                               CrashMetadata metadata);
void release_guard(CrashGuard& guard);
// Gives the calling thread its own alternate signal stack, so a stack overflow on it can still be
// recorded. install() does this for the installing thread.
void ensure_thread_alt_stack();

}  // namespace vantor_api::crash
