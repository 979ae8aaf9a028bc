#include "daemon/handover_registry/handover_registry.hpp"
#include "common/atomic_file.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "common/read_file.hpp"
#include "strict_json/reader.hpp"

namespace dorv::daemon::handover_registry {

namespace fs = std::filesystem;

namespace {
std::mutex g_lock;
fs::path file(const fs::path& state) {
  return state / "handover-registry.json";
}
}  // namespace

std::set<std::uint32_t> load(const fs::path& state) {
  auto text = common::read_file(file(state), common::kMiB);
  if (!text) return {};
  auto ids = strict_json::parse<std::vector<std::uint32_t>>(*text);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

common::Result<void, std::error_code> save(const fs::path& state,
                                           const std::set<std::uint32_t>& ids) {
  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec) return std::unexpected(ec);
  std::string text = "[";
  bool first = true;
  for (auto id : ids) {
    if (!first) text += ',';
    first = false;
    text += std::to_string(id);
  }
  text += ']';
  // Replaced whole: a reader sees the old list or the new one.
  if (auto w = common::atomic_file::write(file(state), text); !w)
    return std::unexpected(
        std::error_code(w.error().error ? w.error().error : EIO, std::generic_category()));
  return {};
}

void register_pid(const fs::path& state, std::uint32_t pid) {
  std::lock_guard lock(g_lock);
  auto ids = load(state);
  if (ids.insert(pid).second) (void)save(state, ids);
}

void retain(const fs::path& state, const std::set<std::uint32_t>& live) {
  std::lock_guard lock(g_lock);
  auto ids = load(state);
  std::size_t before = ids.size();
  std::erase_if(ids, [&](std::uint32_t id) { return !live.count(id); });
  if (ids.size() != before) (void)save(state, ids);
}

}  // namespace dorv::daemon::handover_registry
