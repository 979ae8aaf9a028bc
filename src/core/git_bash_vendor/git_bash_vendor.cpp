/*
 * Provisions a pinned zip under the home directory and returns the path of the bash inside it.
 * ensure_git_bash loads the embedded manifest and passes it, with the shared download, to
 * ensure_git_bash_with, which checks for a finished bundle, takes the lock, checks again, then
 * downloads, verifies, unpacks and finally writes the marker. That order matters: the marker is
 * what later calls rely on without taking the lock, so it may exist only once the folder is
 * filled. Failures travel as a GitBashError whose kind decides which of its fields the message
 * uses.
 */
#include "core/git_bash_vendor/git_bash_vendor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/toml.hpp"
#include "core/archive_extract/archive_extract.hpp"
#include "core/download/fetch.hpp"
#include "core/file_lock.hpp"

namespace dorv::git_bash_vendor {

namespace fs = std::filesystem;

namespace {

// The pinned bundle. Its digest and upstream commit are those of the zip the address serves;
// a build that has none configured refuses to provision rather than trust an unchecked download.
constexpr std::string_view kEmbeddedManifest = R"(# git-bash-bin.toml
# The portable Git Bash that a Windows launch hands Claude Code when PowerShell is disabled, and
# that `--shell bash` runs in, without a system-wide Git for Windows.
# Change sha256 together with upstream_commit_sha. The download path stays the repository's main
# path: the digest catches any drift.
[git_bash_bin]
url = "https://github.com/harvelo/plakt_win32/raw/main/assets/git-bash-bin.zip"
size_bytes = 9384477
sha256 = ""
upstream_repo = "harvelo/plakt_win32"
upstream_commit_sha = ""
relative_bash_path = "git-bash-bin/bash.exe"
)";

constexpr std::size_t kBodyCap = 64u << 20;
// Bounds the wait for another provisioner; it has to leave room for a download, which alone may
// take five minutes.
constexpr auto kLockLimit = std::chrono::minutes(10);

GitBashError manifest_error(std::string detail) {
  return {
      GitBashError::Kind::manifest, "embedded git-bash-bin.toml malformed: " + detail, {}, {}, {}};
}
GitBashError io_error(std::error_code ec) {
  return {GitBashError::Kind::io, ec.message(), {}, {}, {}};
}

// Twelve characters keep file names short; the full digest is compared through the marker's
// content.
std::string short_digest(std::string_view sha) {
  return std::string(sha.substr(0, 12));
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && common::hex::all_digits(s, common::hex::Letters::any);
}

// Closing the descriptor releases the flock, so each return of ensure_git_bash_with gives up the
// lock without an explicit unlock. The lock file itself stays on disk.
struct LockFd {
  int fd = -1;
  ~LockFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Complete: the marker names this digest and the bundle's bash is still in place.
bool is_complete(const fs::path& home, const GitBashManifest& m, const fs::path& bash) {
  // The read is capped at 256 bytes, ample for a 64-character digest and a line end. A marker that
  // cannot be read counts as not complete, which leads to a fresh download rather than an error.
  auto marker = common::read_file(complete_marker_path(home, m.sha256), 256);
  if (!marker) return false;
  std::string text = *marker;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::error_code ec;
  // The file name carries only part of the digest, so the whole of it is compared here, ignoring
  // letter case because the manifest may use either.
  return common::ascii::lower(text) == common::ascii::lower(m.sha256) &&
         fs::is_regular_file(bash, ec);
}

}  // namespace

std::string format_bundle_error(const GitBashError& e) {
  using K = GitBashError::Kind;
  switch (e.kind) {
    case K::manifest:
    case K::io:
      return e.text;
    case K::fetch:
      return fmt::format("fetch {}: {}", e.url, e.text);
    case K::zip:
      return "zip: " + e.text;
    case K::size_mismatch:
      return fmt::format("git-bash-bin.zip size mismatch: expected {} bytes, observed {}",
                         e.expected, e.observed);
    case K::digest_mismatch:
      return fmt::format("git-bash-bin.zip sha256 mismatch: expected {}, observed {}", e.expected,
                         e.observed);
    case K::bash_missing:
      return fmt::format("extracted git-bash-bin.zip is missing {} (looked under {})", e.expected,
                         e.observed);
  }
  // Reached only by a kind value outside the enumeration, since each enumerator returns above.
  return e.text;
}

std::string GitBashError::message() const {
  return format_bundle_error(*this);
}

common::Result<GitBashManifest, GitBashError> parse_manifest(std::string_view text) {
  toml::table doc;
  // The parser reports bad syntax by throwing; it is turned into an error value here so that
  // callers see one kind of failure.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(manifest_error(std::string(e.description())));
  }
  const auto* t = doc["git_bash_bin"].as_table();
  if (!t) return std::unexpected(manifest_error("missing [git_bash_bin]"));
  GitBashManifest m;
  const auto size = (*t)["size_bytes"].value<std::int64_t>();
  // The type is tested as well because value may convert, for example a float such as 5.0, and the
  // sign is tested before the cast to unsigned, where -1 would become a huge size.
  if (!(*t)["size_bytes"].is_integer() || !size || *size < 0)
    return std::unexpected(
        manifest_error("git_bash_bin.size_bytes must be a non-negative integer"));
  m.size_bytes = static_cast<std::uint64_t>(*size);
  // Each key is paired with the field it fills, so a new string field needs just one more pair.
  // All of these keys are required; the first one missing or of another type ends the parse.
  for (auto [key, slot] : {std::pair{"url", &m.url}, std::pair{"sha256", &m.sha256},
                           std::pair{"upstream_repo", &m.upstream_repo},
                           std::pair{"upstream_commit_sha", &m.upstream_commit_sha},
                           std::pair{"relative_bash_path", &m.relative_bash_path}}) {
    const auto v = (*t)[key].value<std::string>();
    if (!(*t)[key].is_string() || !v)
      return std::unexpected(manifest_error(fmt::format("git_bash_bin.{} must be a string", key)));
    *slot = *v;
  }
  // A digest that cannot be compared would let any download through.
  if (!is_hex64(m.sha256))
    return std::unexpected(manifest_error("git_bash_bin.sha256 must be 64 hexadecimal characters"));
  return m;
}

