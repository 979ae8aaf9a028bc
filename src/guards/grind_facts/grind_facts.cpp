/*
 * Reads, selects from and updates the JSON facts file kept for each session. The loaders turn a
 * session id into a path and then into a FactsOutcome, which tells a missing, stale, unreadable or
 * loaded file apart without throwing on bad JSON; select_repo_facts narrows a document to one
 * repository. record_task is the writer: it holds the session lock across read, change and
 * replace, and picks its repository by the same rule. find_pr_owners goes the other way and scans
 * the folder for sessions whose facts name a given pull request.
 */
#include "guards/grind_facts/grind_facts.hpp"

#include <nlohmann/json.hpp>
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/main/home.hpp"

namespace dorv::grind_facts {

namespace fs = std::filesystem;

// Checked before each join of an id to a file name here: with no slash or dot allowed, the result
// stays directly inside the grind folder. An empty id and one of 129 characters both fail.
bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The cast matters because isalnum is undefined for negative values, which a signed char holds
  // for bytes above 127.
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Returns at the first check that fails. Age is tested before the content is read, so an old file
// counts as stale even when its JSON is broken.
FactsOutcome load_facts_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return NoFactsFile{path};
  auto mtime = fs::last_write_time(path, ec);
  // A failed time lookup skips the age test and leaves the outcome to the read below.
  if (!ec) {
    const auto age = fs::file_time_type::clock::now() - mtime;
    // Strictly greater, so a file exactly 259200 seconds old still loads.
    if (age > std::chrono::seconds(kStaleSeconds)) return StaleFacts{path};
  }
  auto text = common::read_file(path, 16u << 20);
  if (!text) return UnreadableFacts{path, std::generic_category().message(text.error().code)};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return UnreadableFacts{path, e.what()};
  }
  // Valid JSON such as [] or 3 stops here, so LoadedFacts always carries an object.
  if (!doc.is_object()) return UnreadableFacts{path, "not a JSON object"};
  return LoadedFacts{path, std::make_shared<nlohmann::json>(std::move(doc))};
}

// An absent id and a malformed one give the same outcome; the check has to come before the id is
// put into a path.
FactsOutcome load_session_facts(const std::optional<std::string>& session_id) {
  if (!session_id || !is_valid_session_id(*session_id)) return NoSessionId{};
  auto home = main::home_dir();
  // Without a home folder nothing is opened; the path with "~" only serves the message.
  if (!home)
    return UnreadableFacts{fs::path("~/.dorv/tmp/grind") / (*session_id + ".json"),
                           "the home directory is unknown"};
  return load_facts_file(*home / ".dorv" / "tmp" / "grind" / (*session_id + ".json"));
}

