/*
 * Records permission to delete a checkout that sits beside one of the session's own, and reads
 * those permissions back. Recording checks the reason, session and target first, then appends one
 * JSON line to a file named after the session. Loading trusts no stored line as it stands: each is
 * parsed strictly and its sibling relation is tested again against the roots given now. Both
 * directions share one field list and one sibling test, so a change to either affects old records
 * as well as new ones.
 */
#include "guards/rm_grants.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ascii.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "guards/foreground_runtime.hpp"
#include "strict_json/fields.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::rm_grants {
namespace fs = std::filesystem;

namespace {

// Falls back to the path as given when it cannot be resolved, for instance because it no longer
// exists, so one bad root does not stop the caller.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return path_norm::strip_verbatim_prefix(ec ? p : c);
}

// The root is held as a path and stored as its text.
strict_json::Status read_root(strict_json::Reader& r, fs::path& root) {
  std::string text;
  auto s = r.read(text);
  root = text;
  return s;
}
void write_root(strict_json::Writer& w, std::string_view key, const fs::path& root) {
  w.field(key, root.string());
}

// One list serves reading and writing, and its key names are the stored format: renaming one makes
// the lines already on disk unreadable.
constexpr auto grant_fields = [](auto& v, auto& o) {
  v.custom("root", o.root, strict_json::required, read_root, write_root);
  v("reason", o.reason);
  v("session_id", o.session_id);
  v("created_unix_ms", o.created_unix_ms);
};
constexpr strict_json::Fields kGrant{"struct RootGrant", grant_fields};

strict_json::Status read_grant(strict_json::Reader& r, RootGrant& g) {
  return kGrant.read(r, g);
}

}  // namespace

std::string grant_json(const RootGrant& g) {
  strict_json::Writer w;
  kGrant.write(w, g);
  return w.take();
}

// Only an interrupted call that wrote nothing is repeated. A short write is reported rather than
// continued, because another recorder may have appended in between and the remainder would land
// after its line.
common::Result<void> write_grant_line(int fd, const RootGrant& grant) {
  std::string line = grant_json(grant) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::fail(std::string("cannot record grant: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) != line.size())
    return common::fail(std::string("cannot finish grant record: short write"));
  return {};
}

// Hashing gives a file name of fixed length with no separators, so a session id containing "/" or
// ".." cannot lead out of the folder.
fs::path grant_file_path(const fs::path& state_dir, std::string_view session_id) {
  return state_dir / "rm-grants" / (vantor_api::hash::sha256::hash_hex(session_id) + ".jsonl");
}

namespace {
// Roots canonicalised (or kept as given when that fails) and kept only when they are checkouts.
std::vector<fs::path> checkout_roots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& raw : roots) {
    auto root = canonical_or_same(raw);
    if (foreground_runtime::is_git_checkout_root(root)) out.push_back(std::move(root));
  }
  return out;
}

// Both sides must already be canonical, since parents are compared as plain paths: /w/a and /w/b
// match, /w/a and /w/sub/b do not.
bool sibling_of_any(const fs::path& target, const std::vector<fs::path>& checkout_roots) {
  if (!foreground_runtime::is_git_checkout_root(target)) return false;
  for (const auto& root : checkout_roots) {
    if (root.compare(target) == 0) continue;
    if (!root.has_parent_path() || !target.has_parent_path()) continue;
    // The parent of "/" is "/" itself, so without this line a root of "/" would count as a sibling
    // of "/a".
    if (root == root.root_path() || target == target.root_path()) continue;
    if (root.parent_path().compare(target.parent_path()) == 0) return true;
  }
  return false;
}
}  // namespace

// Only the roots are canonicalised here; the caller must resolve the target first.
bool is_sibling_checkout(const fs::path& target, const std::vector<fs::path>& roots) {
  return sibling_of_any(target, checkout_roots(roots));
}

common::Result<RootGrant> prepare_sibling_grant(const fs::path& target, std::string_view reason,
                                                std::string_view session_id,
                                                const std::vector<fs::path>& roots) {
  std::string trimmed(common::ascii::trim(reason));
  if (trimmed.empty()) return common::fail("--reason must explain the authorized sibling cleanup");
  if (session_id.empty())
    return common::fail(
        "no dorv session id; launch through dorv, or set DORV_SESSION_ID to a unique value before "
        "starting this session");
  std::error_code ec;
  // Resolving requires the target to exist and follows links, so the sibling test sees the real
  // location and the grant stores that one, not the link's.
  auto canonical = fs::canonical(target, ec);
  if (ec) return common::fail("cannot resolve sibling checkout: " + ec.message());
  canonical = path_norm::strip_verbatim_prefix(canonical);
  if (!is_sibling_checkout(canonical, roots))
    return common::fail("grant requires a sibling Git checkout beside this session's checkout");
  return RootGrant{canonical, trimmed, std::string(session_id), common::unix_ms_now()};
}

common::Result<void> write_sibling_grant(const RootGrant& grant, const fs::path& state_dir) {
  auto file = grant_file_path(state_dir, grant.session_id);
  if (!file.has_parent_path()) return common::fail("invalid grant path");
  if (auto ok = state_paths::ensure_private_dir(file.parent_path()); !ok)
    return common::fail("cannot create grant directory: " + ok.error().message());
  // O_APPEND places each write at the current end of the file, which lets several processes record
  // at once; a newly created file is open to its owner only.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(std::string("cannot open grant record: ") + std::strerror(errno));
  auto written = write_grant_line(fd, grant);
  // The sync is tried only after a complete line. If it fails the caller gets an error, although
  // the line may already be in the file.
  if (written && ::fsync(fd) != 0)
    written = common::fail(std::string("cannot sync grant record: ") + std::strerror(errno));
  ::close(fd);
  return written;
}

common::Result<RootGrant> record_sibling_grant(const fs::path& target, std::string_view reason,
                                               std::string_view session_id,
                                               const std::vector<fs::path>& roots,
                                               const fs::path& state_dir) {
  auto grant = prepare_sibling_grant(target, reason, session_id, roots);
  if (!grant) return grant;
  // A grant is returned only once its line is written and synced, so success means it was
  // recorded.
  if (auto written = write_sibling_grant(*grant, state_dir); !written)
    return std::unexpected(written.error());
  return grant;
}

std::vector<RootGrant> load_session_grants(const fs::path& state_dir, std::string_view session_id,
                                           const std::vector<fs::path>& roots) {
  std::vector<RootGrant> out;
  int fd = ::open(grant_file_path(state_dir, session_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  // At most the first 1 MiB is read; lines beyond it are not seen.
  text.resize(kMaxGrantFileRead);
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error yields no grants at all, even if earlier reads succeeded, so trouble here
    // narrows what may be deleted.
    if (n < 0) {
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // The session's roots are resolved once, before the loop, rather than for every line.
  auto roots_now = checkout_roots(roots);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    strict_json::Reader r(line);
    RootGrant g;
    // A damaged line, or one with text after its object, is skipped alone; the other lines still
    // count.
    if (!read_grant(r, g) || !r.finish()) continue;
    if (g.session_id != session_id) continue;
    // The relation held when the grant was written but may not now, for example after the checkout
    // lost its `.git`.
    if (!sibling_of_any(g.root, roots_now)) continue;
    std::error_code ec;
    if (!fs::is_directory(g.root, ec)) continue;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace dorv::rm_grants
