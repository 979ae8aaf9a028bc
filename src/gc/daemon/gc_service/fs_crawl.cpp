/*
 * Walks the home folder depth first for `.git` entries, in passes that stop once an entry budget
 * is spent. A pass loads the saved stack of folders, pops, lists and pushes on it, and writes it
 * back, so the next pass goes on from there. An empty stack means no walk is under way, and then
 * the time of the last completion decides whether one begins. Finds pair a main repository with
 * the folder that led to it; the repositories extend the roots and the pairs are sent on.
 */
#include "gc/daemon/gc_service/fs_crawl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "guards/worktrees/checkout_state.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;

namespace {

// One field list serves both reading and writing, so the two cannot drift apart in key names.
constexpr auto kCrawlFields = [](auto& v, auto& o) {
  v("stack", o.stack, strict_json::defaulted);
  v("last_complete_unix", o.last_complete_unix, strict_json::defaulted);
};
constexpr strict_json::Fields kCrawl{"struct CrawlState", kCrawlFields};

constexpr std::array<std::string_view, 15> kSkipped = {
    ".npm",   "venv",    ".m2",     "tmp",     ".venv",   "target",      ".cache",      ".cargo",
    ".Trash", ".rustup", ".gradle", "Library", "AppData", "__pycache__", "node_modules"};

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, CrawlState& o) {
  return kCrawl.read(r, o);
}
void write_json(strict_json::Writer& w, const CrawlState& o) {
  kCrawl.write(w, o);
}

common::Result<CrawlState> parse_crawl_state(std::string_view text) {
  auto s = strict_json::parse<CrawlState>(text);
  if (!s) return common::fail(s.error().message());
  return std::move(*s);
}

std::string crawl_state_json(const CrawlState& s) {
  strict_json::Writer w;
  write_json(w, s);
  return w.take();
}

bool crawl_skips_name(std::string_view name) {
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

RepoHints crawl_step(CrawlState& state, const fs::path& home, std::uint64_t now_unix,
                     std::uint64_t budget) {
  RepoHints found;
  if (state.stack.empty()) {
    // The min keeps the unsigned age from wrapping when the clock was set back: a completion in
    // the future counts as age 0 and no walk starts.
    if (now_unix - std::min(now_unix, state.last_complete_unix) < kCrawlInterval) return found;
    state.stack.push_back(common::utf8::lossy(home.string()));
  }
  while (budget > 0) {
    if (state.stack.empty()) {
      state.last_complete_unix = now_unix;
      break;
    }
    const std::string dir = std::move(state.stack.back());
    state.stack.pop_back();
    // O_NOFOLLOW: a folder swapped for a link since it was pushed is not followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A successful fdopendir owns the descriptor and closedir closes it; after a failure it has to
    // be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    bool has_git = false;
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // A folder is listed to its end even at 0, since the state has no place for a half-read one:
      // with 3 left and 10 entries, all 10 are handled and then the outer loop stops.
      if (budget > 0) --budget;
      if (name == ".git") {
        has_git = true;
        continue;
      }
      // The listing's type when it has one (a link is DT_LNK, never followed); a stat only when
      // the file system leaves it unknown.
      bool dir_entry = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir_entry =
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!dir_entry) continue;
      if (crawl_skips_name(name)) continue;
      state.stack.push_back(common::utf8::lossy((fs::path(dir) / e->d_name).string()));
    }
    ::closedir(d);
    // Linked worktrees of one repository share a main root, so they collapse into one find that
    // keeps the folder listed last.
    if (has_git)
      if (auto main = worktrees::main_checkout_root(dir))
        found[common::utf8::lossy(main->string())] = dir;
  }
  return found;
}

std::vector<std::string> crawl_filesystem_for_repos(std::vector<std::string> roots,
                                                    const std::optional<fs::path>& state_path,
                                                    const std::optional<fs::path>& home,
                                                    std::uint64_t now_unix,
                                                    const SendRepoHints& send,
                                                    std::uint64_t budget) {
  if (!home || !state_path) return roots;
  CrawlState state;
  // A missing or damaged state leaves the default one, which starts again from the home folder.
  if (auto text = common::read_file(*state_path, 256 * common::kMiB))
    if (auto parsed = parse_crawl_state(*text)) state = std::move(*parsed);
  auto found = crawl_step(state, *home, now_unix, budget);
  std::error_code ec;
  fs::create_directories(state_path->parent_path(), ec);
  auto tmp = *state_path;
  tmp.replace_extension("json.tmp");
  if (auto w = common::atomic_file::write(*state_path, tmp, crawl_state_json(state)); !w)
    common::log::plain("gc: filesystem crawl state not saved: {}", w.error().message());
  // This loop has to come before the send, which moves the map away.
  for (const auto& [root, dir] : found)
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  if (!found.empty() && send) send(std::move(found));
  return roots;
}

}  // namespace dorv::daemon::gc_service