common::Result<GitBashManifest, GitBashError> load_manifest() {
  return parse_manifest(kEmbeddedManifest);
}

fs::path vendor_dir(const fs::path& home) {
  return home / ".dorv" / "vendor" / "win32";
}

fs::path bundle_dir(const fs::path& home, std::string_view sha256) {
  // The digest is part of the name, so a manifest with a new digest gets a new folder and leaves
  // the old bundle alone.
  return vendor_dir(home) / ("git-bash-bin-" + short_digest(sha256));
}

fs::path complete_marker_path(const fs::path& home, std::string_view sha256) {
  return vendor_dir(home) / ("git-bash-bin-" + short_digest(sha256) + ".complete");
}

common::Result<fs::path, GitBashError> ensure_git_bash_with(const fs::path& home,
                                                            const GitBashManifest& m,
                                                            const Fetch& fetch) {
  const fs::path folder = bundle_dir(home, m.sha256);
  const fs::path bash = folder / m.relative_bash_path;
  // The usual case after the first run: no lock, no network.
  if (is_complete(home, m, bash)) return bash;
  std::error_code ec;
  fs::create_directories(vendor_dir(home), ec);
  if (ec) return std::unexpected(io_error(ec));
  LockFd lock;
  const auto lock_path = vendor_dir(home) / ("git-bash-bin-" + short_digest(m.sha256) + ".lock");
  // O_NOFOLLOW makes the open fail if the lock path is a symbolic link, and O_CLOEXEC keeps a
  // program started meanwhile from inheriting the descriptor and holding the lock on.
  lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd < 0) return std::unexpected(io_error({errno, std::generic_category()}));
  auto held = file_lock::lock_within(lock.fd, file_lock::Mode::exclusive, kLockLimit);
  if (!held) return std::unexpected(io_error(held.error()));
  if (!*held)
    return std::unexpected(GitBashError{GitBashError::Kind::io,
                                        "another process is still unpacking " + folder.string(),
                                        {},
                                        {},
                                        {}});
  // The one that held the lock before may have finished it.
  if (is_complete(home, m, bash)) return bash;
  auto body = fetch(m.url);
  if (!body) return std::unexpected(body.error());
  // Compared before hashing, as it costs nothing and tells a truncated or replaced file apart from
  // a changed one of the same size.
  if (body->size() != m.size_bytes)
    return std::unexpected(GitBashError{GitBashError::Kind::size_mismatch,
                                        {},
                                        {},
                                        std::to_string(m.size_bytes),
                                        std::to_string(body->size())});
  const std::string digest = common::sha256::hex(*body);
  // Nothing on disk has been touched up to here, so a failed download or a mismatch leaves earlier
  // files as they were.
  if (common::ascii::lower(m.sha256) != digest)
    return std::unexpected(
        GitBashError{GitBashError::Kind::digest_mismatch, {}, {}, m.sha256, digest});
  // The marker goes before the folder, so that an interruption during removal or unpacking does
  // not leave a marker beside a partial bundle.
  fs::remove(complete_marker_path(home, m.sha256), ec);
  fs::remove_all(folder, ec);
  // Errors of the two removals are dropped; what counts is whether the folder can be created.
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  archive_extract::Options opts;
  // Links are refused, so an archive entry cannot point outside the folder.
  opts.links = archive_extract::Links::refuse;
  if (auto x = archive_extract::extract_bytes(*body, folder, opts); !x) {
    if (x.error().kind == archive_extract::ExtractError::Kind::io)
      return std::unexpected(GitBashError{GitBashError::Kind::io, x.error().text, {}, {}, {}});
    return std::unexpected(GitBashError{GitBashError::Kind::zip, x.error().text, {}, {}, {}});
  }
  // Catches a manifest path that does not match the archive's layout before the marker declares
  // the bundle complete.
  if (!fs::exists(fs::symlink_status(bash, ec)))
    return std::unexpected(GitBashError{
        GitBashError::Kind::bash_missing, {}, {}, m.relative_bash_path, folder.string()});
  // Last step: from here on other calls accept the bundle without the lock.
  if (auto w = common::atomic_file::write(complete_marker_path(home, m.sha256), digest, 0644); !w)
    return std::unexpected(GitBashError{GitBashError::Kind::io, w.error().message(), {}, {}, {}});
  return bash;
}

common::Result<std::string, GitBashError> fetch_git_bash_bundle(const std::string& url) {
  vantor_api::http::HttpRequest req;
  req.url = url;
  req.total_timeout = std::chrono::minutes(5);
  req.max_redirects = 5;
  // One byte more than the cap is allowed, so that a body of 67108865 bytes can be told from one
  // of exactly 67108864, which is accepted.
  auto got = download::fetch(req, kBodyCap + 1);
  if (!got)
    return std::unexpected(GitBashError{GitBashError::Kind::fetch, got.error().text, url, {}, {}});
  if (got->body.size() > kBodyCap)
    return std::unexpected(
        GitBashError{GitBashError::Kind::fetch, "the body is larger than 64 MiB", url, {}, {}});
  return std::move(got->body);
}

common::Result<fs::path, GitBashError> ensure_git_bash(const fs::path& home) {
  auto m = load_manifest();
  if (!m) return std::unexpected(m.error());
  return ensure_git_bash_with(home, *m, fetch_git_bash_bundle);
}

}  // namespace dorv::git_bash_vendor
