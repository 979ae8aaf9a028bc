/*
 * Filters directory listings down to entries with a json extension, with or without their
 * modification time. Both list functions advance the iterator with an error code, so a failure of
 * the walk ends the list with what was gathered so far.
 */
#include "runner/runner/json_listing.hpp"

#include <chrono>

#include "common/clock.hpp"

namespace dorv::runner {

bool has_json_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // The last dot decides: `a.json` passes, `a.json.bak` gives `bak` and fails, and `.json` fails
  // because its only dot is at position 0.
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

std::vector<std::filesystem::path> list_json_files(std::filesystem::directory_iterator listing) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::move(listing); it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path())) out.push_back(it->path());
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::filesystem::path>> json_entry_with_mtime(
    const std::filesystem::directory_entry& entry) {
  if (!has_json_extension(entry.path())) return std::nullopt;
  std::error_code ec;
  const auto t = entry.last_write_time(ec);
  std::uint64_t secs = 0;
  // An unreadable time keeps the entry with 0 rather than dropping it.
  if (!ec) {
    secs = common::whole_seconds(std::chrono::file_clock::to_sys(t).time_since_epoch());
  }
  return std::pair{secs, entry.path()};
}

std::vector<std::pair<std::uint64_t, std::filesystem::path>> list_json_files_with_mtime(
    std::filesystem::directory_iterator listing) {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> out;
  std::error_code ec;
  for (auto it = std::move(listing); it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (auto e = json_entry_with_mtime(*it)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace dorv::runner
