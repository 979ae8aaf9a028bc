#pragma once
// The gateway's request log: one JSON object per line in the launch's bridge.jsonl. Events are
// held in memory and written at flush; once the log would pass its cap it stops growing. The log
// asks to be announced at shutdown when a refusal or failure was recorded or the cap was reached.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace dorv::codex_bridge {

inline constexpr std::uint64_t kRequestLogCap = 1'048'576;

class RequestLog {
 public:
  RequestLog(std::filesystem::path path, std::uint64_t cap = kRequestLogCap)
      : path_(std::move(path)), cap_(cap) {}

  // Appends one event; `announce` asks for the log's path to be printed at shutdown.
  void append(const nlohmann::ordered_json& event, bool announce);
  // Writes the held events to the file (its folder made private first) and forgets them.
  common::Result<void> flush();

  const std::filesystem::path& path() const { return path_; }
  bool announce() const;
  bool full() const;
  std::uint64_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::uint64_t cap_;
  std::uint64_t bytes_ = 0;  // written and held
  std::vector<std::string> pending_;
  bool announce_ = false;
  bool full_ = false;
};

}  // namespace dorv::codex_bridge