namespace {
// Lexically normal, without a trailing separator ("/w/" and "/w" are one folder).
fs::path folder_key(std::string_view p) {
  fs::path n = fs::path(std::string(p)).lexically_normal();
  // Normalising "/w/a/.." leaves "/w/" with an empty last part, which parent_path removes. The
  // root "/" has no relative part and is kept whole.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}
}  // namespace

// Compares paths by their text alone, so symbolic links are not resolved. One malformed entry
// fails the whole call, even if another entry would match.
common::Result<nlohmann::json> select_repo_facts(const nlohmann::json& facts,
                                                 std::string_view cwd) {
  auto repos = facts.find("repos");
  if (repos == facts.end()) return facts;
  if (!repos->is_array()) return common::fail("`repos` is not an array");
  const fs::path dir = folder_key(cwd);
  std::vector<std::pair<std::size_t, const nlohmann::json*>> matches;
  for (const auto& entry : *repos) {
    auto repo = entry.is_object() ? entry.find("repo") : entry.end();
    if (!entry.is_object() || repo == entry.end() || !repo->is_string())
      return common::fail("a `repos` entry has no string `repo`");
    const fs::path root = folder_key(repo->get<std::string>());
    auto rel = dir.lexically_relative(root);
    // An empty result means no relation, for example relative against absolute; a leading ".."
    // means outside. Comparing whole components keeps "/w/app2" out of "/w/app", as the result
    // there is "../app2". An equal folder gives "." and matches.
    if (rel.empty() || *rel.begin() == "..") continue;
    // Depth is the number of path components: for "/w/app/src", the root "/w" scores 2 and
    // "/w/app" scores 3, so the latter wins.
    matches.emplace_back(std::distance(root.begin(), root.end()), &entry);
  }
  if (matches.empty())
    return common::fail(
        fmt::format("{} is inside no `repos` entry of this multi-repository run", cwd));
  std::size_t best = 0;
  for (const auto& m : matches) best = std::max(best, m.first);
  const nlohmann::json* pick = nullptr;
  for (const auto& m : matches) {
    if (m.first != best) continue;
    // Two ancestors of one folder with equal depth are the same folder, so this catches a
    // repository listed twice.
    if (pick)
      return common::fail(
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

// Changes only the timestamp, which is what load_facts_file measures staleness by.
common::Result<void> touch_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Without O_CREAT a missing file fails with ENOENT, which counts as success here.
    if (errno == ENOENT) return {};
    return common::fail(std::string(std::strerror(errno)));
  }
  // The first element is the access time, left as it is; the second is the modification time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const int r = ::futimens(fd, times);
  // Saved at once because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (r != 0) return common::fail(std::string(std::strerror(saved)));
  return {};
}

// On success the caller owns the descriptor and must close it, as record_task does through its
// Close guard. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with
// it the lock.
common::Result<int> lock_session(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail("lock " + lock_path.string() + ": " + std::strerror(errno));
  auto got = file_lock::lock_within(fd, file_lock::Mode::exclusive, std::chrono::seconds(10));
  // Two ways to fail: an error from the lock call, or a false value when the wait ran out. The
  // descriptor is closed in both.
  if (!got || !*got) {
    ::close(fd);
    return common::fail("lock " + lock_path.string() + ": " +
                        (got ? std::string("timed out after 10s") : got.error().message()));
  }
  return fd;
}

// A value ending in "/pull/42/" gives "42": trailing slashes go first, or the cut after the last
// slash would leave nothing.
std::optional<std::string> feature_pr_number(const nlohmann::json& facts) {
  if (!facts.is_object()) return std::nullopt;
  auto feature = facts.find("feature");
  if (feature == facts.end() || !feature->is_object()) return std::nullopt;
  auto pr = feature->find("pr");
  if (pr == feature->end()) return std::nullopt;
  std::string text;
  if (pr->is_number_unsigned() || pr->is_number_integer()) {
    // A negative number is dumped with its minus sign and then fails the digit test below.
    text = pr->dump();
  } else if (pr->is_string()) {
    text = pr->get<std::string>();
    while (text.ends_with('/')) text.pop_back();
    if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return text;
}

// The lock is taken before the read and held until after the write; otherwise two writers could
// both start from the same text and one task would be lost.
common::Result<std::size_t> record_task(const fs::path& facts_path, const std::string& checkout,
                                        const std::vector<std::string>& files) {
  const auto dir = facts_path.parent_path();
  if (dir.empty()) return common::fail(std::string("facts path has no directory"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  // "abc.json" gives "abc.lock" in the same folder. The lock needs its own file because the facts
  // file is replaced, and a lock on the old one would not hold back a writer opening the new one.
  auto lock_path = facts_path;
  lock_path.replace_extension("lock");
  auto lock = lock_session(lock_path);
  if (!lock) return std::unexpected(lock.error());
  // Closes the descriptor, and so releases the lock, on every return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_lock{*lock};
  // The ordered type keeps the file's key order when it is written back. A missing file starts
  // from this empty object.
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  auto text = common::read_file(facts_path, 64 * common::kMiB);
  if (!text && text.error().code != ENOENT)
    return common::fail("read facts: " + text.error().message());
  if (text) {
    try {
      facts = nlohmann::ordered_json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return common::fail(std::string("parse facts: ") + e.what());
    }
  }
  nlohmann::ordered_json* target = &facts;
  if (facts.is_object() && facts.contains("repos")) {
    // The selection works on the unordered type and returns a copy, so the entry to change is
    // found again below by its `repo` value.
    auto chosen = select_repo_facts(nlohmann::json::parse(facts.dump()), checkout);
    if (!chosen) return std::unexpected(chosen.error());
    target = nullptr;
    for (auto& e : facts["repos"])
      if (e.is_object() && e.contains("repo") && e["repo"] == (*chosen)["repo"]) {
        target = &e;
        break;
      }
    if (!target) return common::fail(std::string("the selected `repos` entry vanished"));
  } else if (!facts.is_object()) {
    return common::fail(std::string("facts are not a JSON object"));
  }
  if (!target->contains("tasks")) (*target)["tasks"] = nlohmann::ordered_json::array();
  auto& tasks = (*target)["tasks"];
  if (!tasks.is_array()) return common::fail(std::string("facts' tasks is not an array"));
  nlohmann::ordered_json task = nlohmann::ordered_json::object();
  task["worktree"] = checkout;
  task["files"] = files;
  tasks.push_back(std::move(task));
  // Taken after the append, so it is 1-based: with two tasks already present the new one is number
  // 3.
  const std::size_t number = tasks.size();
  // Bytes that are not valid UTF-8, possible in file names, are replaced; the default handler
  // would throw.
  const std::string out = facts.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The one durable replace: a fixed ".tmp" sibling could be raced by a second writer or left
  // torn by a crash.
  if (auto w = common::atomic_file::write(facts_path, out, 0644); !w)
    return common::fail("write facts: " + w.error().message());
  return number;
}

// Files that cannot be read or parsed are passed over, so one damaged session does not hide the
// others. No age limit applies; idle_secs tells how old each match is.
std::vector<PrOwner> find_pr_owners(const fs::path& grind_dir, std::string_view pr,
                                    std::chrono::system_clock::time_point now) {
  while (pr.starts_with('#')) pr.remove_prefix(1);
  std::vector<PrOwner> out;
  std::error_code ec;
  fs::directory_iterator it(grind_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A name of five characters or fewer has no id in front of ".json".
    if (!common::utf8::valid(name) || name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!is_valid_session_id(id)) continue;
    auto text = common::read_file(it->path(), 64 * common::kMiB);
    if (!text) continue;
    // With exceptions turned off, bad JSON gives a discarded value.
    auto facts = nlohmann::json::parse(*text, nullptr, false);
    if (facts.is_discarded()) continue;
    auto number = feature_pr_number(facts);
    if (!number || *number != pr) continue;
    std::uint64_t idle = 0;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) {
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      // A modification time at or after `now` keeps idle at 0; a negative difference would wrap to
      // a huge unsigned number.
      if (modified < now)
        idle = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
    }
    out.push_back({id, idle, false});
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const PrOwner& a, const PrOwner& b) { return a.session < b.session; });
  return out;
}

}  // namespace dorv::grind_facts
