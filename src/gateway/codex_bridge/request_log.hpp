#pragma once
// The gateway's request log: one JSON object per line in the launch's bridge.jsonl. Events are
// written in batches (64 lines, or the first event 5 s after the last write, and at shutdown);
// the event that would pass the byte budget is replaced by one "truncate" line and the log takes
// nothing more. A log that cannot be written goes quiet for good; the gateway keeps serving. The
// free-text `detail` member of an event has its secrets redacted. The log asks to be announced
// at shutdown when a refusal or failure was recorded or the budget was reached.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::codex_bridge {

inline constexpr std::uint64_t kRequestLogCap = 1'048'576;

class RequestLog {
 public:
  RequestLog(std::filesystem::path path, std::uint64_t cap = kRequestLogCap)
      : path_(std::move(path)), cap_(cap) {}

  // Appends one event; `announce` asks for the log's path to be printed at shutdown.
  void append(const nlohmann::ordered_json& event, bool announce);
  // Writes the held events to the file (its folder made private first) and forgets them; a
  // failure is reported once, and the log writes nothing after it.
  common::Result<void> flush();

  const std::filesystem::path& path() const { return path_; }
  bool announce() const;
  bool full() const;
  bool failed() const;
  std::uint64_t bytes() const;  // written and held

 private:
  common::Result<void> flush_locked();

  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  std::uint64_t pending_bytes_ = 0;  // each line counted with its line feed
  std::vector<std::string> pending_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  bool announce_ = false;
  bool full_ = false;
  bool failed_ = false;
};

}  // namespace dorv::codex_bridge
