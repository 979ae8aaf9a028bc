/*
 * Keeps the sessions of each directory key in a JSON index of its own. Both upserts go through
 * locked_update, which takes the key's lock, loads the index, merges the new entries and replaces
 * the file in one step. Each record's field list is written once and drives both its reader and
 * its writer. load_cwd_index takes no lock, so a change made to its result outside locked_update
 * can overwrite another process's store.
 */
#include "core/session_history/index.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/state_paths.hpp"
#include "strict_json/fields.hpp"

namespace dorv::session_history {
namespace fs = std::filesystem;
using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

namespace {

// The order matters: read_route gets the position of the matched name and picks the alternative by
// it, 0, 1 or 2.
constexpr std::string_view kKinds[] = {"claude", "via_claude", "antigravity"};

struct Provider {
  std::string provider;
};
constexpr auto provider_fields = [](auto& v, auto& o) { v("provider", o.provider); };
constexpr strict_json::Fields kProvider{"struct variant Route::ViaClaude", provider_fields};
constexpr auto no_fields = [](auto&, auto&) {};
struct Unit {};
constexpr strict_json::Fields kUnit{"unit variant", no_fields};

// `out` is assigned only after the variant has been read without error, so a failed read leaves
// the caller's route as it was.
Status read_route(Reader& r, Route& out) {
  return r.read_tagged("kind", kKinds, "internally tagged enum Route",
                       [&](Reader& m, std::size_t i) -> Status {
                         if (i == 1) {
                           Provider p;
                           auto s = kProvider.read(m, p);
                           if (s) out = launch_plan::RouteViaClaude{std::move(p.provider)};
                           return s;
                         }
                         Unit u;
                         auto s = kUnit.read(m, u);
                         if (s) {
                           if (i == 0) out = launch_plan::RouteClaude{};
                           if (i == 2) out = launch_plan::RouteAntigravity{};
                         }
                         return s;
                       });
}

// The last branch takes whatever is neither of the first two. A new alternative of Route therefore
// needs a branch here, a name in kKinds and a case in read_route.
void write_route(Writer& w, std::string_view name, const Route& route) {
  w.key(name);
  w.begin_object();
  if (std::holds_alternative<launch_plan::RouteClaude>(route)) {
    w.field("kind", "claude");
  } else if (const auto* v = std::get_if<launch_plan::RouteViaClaude>(&route)) {
    w.field("kind", "via_claude");
    w.field("provider", v->provider);
  } else {
    w.field("kind", "antigravity");
  }
  w.end_object();
}

constexpr auto lineage_fields = [](auto& v, auto& o) {
  v("recovered_from", o.recovered_from);
  v("checkpoint", o.checkpoint, strict_json::defaulted);
  v("truncated_tokens", o.truncated_tokens);
};
constexpr strict_json::Fields kLineage{"struct Lineage", lineage_fields};

constexpr auto entry_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("transcript_path", o.transcript_path);
  v.custom("route", o.route, strict_json::required, read_route, write_route);
  v("route_inferred", o.route_inferred, strict_json::defaulted);
  v("model", o.model, strict_json::defaulted);
  v("title", o.title, strict_json::defaulted);
  v("last_activity", o.last_activity, strict_json::defaulted);
  v("compact_checkpoints", o.compact_checkpoints, strict_json::defaulted);
  v("lineage", o.lineage, strict_json::defaulted);
};
constexpr strict_json::Fields kEntry{"struct SessionEntry", entry_fields};

constexpr auto index_fields = [](auto& v, auto& o) {
  v("version", o.version);
  v("cwd", o.cwd);
  v("imported", o.imported, strict_json::defaulted);
  v("sessions", o.sessions, strict_json::defaulted);
};
constexpr strict_json::Fields kIndex{"struct CwdIndex", index_fields};

// The per-key lock: held from before the read until after the rename.
class KeyLock {
 public:
  // Takes over a descriptor that is already locked; the destructor unlocks and closes it on every
  // way out of locked_update.
  explicit KeyLock(int fd) : fd_(fd) {}
  ~KeyLock() {
    file_lock::unlock(fd_);
    ::close(fd_);
  }
  // A copy would unlock and close the same descriptor a second time.
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  int fd_;
};

template <class Change>
common::Result<void, common::IoError> locked_update(const fs::path& state, std::string_view key,
                                                    Change change) {
  const fs::path target = cwd_index_path(state, key);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  // The lock is a separate file because the store replaces the index by a rename: a lock on the
  // index itself would stay with the old file, and the next process would lock the new one at the
  // same time.
  fs::path lock = target;
  lock.replace_extension(".lock");
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
  // KeyLock is built only once the lock is held, so a failure here has to close the descriptor by
  // hand.
  if (auto got = file_lock::lock_waiting(fd, file_lock::Mode::exclusive); !got) {
    ::close(fd);
    return std::unexpected(common::IoError::from_errno(got.error().value()));
  }
  KeyLock held(fd);
  // Read only under the lock. Two processes that both loaded the old list would each write their
  // own entry, and the later rename would drop the earlier one.
  CwdIndex index = load_cwd_index(state, key);
  change(index);
  index.version = 1;
  const std::string text = render_cwd_index(index);
  // A text that is not UTF-8 (a transcript file name of raw bytes) would make the whole index
  // unreadable and so lose every entry: the store is refused and the file stays as it was.
  if (!common::utf8::valid(text))
    return std::unexpected(
        common::IoError::from_errno(EILSEQ, "path contains invalid UTF-8 characters"));
  return state_paths::write_file_atomic(target, text);
}

}  // namespace

