#include "guards/grind_facts/grind_facts.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/read_file.hpp"
#include "core/file_lock.hpp"
#include "core/main/home.hpp"

namespace dorv::grind_facts {

namespace fs = std::filesystem;

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

FactsOutcome load_facts_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return NoFactsFile{path};
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) {
    const auto age = fs::file_time_type::clock::now() - mtime;
    if (age > std::chrono::seconds(kStaleSeconds)) return StaleFacts{path};
  }
  auto text = common::read_file(path, 16u << 20);
  if (!text) return UnreadableFacts{path, std::generic_category().message(text.error())};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return UnreadableFacts{path, e.what()};
  }
  if (!doc.is_object()) return UnreadableFacts{path, "not a JSON object"};
  return LoadedFacts{path, std::move(doc)};
}

FactsOutcome load_session_facts(const std::optional<std::string>& session_id) {
  if (!session_id || !is_valid_session_id(*session_id)) return NoSessionId{};
  auto home = main::home_dir();
  if (!home)
    return UnreadableFacts{fs::path("~/.dorv/tmp/grind") / (*session_id + ".json"),
                           "the home directory is unknown"};
  return load_facts_file(*home / ".dorv" / "tmp" / "grind" / (*session_id + ".json"));
}

namespace {
// Lexically normal, without a trailing separator ("/w/" and "/w" are one folder).
fs::path folder_key(std::string_view p) {
  fs::path n = fs::path(std::string(p)).lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}
}  // namespace

common::Result<nlohmann::json, std::string> select_repo_facts(const nlohmann::json& facts,
                                                              std::string_view cwd) {
  auto repos = facts.find("repos");
  if (repos == facts.end()) return facts;
  if (!repos->is_array()) return std::unexpected("`repos` is not an array");
  const fs::path dir = folder_key(cwd);
  std::vector<std::pair<std::size_t, const nlohmann::json*>> matches;
  for (const auto& entry : *repos) {
    auto repo = entry.is_object() ? entry.find("repo") : entry.end();
    if (!entry.is_object() || repo == entry.end() || !repo->is_string())
      return std::unexpected("a `repos` entry has no string `repo`");
    const fs::path root = folder_key(repo->get<std::string>());
    auto rel = dir.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    matches.emplace_back(std::distance(root.begin(), root.end()), &entry);
  }
  if (matches.empty())
    return std::unexpected(
        fmt::format("{} is inside no `repos` entry of this multi-repository run", cwd));
  std::size_t best = 0;
  for (const auto& m : matches) best = std::max(best, m.first);
  const nlohmann::json* pick = nullptr;
  for (const auto& m : matches) {
    if (m.first != best) continue;
    if (pick)
      return std::unexpected(
          fmt::format("{} is inside two `repos` entries; refusing to pick one", cwd));
    pick = m.second;
  }
  return *pick;
}

std::optional<std::filesystem::path> facts_path(const std::filesystem::path& grind_dir,
                                                std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  return grind_dir / (std::string(session_id) + ".json");
}

common::Result<void, std::string> touch_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const int r = ::futimens(fd, times);
  const int saved = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(std::string(std::strerror(saved)));
  return {};
}

common::Result<int, std::string> lock_session(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("lock " + lock_path.string() + ": " + std::strerror(errno));
  auto got = file_lock::lock_within(fd, file_lock::Mode::exclusive, std::chrono::seconds(10));
  if (!got || !*got) {
    ::close(fd);
    return std::unexpected("lock " + lock_path.string() + ": " +
                           (got ? std::string("timed out after 10s") : got.error().message()));
  }
  return fd;
}

}  // namespace dorv::grind_facts
