/*
 * Locates, downloads, checks and publishes the zeto-driver executable under the user's home.
 * ensure_driver_installed asks resolve_driver for a usable copy first, and when there is none
 * install_release fetches the archive into memory and hands it to install_driver_archive. Nothing
 * is kept in memory between calls. The shared state is on disk: a pin file inside each install
 * directory, and an active record naming the release that resolve_driver tries first. The order
 * matters: the pin is written before the tree is renamed into place, and a new tree is recorded as
 * active after it has been verified.
 */
#include "agents/computer_use/lazy_mcp/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/write_all.hpp"
#include "core/archive_extract/archive_extract.hpp"
#include "core/download/stall_watch.hpp"
#include "vantor_api/http.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::computer_use::lazy_mcp {

namespace fs = std::filesystem;
namespace http = vantor_api::http;
using common::fail;

namespace {

// A pin is two 64-digit lines with their line feeds, 130 bytes, so this cap leaves ample room.
constexpr std::size_t kPinLimit = 4096;

bool lower_hex64(std::string_view s) {
  return s.size() == 64 && common::hex::all_digits(s);
}

// A file that can't be opened and one that can't be read both give nullopt, which
// verify_installed_driver treats the same as a wrong digest. The result is hex text because it is
// compared with, and written to, the text of the pin file.
std::optional<std::string> file_sha256(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto d = common::sha256::digest_fd(fd);
  ::close(fd);
  if (!d) return std::nullopt;
  return common::sha256::to_hex(*d);
}

// stat follows symbolic links, so a link to a regular file passes, while a directory or a dangling
// link doesn't.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result is a view into `text`, so the caller must keep that string alive. `present` tells an
// empty line from a missing one. For "a\nb\n", index 1 gives "b", while index 2 finds only the
// empty remainder after the last line feed and counts as missing.
std::string_view line_of(std::string_view text, std::size_t index, bool& present) {
  present = false;
  for (std::size_t i = 0;; ++i) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      if (i == index && !text.empty()) {
        present = true;
        return text;
      }
      return {};
    }
    if (i == index) {
      present = true;
      auto l = text.substr(0, lf);
      if (l.ends_with('\r')) l.remove_suffix(1);
      return l;
    }
    text.remove_prefix(lf + 1);
  }
}

common::Result<InstalledDriver> install_release(const DriverLocation& loc,
                                                const DriverRelease& release,
                                                const ProgressCallback* progress) {
  const auto root = driver_install_dir(loc.home, release.version, release.sha256);
  // A tree that already verifies needs no download. The record write is best effort here because
  // the driver is usable either way; after a fresh install the same failure is returned as an
  // error.
  if (auto path = verify_installed_driver(root, release.sha256, release.driver_path)) {
    (void)write_active_record(loc.home, release);
    return InstalledDriver{*path, DriverSource::managed, release.version};
  }
  auto bytes = DORV_TRY(download_driver_archive(loc.hosts, release, progress));
  auto path = DORV_TRY(install_driver_archive(root, bytes, release.size, release.sha256,
                                              release.kind, release.driver_path));
  // Written after install_driver_archive has verified the tree, so a failed download or install
  // leaves the earlier record as it was.
  DORV_TRY(write_active_record(loc.home, release));
  return InstalledDriver{path, DriverSource::managed, release.version};
}

}  // namespace

std::optional<fs::path> override_from_env() {
  auto v = common::env::get_nonempty("DORV_ZETO_DRIVER");
  if (!v) return std::nullopt;
  return fs::path(*v);
}

std::string override_not_executable_text(const fs::path& p) {
  return fmt::format("DORV_ZETO_DRIVER={} is not an executable file", p.string());
}

// Version 1.2.0 with a digest starting 0123456789abcdef gives the folder 1.2.0-0123456789abcdef,
// so two archives of one version don't share a folder. The shortened digest only names the folder;
// the full one is compared with the pin.
fs::path driver_install_dir(const fs::path& home, std::string_view version,
                            std::string_view sha256) {
  return home / ".dorv" / "libexec" / "zeto-driver" /
         fmt::format("{}-{}", version, sha256.substr(0, 16));
}