Status read_json(Reader& r, Lineage& v) {
  return kLineage.read(r, v);
}
void write_json(Writer& w, const Lineage& v) {
  kLineage.write(w, v);
}
Status read_json(Reader& r, SessionEntry& v) {
  return kEntry.read(r, v);
}
void write_json(Writer& w, const SessionEntry& v) {
  kEntry.write(w, v);
}
Status read_json(Reader& r, CwdIndex& v) {
  return kIndex.read(r, v);
}
void write_json(Writer& w, const CwdIndex& v) {
  kIndex.write(w, v);
}

std::string normalize_cwd_key(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  // The key is also stored as `cwd` inside the index, and locked_update refuses a text that is not
  // UTF-8. Without the replacement, a directory named with raw bytes could never store a session.
  std::string text = common::utf8::lossy((ec ? dir : canon).string());
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

fs::path history_dir(const fs::path& state) {
  return state / "session-history";
}

// Hashing turns a key of any length, slashes included, into a file name of 37 characters: 32
// digits and ".json".
fs::path cwd_index_path(const fs::path& state, std::string_view key) {
  // The first 16 bytes of the digest: 32 hexadecimal digits.
  const std::string name = common::sha256::to_hex(common::sha256::digest(key)).substr(0, 32);
  return history_dir(state) / (name + ".json");
}

// The `cwd` comparison catches a file that belongs to another key with the same shortened digest.
// When a fresh index is returned, the next locked_update writes it over whatever file was there.
CwdIndex load_cwd_index(const fs::path& state, std::string_view key) {
  // An index past 64 MiB is not one this program wrote.
  if (auto text = common::read_file(cwd_index_path(state, key), 64 * common::kMiB))
    if (auto parsed = strict_json::parse<CwdIndex>(*text); parsed && parsed->cwd == key)
      return std::move(*parsed);
  CwdIndex fresh;
  fresh.cwd = std::string(key);
  return fresh;
}

// A session not yet listed is appended whole. For a known one, an optional field missing from the
// new entry keeps its stored value, while the transcript path is always replaced, even by an empty
// one.
void merge_session_entry(CwdIndex& index, SessionEntry e) {
  auto it = std::find_if(index.sessions.begin(), index.sessions.end(),
                         [&](const SessionEntry& s) { return s.session_id == e.session_id; });
  if (it == index.sessions.end()) {
    index.sessions.push_back(std::move(e));
    return;
  }
  SessionEntry& s = *it;
  // An inferred route never replaces a known one, but a known route replaces either sort, and a
  // newer guess replaces an older guess.
  if (s.route_inferred || !e.route_inferred) {
    s.route = std::move(e.route);
    s.route_inferred = e.route_inferred;
  }
  s.transcript_path = std::move(e.transcript_path);
  if (e.model) s.model = std::move(e.model);
  if (e.title) s.title = std::move(e.title);
  if (e.last_activity && (!s.last_activity || *e.last_activity > *s.last_activity))
    s.last_activity = std::move(e.last_activity);
  // The larger count wins instead of the sum, so storing the same session again changes nothing: 3
  // stored and 1 incoming stays 3.
  s.compact_checkpoints = std::max(s.compact_checkpoints, e.compact_checkpoints);
  if (e.lineage) s.lineage = std::move(e.lineage);
}

common::Result<void, common::IoError> upsert_session_entry(const fs::path& state,
                                                           std::string_view key,
                                                           SessionEntry entry) {
  return locked_update(state, key,
                       [&](CwdIndex& index) { merge_session_entry(index, std::move(entry)); });
}

common::Result<void, common::IoError> upsert_session_entries(const fs::path& state,
                                                             std::string_view key,
                                                             std::vector<SessionEntry> entries) {
  return locked_update(state, key, [&](CwdIndex& index) {
    for (auto& e : entries) merge_session_entry(index, std::move(e));
    // Set even when `entries` is empty, so a directory with nothing to import is marked too. It
    // reaches the disk in the same write as the entries, so a failed store leaves neither.
    index.imported = true;
  });
}

// The pointers lead into `index.sessions`, so they hold only while the index lives and its list is
// not changed.
std::vector<const SessionEntry*> sessions_by_recency(const CwdIndex& index) {
  std::vector<const SessionEntry*> out;
  for (const auto& s : index.sessions) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const SessionEntry* a, const SessionEntry* b) {
    // Two entries without a time compare as equal, which the sort's ordering rules require, and so
    // they keep their order in the index.
    if (!a->last_activity || !b->last_activity) return a->last_activity && !b->last_activity;
    return *a->last_activity > *b->last_activity;
  });
  return out;
}

std::string render_cwd_index(const CwdIndex& index) {
  Writer w(strict_json::Style::pretty);
  write_json(w, index);
  return w.take();
}

common::Result<std::string> new_session_uuid() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `got`.
  // A return of 0 counts as failure, since retrying it could loop forever.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return common::fail("could not allocate a provider session identity");
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits and keeps the other bits random: 0xab in byte 6 becomes
  // 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// An odd window rounds down, so 200001 gives 100000. A window of 0 counts as known and gives 0,
// not the default.
std::uint64_t recovery_budget(std::optional<std::uint32_t> window) {
  if (!window) return 100000;
  return static_cast<std::uint64_t>(static_cast<double>(*window) / 2.0);
}

}  // namespace dorv::session_history
