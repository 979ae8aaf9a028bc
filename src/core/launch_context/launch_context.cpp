/*
 * Stores launch context records as JSON files and ties them to sessions. attach_to_launch saves a
 * pending record under a random token and puts that token in the child's environment.
 * finalize_session later takes the token and a session id, and writes the record again under a key
 * hashed from the id. Both paths end by pruning the folder, where pending and session files share
 * one limit on age and count.
 */
#include "core/launch_context/launch_context.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/record_files.hpp"
#include "core/launch_plan/write.hpp"
#include "core/state_paths.hpp"

namespace dorv::launch_context {
namespace fs = std::filesystem;

namespace {

std::int64_t now_nanos() {
  return static_cast<std::int64_t>(common::unix_ns_now());
}

// A launch context record holds one launch's argv and choices: 16 MiB is far past any real one.
std::optional<std::string> read_whole(const fs::path& path) {
  auto bytes = common::read_file(path, 16 * common::kMiB);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> to_json(const launch_plan::LaunchContextRecord& record) {
  auto text = launch_plan::launch_context_record_to_json(record);
  if (!text) return std::nullopt;
  return *text;
}

// Hashes label, NUL and id, so the id itself appears in neither the file name nor the record.
// Changing the label or separator would change the key of existing sessions.
std::string session_key(std::string_view session_id) {
  static constexpr std::string_view kLabel = "dorv-launch-context-v1";
  common::sha256::Hasher hasher;
  hasher.update(kLabel);
  // The explicit length is needed: built from the bare literal, the view would stop at the NUL and
  // be empty.
  hasher.update(std::string_view("\0", 1));
  hasher.update(session_id);
  return common::sha256::to_hex(hasher.finish());
}

// Sixteen hex digits match the 8 random bytes of write_pending. The token becomes part of a file
// name, so this check also rules out path separators.
bool valid_token(std::string_view token) {
  return token.size() == 16 && common::hex::all_digits(token, common::hex::Letters::any);
}

std::optional<std::string> write_pending(const fs::path& state_dir,
                                         const launch_plan::LaunchContextRecord& record) {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return std::nullopt;
  }
  std::string token = common::hex::encode(bytes);
  auto text = to_json(record);
  if (!text) return std::nullopt;
  fs::path folder = state_dir / kFolder;
  if (!state_paths::write_file_atomic(folder / ("pending-" + token + ".json"), *text)) {
    return std::nullopt;
  }
  prune(folder, now_nanos());
  return token;
}

void attach_to_launch(const fs::path& state_dir, const launch_plan::LaunchContextRecord& record,
                      std::vector<launch_plan::EnvPair>& env) {
  // Any inherited token goes first, even if writing then fails; otherwise the child could carry
  // the token of another launch.
  std::erase_if(
      env, [&](const auto& pair) { return common::ascii::iequals(pair.first, kTokenVariable); });
  if (auto token = write_pending(state_dir, record)) {
    env.emplace_back(std::string(kTokenVariable), *token);
  }
}

void finalize_session(const fs::path& state_dir, std::string_view token,
                      std::string_view session_id) {
  if (!valid_token(token) || session_id.empty()) return;
  fs::path folder = state_dir / kFolder;
  auto bytes = read_whole(folder / ("pending-" + std::string(token) + ".json"));
  if (!bytes) return;
  auto record = launch_plan::launch_context_record_from_slice(*bytes);
  if (!record) return;
  std::string key = session_key(session_id);
  record->session = key;
  if (auto text = to_json(*record)) {
    (void)state_paths::write_file_atomic(folder / (key + ".json"), *text);
  }
  prune(folder, now_nanos());
}

// Drops files past the age limit, then the oldest beyond kMaxRecords. A file exactly at the age
// limit stays, and removal errors are ignored.
void prune(const fs::path& folder, std::int64_t now_unix_nanos) {
  constexpr std::int64_t kMaxAgeNanos = kMaxAgeSecs * 1'000'000'000;
  struct Entry {
    fs::path path;
    std::int64_t mtime;
  };
  std::vector<Entry> kept;
  for (auto& path : launch_plan::list_json_files(folder)) {
    auto mtime = launch_plan::modified_unix_nanos(path);
    if (!mtime) continue;  // an age that cannot be computed keeps the entry out of the count
    if (now_unix_nanos - *mtime > kMaxAgeNanos) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    kept.push_back({std::move(path), *mtime});
  }
  if (kept.size() <= kMaxRecords) return;
  // Newest first, so everything from index kMaxRecords on is the oldest surplus.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (std::size_t i = kMaxRecords; i < kept.size(); ++i) {
    std::error_code ec;
    fs::remove(kept[i].path, ec);
  }
}

}  // namespace dorv::launch_context