fs::path active_record_path(const fs::path& home) {
  return home / ".dorv" / "state" / "computer-use" / "active.json";
}

// Any defect in the file gives nullopt instead of an error, and resolve_driver then falls back to
// the pinned release.
std::optional<ActiveRecord> read_active_record(const fs::path& home) {
  auto text = common::read_file(active_record_path(home), 1 << 20);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which is_object() rejects
  // along with arrays and scalars.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  ActiveRecord r;
  for (auto [key, out] : {std::pair{"version", &r.version}, std::pair{"target", &r.target},
                          std::pair{"sha256", &r.sha256}, std::pair{"binary", &r.binary}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // These strings turn into paths. The version is part of one folder name, so it may hold no
  // separator; `binary` may, since the driver can sit in a subfolder. The ".." test looks for the
  // substring, so a version such as "1..2" is refused too.
  if (!lower_hex64(r.sha256) || r.version.empty() ||
      r.version.find_first_of("/\\") != std::string::npos ||
      r.version.find("..") != std::string::npos || r.binary.empty() ||
      r.binary.find("..") != std::string::npos)
    return std::nullopt;
  return r;
}

common::Result<void> write_active_record(const fs::path& home, const DriverRelease& release) {
  const auto path = active_record_path(home);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("create user bin: {}", ec.message()));
  // The ordered variant keeps the keys in the order assigned here. They must match the four names
  // read_active_record requires.
  nlohmann::ordered_json doc;
  doc["version"] = release.version;
  doc["target"] = release.platform_key;
  doc["sha256"] = release.sha256;
  doc["binary"] = release.driver_path;
  std::string text;
  // dump() throws on a string that isn't valid UTF-8; this turns the exception into an ordinary
  // failure.
  try {
    text = doc.dump(2) + "\n";
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize computer-use active state: {}", e.what()));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  const bool ok = common::write_all(fd, text);
  // Saved before close(), which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (!ok) return fail(fmt::format("write {}: {}", path.string(), std::strerror(e)));
  return {};
}

// Checks two links in a chain. The first pin line must equal the archive digest the caller
// expects, and the second must equal the digest of the executable as it is now. The executable is
// hashed again on each call, so a change made after installation is noticed.
std::optional<fs::path> verify_installed_driver(const fs::path& root, std::string_view sha256,
                                                std::string_view driver_path) {
  auto pin = common::read_file(root / ".dorv-pin", kPinLimit);
  if (!pin) return std::nullopt;
  bool present = false;
  // line_of sets `present` in the left operand, which is evaluated first. The flag is needed
  // because a missing line comes back as an empty view and would equal an empty `sha256`.
  if (line_of(*pin, 0, present) != sha256 || !present) return std::nullopt;
  const std::string recorded(line_of(*pin, 1, present));
  if (!present) return std::nullopt;
  const auto exe = root / std::string(driver_path);
  auto actual = file_sha256(exe);
  if (!actual || *actual != recorded) return std::nullopt;
  return exe;
}

// Tries the override, then the recorded release, then the pinned one. An override that isn't a
// file is reported as such and never falls through to a managed copy; one that is a file is
// accepted without a digest check.
ResolvedDriver resolve_driver(const DriverLocation& loc) {
  using K = ResolvedDriver::Kind;
  if (loc.override_path) {
    if (is_file(*loc.override_path))
      return {K::found, *loc.override_path, DriverSource::override_path};
    return {K::override_not_executable, *loc.override_path, DriverSource::override_path};
  }
  // A record written for another platform is skipped, since its binary is not the one for this
  // machine. The recorded version may differ from kPinnedVersion.
  if (auto rec = read_active_record(loc.home); rec && rec->target == loc.pinned.platform_key) {
    if (auto p = verify_installed_driver(driver_install_dir(loc.home, rec->version, rec->sha256),
                                         rec->sha256, rec->binary))
      return {K::found, *p, DriverSource::managed};
  }
  // Reached when the record is missing, malformed, for another platform, or names a tree that no
  // longer verifies.
  if (auto p =
          verify_installed_driver(driver_install_dir(loc.home, kPinnedVersion, loc.pinned.sha256),
                                  loc.pinned.sha256, loc.pinned.driver_path))
    return {K::found, *p, DriverSource::managed};
  return {K::not_installed, {}, DriverSource::managed};
}

common::Result<std::string> download_driver_archive(const Hosts& hosts,
                                                    const DriverRelease& release,
                                                    const ProgressCallback* progress) {
  if (auto bad = check_driver_url(hosts, release.url, release.version, true)) return fail(*bad);
  std::string current = release.url;
  for (int n = 0;; ++n) {
    // n counts requests, so at most five are sent (n = 0 to 4), and up to four redirects can still
    // end in an archive.
    if (n == 5) return fail("too many zeto-driver release redirects");
    auto req = http::default_get_request(current);
    req.connect_timeout = std::chrono::seconds(30);
    req.read_timeout = std::chrono::seconds(download::install_stall_secs());
    // The client must not follow redirects itself: each Location has to pass check_driver_url
    // below before it is requested.
    req.max_redirects = 0;
    auto resp = http::execute_blocking(req);
    if (!resp) return fail(fmt::format("zeto-driver download failed: {}", resp.error().message()));
    const auto status = resp->status();
    if (status >= 300 && status <= 399) {
      auto loc = resp->header("location");
      if (!loc) return fail("zeto-driver redirect has no Location");
      if (auto bad = check_driver_url(hosts, *loc, release.version, false)) return fail(*bad);
      current = *loc;
      continue;
    }
    if (status != 200) return fail(fmt::format("zeto-driver download returned HTTP {}", status));
    download::StallWatch watch(resp->body(), current);
    watch.begin_progress("computer use: zeto-driver download", release.size,
                         progress ? *progress : ProgressCallback{});
    bool over = false;
    // Asks for one byte more than the declared size, 1001 for a release of 1000, so that a longer
    // body can be told from an exact one without reading it all. The exact size is compared in
    // install_driver_archive.
    auto body = download::read_watched(watch, release.size + 1, over);
    if (!body) return fail(fmt::format("read zeto-driver download: {}", body.error().message()));
    return std::move(*body);
  }
}

common::Result<void> unpack_driver_archive(std::string_view bytes, ArchiveKind kind,
                                           const fs::path& dir) {
  // The extractor recognises the format by content; the declared kind must agree with it.
  const bool zip = bytes.starts_with("PK");
  // The casts matter where char is signed: the byte 0x8b would read as -117 and never equal 139.
  const bool gz = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                  static_cast<unsigned char>(bytes[1]) == 0x8b;
  if ((kind == ArchiveKind::zip && !zip) || (kind == ArchiveKind::tar_gz && !gz))
    return fail(kind == ArchiveKind::zip ? "not a zip archive" : "not a gzip-compressed archive");
  if (auto r = archive_extract::extract_bytes(bytes, dir); !r) return fail(r.error().message());
  return {};
}

// Accepts an archive packed flat or wrapped in one top folder. For driver_path "bin/d",
// staging/bin/d gives staging itself and staging/pkg/bin/d gives staging/pkg. In the wrapped case
// a second top-level entry beside the folder makes the search fail.
common::Result<fs::path> find_unpacked_root(const fs::path& staging, std::string_view driver_path) {
  if (is_file(staging / std::string(driver_path))) return staging;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return fail(ec.message());
  if (entries.size() == 1 && entries[0].is_directory(ec) &&
      is_file(entries[0].path() / std::string(driver_path)))
    return entries[0].path();
  return fail(fmt::format("zeto-driver archive has no {} executable", driver_path));
}

common::Result<fs::path> install_driver_archive(const fs::path& root, std::string_view bytes,
                                                std::uint64_t size, std::string_view sha256,
                                                ArchiveKind kind, std::string_view driver_path) {
  // The size is compared first because it costs nothing, before the whole archive is hashed.
  if (bytes.size() != size)
    return fail(
        fmt::format("zeto-driver archive is {} bytes, expected size is {}", bytes.size(), size));
  if (common::sha256::hex(bytes) != sha256)
    return fail("zeto-driver archive digest mismatch; refusing to unpack it");
  if (!root.has_parent_path() || root.parent_path() == root)
    return fail("zeto-driver install dir has no parent");
  const auto parent = root.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("create user bin: {}", ec.message()));
  // symlink_status looks at the entry itself, so even a dangling link at `root` is found and
  // removed. The place must be cleared because rename can't replace a directory that has contents.
  if (fs::symlink_status(root, ec).type() != fs::file_type::not_found) {
    fs::remove_all(root, ec);
    if (ec) return fail(fmt::format("remove unverified {}: {}", root.string(), ec.message()));
  }
  // Staging sits beside `root` so that the later rename stays on one filesystem, where it is a
  // single step; across filesystems it would fail.
  auto staging = vantor_api::platform::fs::temp_dir_in(parent, ".zeto-driver-");
  if (!staging) return fail(fmt::format("create staging dir: {}", staging.error().message()));
  if (auto r = unpack_driver_archive(bytes, kind, staging->path()); !r)
    return fail(fmt::format("unpack zeto-driver archive: {}", r.error().message()));
  auto unpacked = DORV_TRY(find_unpacked_root(staging->path(), driver_path));
  const auto exe = unpacked / std::string(driver_path);
  auto exe_digest = file_sha256(exe);
  if (!exe_digest) return fail("hash the unpacked zeto-driver");
  ::chmod(exe.c_str(), 0755);
  {
    const auto pin = unpacked / ".dorv-pin";
    const int fd = ::open(pin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Archive digest first, executable digest second: verify_installed_driver reads the lines by
    // position.
    const std::string text = fmt::format("{}\n{}\n", sha256, *exe_digest);
    if (fd < 0 || !common::write_all(fd, text)) {
      const std::string err = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return fail(fmt::format("write zeto-driver marker: {}", err));
    }
    ::close(fd);
  }
  const bool renamed = ::rename(unpacked.c_str(), root.c_str()) == 0;
  const std::string rename_error = renamed ? "" : std::strerror(errno);
  // Verification, not the rename, decides the outcome. If another process published the same
  // release first, the rename fails on its non-empty directory, yet that tree verifies and is
  // returned.
  auto verified = verify_installed_driver(root, sha256, driver_path);
  if (verified) return *verified;
  if (renamed) return fail("installed zeto-driver failed verification");
  return fail(fmt::format("publish zeto-driver at {}: {}", root.string(), rename_error));
}

common::Result<InstalledDriver> ensure_driver_installed(const DriverLocation& loc,
                                                        const ProgressCallback* progress) {
  auto r = resolve_driver(loc);
  // The version stays empty here because ResolvedDriver doesn't carry one.
  if (r.kind == ResolvedDriver::Kind::found) return InstalledDriver{r.path, r.source, {}};
  if (r.kind == ResolvedDriver::Kind::override_not_executable)
    return fail(override_not_executable_text(r.path) + "; fix or unset it");
  return install_release(loc, resolve_driver_release(loc.pinned, loc.hosts), progress);
}

common::Result<InstalledDriver> install_driver(const DriverLocation& loc) {
  // An override ends the call here, with no download and no change to the active record.
  if (loc.override_path) {
    if (!is_file(*loc.override_path))
      return fail(override_not_executable_text(*loc.override_path) + "; fix or unset it");
    return InstalledDriver{*loc.override_path, DriverSource::override_path,
                           std::string(kPinnedVersion)};
  }
  return install_release(loc, resolve_driver_release(loc.pinned, loc.hosts), nullptr);
}

}  // namespace dorv::computer_use::lazy_mcp
