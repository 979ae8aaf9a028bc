/*
 * Plans an install of the dorv executable and carries it out so that an interrupted run can be
 * repaired by the next one. plan_install changes nothing at the destination: it records the
 * source, the expected digests and the executable to be replaced, which the user can then agree
 * to. execute_install takes the lock, repairs leftovers, checks that the recorded facts still
 * hold, fills a stage file beside the destination and passes it to commit_executable. The commit
 * keeps a backup until the new executable has been verified under its final name. The order lock,
 * recover, compare, stage, commit matters, because each step relies on what the one before it left
 * on disk.
 */
#include "install/self_install/transaction.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "common/write_all.hpp"
#include "entry/main/run_capture.hpp"
#include "entry/multicall/multicall.hpp"

namespace dorv::self_install::transaction {

namespace fs = std::filesystem;
using common::fail;

namespace {

std::string errtext(int e) {
  return std::strerror(e);
}

// Owns one descriptor and closes it on scope exit. Copying is deleted and moving leaves -1 behind,
// so a descriptor is not closed twice; release() hands it to an owner that must close it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Uses stat, which follows links, so a dangling symbolic link counts as absent here although lstat
// would find it.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A test hook: the installer's crash tests stop the process dead at a named step of the commit,
// as a power cut or kill -9 would.
void crash_point(std::string_view step) {
  // Read once, at the first call; with the variable unset or empty every step passes through.
  static const auto at = common::env::get_nonempty("DORV_INSTALLER_TEST_KILL_AT");
  if (at && *at == step) ::kill(::getpid(), SIGKILL);
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0)
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  // Maps a byte to one of 36 characters by remainder: 200 % 36 is 20, which gives 'u'. The 16
  // bytes make a 16-character suffix.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 36]);
  return out;
}

// Copies from the current offset of one descriptor to the other. Passing the cap is not an error:
// the chunk that crosses it is counted but not written, so a caller with a real cap has to compare
// sizes afterwards.
common::Result<void> copy_fd(int from, int to, std::uint64_t cap, std::uint64_t* copied) {
  std::string buf(1 << 16, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errtext(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > cap) break;
    if (!common::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)),
                           common::Descriptor::file))
      return fail(errtext(errno));
  }
  if (copied) *copied = total;
  return {};
}

// Joins seconds and nanoseconds into one number that can be compared directly: 2 s and 5 ns become
// 2000000005. The cast comes first so the product is computed in 64 bits.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// ---- checks
// --------------------------------------------------------------------------------------

common::Result<Digest> hash_fd(int fd, std::uint64_t limit) {
  // Hashing starts at the descriptor's current offset and leaves it at the end, so callers rewind
  // before and after when they need the whole file. The limit is checked on bytes really read,
  // which also stops a file that grows meanwhile.
  common::sha256::Hasher h;
  std::string buf(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errtext(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return fail("executable exceeds size limit");
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return Digest{common::sha256::to_hex(h.finish()), total};
}

common::Result<Digest> hash_file(const fs::path& path, std::uint64_t limit) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(fmt::format("open {}: {}", path.string(), errtext(errno)));
  return hash_fd(f.fd, limit);
}

// Rewinds before reading and again on success, so a caller can hash or copy the whole file right
// afterwards. On failure the offset is left wherever it was.
common::Result<void> check_elf_header(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errtext(errno));
  unsigned char h[64] = {};
  ssize_t n = ::read(fd, h, sizeof h);
  if (n < 0) return fail(errtext(errno));
  // Twenty bytes are the least that reach the machine field at offsets 18 and 19; a shorter file
  // is refused before those bytes are used.
  if (n < 20 || std::memcmp(h,
                            "\x7f"
                            "ELF",
                            4) != 0)
    return fail("expected ELF executable");
  // 64-bit class, little-endian data, an executable or position-independent image.
  const unsigned type = h[16] | (h[17] << 8);
  if (h[4] != 2 || h[5] != 1 || (type != 2 && type != 3)) return fail("invalid ELF header");
  // Little-endian, low byte first: bytes 0x3e 0x00 give 62, the one machine value accepted.
  const unsigned machine = h[18] | (h[19] << 8);
  if (machine != 62) return fail("ELF architecture mismatch");
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errtext(errno));
  return {};
}

common::Result<void> check_pe_header_bytes(std::string_view head) {
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return fail("expected PE executable");
  // The four bytes at 60 to 63 hold the little-endian offset of the PE header: 0x80 0 0 0 gives
  // 128, so head must hold at least 134 bytes. The top byte is widened before its shift, and off
  // is 64-bit, so neither the shift nor off + 6 can overflow.
  const std::uint64_t off =
      u8(60) | (u8(61) << 8) | (u8(62) << 16) | (static_cast<std::uint64_t>(u8(63)) << 24);
  if (off + 6 > head.size() || head.substr(off, 4) != std::string_view("PE\0\0", 4))
    return fail("invalid PE header");
  const unsigned machine = u8(off + 4) | (u8(off + 5) << 8);
  if (machine != 0x8664) return fail("PE architecture mismatch");
  return {};
}

// Runs the file with --version and returns its output with whitespace trimmed at both ends. A
// start failure, a timeout, overlong output and a non-zero exit code are all errors, so a returned
// text came from a run that ended normally.
common::Result<std::string> probe_executable_version(const fs::path& exe) {
  main::CaptureOptions o;
  o.time_limit = std::chrono::seconds(10);
  o.wait_limit = std::chrono::seconds(10);
  // One more than the 4096 accepted below, so output that is too long can be told from output that
  // just fits.
  o.max_output = 4097;
  auto r = main::run_command_capturing_output({exe.string(), "--version"}, std::nullopt, o);
  if (!r) {
    if (r.error().message().starts_with("failed to start"))
      return fail(fmt::format("execute {}: {}", exe.string(), r.error().message()));
    return fail(r.error().message());
  }
  if (r->timed_out) return fail("executable version probe timed out");
  if (r->output.size() > 4096) return fail("version output too long");
  if (r->code != 0) return fail(fmt::format("{} --version failed with {}", exe.string(), r->code));
  std::string out = common::utf8::lossy(r->output);
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!out.empty() && space(out.back())) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && space(out[start])) ++start;
  return out.substr(start);
}

common::Result<void> verify_executable_version(const fs::path& exe, std::string_view version) {
  auto out = DORV_TRY(probe_executable_version(exe));
  // The whole text must match: for version 1.2.0, "dorv 1.2.0" passes and "dorv 1.2.0-rc1" does
  // not.
  if (out != "dorv " + std::string(version))
    return fail(fmt::format("executable version mismatch: expected dorv {}, got {}", version, out));
  return {};
}

// Checks where dorv will be written and, with probe set, that a file already there answers as
// dorv. An empty result means either no file or no probe, so callers that skip the probe learn
// nothing about whether the file exists.
common::Result<std::optional<std::string>> verify_install_destination(const fs::path& dest,
                                                                      bool probe) {
  const fs::path parent = dest.parent_path();
  if (parent.empty() || !dest.has_filename()) return fail("missing install directory");
  fs::path prefix;
  // Tests each folder from the root down with lstat, so a symbolic link anywhere in the path is
  // refused rather than followed. Components that do not exist yet are skipped, since
  // execute_install creates them later.
  for (const auto& part : parent) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
      return fail(fmt::format("unsafe install directory: {}", prefix.string()));
  }
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) return std::optional<std::string>{};
  // The type and owner checks come before the probe, so a link or another user's file is never
  // run.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return fail("installed path is not an owned regular file");
  if (!probe) return std::optional<std::string>{};
  auto out = DORV_TRY(probe_executable_version(dest));
  if (out.size() < 5 || !out.starts_with("dorv "))
    return fail("existing destination is not a dorv executable");
  return std::optional<std::string>(out);
}

// ---- destination and lock
// ------------------------------------------------------------------------

common::Result<fs::path> default_install_dir() {
  auto home = common::home_dir();
  if (!home) return fail("cannot locate the home folder");
  if (!home->is_absolute()) return fail("home folder must be absolute");
  return *home / ".local/bin/dorv";
}

fs::path backup_path(const fs::path& dest) {
  fs::path b = dest;
  // The dot is added by replace_extension: "bin/dorv" becomes "bin/dorv.dorv-backup", in the same
  // folder, so restoring it is a plain rename.
  b.replace_extension("dorv-backup");
  return b;
}

// Replaces the target if it exists. A busy file is tried again every 50 ms for up to five seconds;
// other errors return at once.
common::Result<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      // The rename survives a crash only once its folder is flushed.
      Fd dir(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd >= 0) (void)::fsync(dir.fd);
      return {};
    }
    // Saved first, because the clock and sleep calls that follow may change errno.
    const int e = errno;
    if ((e == EBUSY || e == ETXTBSY) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return fail(errtext(e));
  }
}

// Opens or creates the lock file in the install folder, which must already exist, and waits until
// the exclusive lock is granted. The file stays on disk afterwards; what counts is the lock on the
// open descriptor, so a leftover file blocks nobody.
common::Result<InstallLock> InstallLock::take(const fs::path& install_dir) {
  const fs::path path = install_dir / ".dorv-install.lock";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("installer lock is a reparse point");
  Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return fail(fmt::format("open install lock: {}", errtext(errno)));
  if (::fstat(f.fd, &st) != 0) return fail(errtext(errno));
  if (!S_ISREG(st.st_mode)) return fail("installer lock is not a regular file");
  // Polls with growing pauses of 1, 2, 4, 8, 16 and then 20 ms, with no overall time limit.
  auto sleep = std::chrono::milliseconds(1);
  while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail(fmt::format("lock installer: {}", errtext(errno)));
    std::this_thread::sleep_for(sleep);
    sleep = std::min(sleep * 2, std::chrono::milliseconds(20));
  }
  return InstallLock(f.release());
}

InstallLock::~InstallLock() {
  // Closing the descriptor releases the lock, so the lock lasts exactly as long as its owning
  // object.
  if (fd_ >= 0) ::close(fd_);
}

// ---- plan ------------------------------------------------------------------------------------

InstallPlan::InstallPlan(InstallPlan&& o) noexcept {
  *this = std::move(o);
}

// Takes over the running build's open descriptor after closing the one held before. Without the
// self check, assigning a plan to itself would close the descriptor it still needs.
InstallPlan& InstallPlan::operator=(InstallPlan&& o) noexcept {
  if (this == &o) return *this;
  if (running && running->fd >= 0) ::close(running->fd);
  destination = std::move(o.destination);
  version = std::move(o.version);
  source = std::move(o.source);
  digest = std::move(o.digest);
  path_proposal = std::move(o.path_proposal);
  replacement_digest = std::move(o.replacement_digest);
  replacement_version = std::move(o.replacement_version);
  path_plan = std::move(o.path_plan);
  release = std::move(o.release);
  running = std::move(o.running);
  // A moved-from optional still holds its value with the same descriptor number; it is cleared so
  // that two plans never close the same descriptor.
  if (o.running) o.running->fd = -1;
  o.running.reset();
  return *this;
}

InstallPlan::~InstallPlan() {
  if (running && running->fd >= 0) ::close(running->fd);
}

// Gathers all that execute_install later checks against. Without a release the source is the
// running executable, which stays open inside the plan; with one, the asset's details are recorded
// and nothing is downloaded yet.
common::Result<InstallPlan> plan_install(const std::optional<catalog::ReleaseAsset>& release,
                                         bool modify_path,
                                         const std::optional<fs::path>& dest_override) {
  InstallPlan plan;
  plan.destination = dest_override ? *dest_override : DORV_TRY(default_install_dir());
  const fs::path& dest = plan.destination;
  (void)DORV_TRY(verify_install_destination(dest, false));
  const fs::path backup = backup_path(dest);
  std::optional<std::string> replaced_out;
  bool replaced_is_backup = false;
  // A backup here means an earlier commit did not finish. If the destination still answers as dorv
  // it is what gets replaced; otherwise the backup is, because recover_prior_backup will put it
  // back first.
  if (exists_following(backup)) {
    auto dest_probe = exists_following(dest) ? probe_executable_version(dest)
                                             : common::Result<std::string>(fail("absent"));
    if (dest_probe && dest_probe->starts_with("dorv ")) {
      replaced_out = *dest_probe;
    } else {
      replaced_out = DORV_TRY(verify_install_destination(backup, true));
      replaced_is_backup = true;
    }
  } else {
    replaced_out = DORV_TRY(verify_install_destination(dest, true));
  }
  if (replaced_out) {
    std::string v = *replaced_out;
    while (v.starts_with("dorv ")) v = v.substr(5);
    plan.replacement_version = v;
  }
  if (replaced_is_backup || exists_following(dest)) {
    // Hashes the file that will sit at the destination after recovery. With a broken destination
    // and a good backup this is the backup's digest, and execute_install finds the same digest
    // once the backup has been renamed into place.
    auto d = DORV_TRY(hash_file(replaced_is_backup ? backup : dest, kReplacedLimit));
    plan.replacement_digest = d.hex;
  }
  if (modify_path) {
    auto p = DORV_TRY(plan_user_path(dest));
    plan.path_proposal = describe_user_path_plan(p);
    plan.path_plan = std::move(p);
  } else {
    plan.path_proposal = "none; --no-modify-path preserves profiles and User PATH";
  }
  if (!release) {
    auto exe = multicall::current_exe();
    if (!exe) return fail("open running executable: cannot locate the running executable");
    Fd f(::open(exe->c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return fail(fmt::format("open running executable: {}", errtext(errno)));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errtext(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kExecutableLimit)
      return fail("running executable is not a bounded regular file");
    DORV_TRY(check_elf_header(f.fd));
    auto d = DORV_TRY(hash_fd(f.fd, kExecutableLimit));
    // Hashing left the offset at the end; the kept descriptor is rewound for the later copy.
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return fail(errtext(errno));
    DORV_TRY(verify_executable_version(*exe, common::kVersion));
    plan.version = std::string(common::kVersion);
    plan.source = exe->string();
    plan.digest = d.hex;
    // release() passes the descriptor to the plan, whose destructor closes it. Size and
    // modification time are kept so that a change to the file before the copy can be noticed.
    plan.running =
        RunningBuild{*exe, static_cast<std::uint64_t>(st.st_size), mtime_ns(st), f.release()};
  } else {
    const auto& a = *release;
    if (!catalog::asset_url_allowed(catalog::hosts(), a.url, a.version, a.filename))
      return fail("release URL changed after catalog resolution");
    // An asset for another system or processor is refused here, before any download starts.
    const auto host = catalog::host_selector();
    if (a.os != host.os || a.arch != host.arch)
      return fail("selected asset does not match this host");
    if (a.size_bytes > kAssetLimit) return fail("selected asset is too large");
    plan.version = a.version;
    plan.source = a.url;
    plan.digest = a.sha256;
    plan.release = a;
  }
  return plan;
}

std::string describe_plan(const InstallPlan& p) {
  return fmt::format(
      "Selected version: {}\nSource: {}\nSHA-256: {}\nDestination: {}\nReplacement: {}\n"
      "PATH/profile proposal: {}",
      p.version, p.source, p.digest, p.destination.string(),
      p.replacement_digest.value_or("none; create new executable"), p.path_proposal);
}

// ---- execution
// -----------------------------------------------------------------------------------

common::Result<void> recover_prior_backup(const fs::path& dest) {
  const fs::path backup = backup_path(dest);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("inspect prior backup: {}", errtext(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail("installer backup is not a regular file");
  {
    Fd f(::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return fail(errtext(errno));
    // The backup is checked before it can replace anything at the destination.
    DORV_TRY(check_elf_header(f.fd));
  }
  // A destination that answers as dorv makes the backup redundant, whether the earlier run stopped
  // before or after its rename.
  if (exists_following(dest)) {
    auto probe = probe_executable_version(dest);
    if (probe && probe->starts_with("dorv ")) {
      if (::unlink(backup.c_str()) != 0)
        return fail(fmt::format("clear old backup: {}", errtext(errno)));
      return {};
    }
  }
  // The destination is missing or broken: the backup is the last good executable. The rename
  // replaces a broken destination in one step, so the name is never empty.
  if (auto r = rename_with_retry(backup, dest); !r)
    return fail(fmt::format("restore prior dorv: {}", r.error().message()));
  return {};
}

// Swaps the verified stage into place and undoes the swap if the result fails its checks. The
// caller holds the lock and has already run recover_prior_backup.
common::Result<void> commit_executable(const fs::path& dest, const fs::path& stage,
                                       std::string_view version, std::string_view digest) {
  const fs::path backup = backup_path(dest);
  bool have_backup = false;
  if (exists_following(dest)) {
    Fd in(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(errtext(errno));
    Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (out.fd < 0) return fail(fmt::format("create prior backup: {}", errtext(errno)));
    if (auto c = copy_fd(in.fd, out.fd, UINT64_MAX, nullptr); !c)
      return fail(fmt::format("backup prior dorv: {}", c.error().message()));
    // The backup must be on disk before the old executable is replaced, or a power cut could lose
    // both.
    if (::fsync(out.fd) != 0) return fail(errtext(errno));
    have_backup = true;
  }
  crash_point("backup");
  // rename(2) replaces the old executable in one step: the name always holds one of the two.
  if (auto r = rename_with_retry(stage, dest); !r) {
    if (have_backup) (void)::unlink(backup.c_str());
    return fail(fmt::format("activate staged dorv: {}", r.error().message()));
  }
  crash_point("renamed");
  // Repeats the digest and version checks on the final name, since that is the file users will
  // run.
  auto verify = [&]() -> common::Result<void> {
    auto d = DORV_TRY(hash_file(dest, kExecutableLimit));
    if (d.hex != digest) return fail("committed executable digest changed");
    return verify_executable_version(dest, version);
  };
  if (auto v = verify(); !v) {
    // Rolls back: the old executable returns from the backup, or, on a first install, the new one
    // is removed. The check's own error is still what the caller sees, unless the rollback itself
    // fails.
    if (have_backup) {
      if (auto r = rename_with_retry(backup, dest); !r) return fail(r.error().message());
    } else if (::unlink(dest.c_str()) != 0) {
      return fail(errtext(errno));
    }
    return v;
  }
  if (have_backup && ::unlink(backup.c_str()) != 0) return fail(errtext(errno));
  return {};
}

// Takes the plan by value, so the running build's descriptor is closed on every way out. The
// destination is checked again after creating folders and after waiting for the lock, because
// either step leaves time for it to change.
common::Result<void> execute_install(InstallPlan plan) {
  const fs::path& dest = plan.destination;
  const fs::path dir = dest.parent_path();
  if (dir.empty()) return fail("missing install parent");
  (void)DORV_TRY(verify_install_destination(dest, false));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create user bin: {}", ec.message()));
  (void)DORV_TRY(verify_install_destination(dest, false));
  auto lock = DORV_TRY(InstallLock::take(dir));
  (void)DORV_TRY(verify_install_destination(dest, false));
  // Recovery comes before the comparison with the plan, because it may change which executable is
  // at the destination.
  DORV_TRY(recover_prior_backup(dest));
  (void)DORV_TRY(verify_install_destination(dest, true));
  // The user agreed to replace one exact file. A different digest, a file where none was planned,
  // or a planned file that is gone all stop the install before anything is staged.
  if (exists_following(dest)) {
    auto d = DORV_TRY(hash_file(dest, kReplacedLimit));
    if (!plan.replacement_digest || d.hex != *plan.replacement_digest)
      return fail("installed executable changed after consent");
  } else if (plan.replacement_digest) {
    return fail("installed executable disappeared after consent");
  }
  // The stage lies in the destination's own folder, so the final rename stays within one
  // filesystem and replaces the name in one step.
  const fs::path stage = dir / (".dorv-install-" + random_suffix());
  Fd sf(::open(stage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (sf.fd < 0) return fail(fmt::format("create private stage: {}", errtext(errno)));
  // The stage is removed on every way out except the commit, which renames it away.
  struct StageGuard {
    fs::path p;
    ~StageGuard() { (void)::unlink(p.c_str()); }
  } guard{stage};
  if (plan.running) {
    auto& rb = *plan.running;
    if (::lseek(rb.fd, 0, SEEK_SET) < 0)
      return fail(fmt::format("copy running executable: {}", errtext(errno)));
    std::uint64_t copied = 0;
    // The cap is one above the largest size a plan accepts, and the size comparison below refuses
    // a copy that came out longer or shorter than planned.
    if (auto c = copy_fd(rb.fd, sf.fd, kExecutableLimit + 1, &copied); !c)
      return fail(fmt::format("copy running executable: {}", c.error().message()));
    struct stat st {};
    if (::fstat(sf.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != rb.size)
      return fail("running executable changed during copy");
    // The copy came from the open descriptor, so the path is checked separately: a file replaced
    // or rewritten since planning shows up in its size, time or digest.
    if (::stat(rb.path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != rb.size ||
        mtime_ns(st) != rb.mtime_ns)
      return fail("running executable identity changed after consent");
    auto d = DORV_TRY(hash_file(rb.path, kExecutableLimit));
    if (d.hex != plan.digest) return fail("running executable digest changed after consent");
  } else {
    DORV_TRY(download_release_asset(*plan.release, sf.fd));
  }
  if (::fsync(sf.fd) != 0) return fail(errtext(errno));
  crash_point("staged");
  auto sd = DORV_TRY(hash_file(stage, kExecutableLimit));
  if (plan.running && sd.hex != plan.digest)
    return fail("staged executable digest differs from source");
  // Compared for the plain executable format alone; for other formats the digest computed from the
  // stage is the one carried on to the commit.
  if (plan.release && plan.release->format == catalog::Format::executable &&
      sd.hex != plan.release->sha256)
    return fail("staged executable digest differs from selected release");
  DORV_TRY(check_elf_header(sf.fd));
  if (::fchmod(sf.fd, 0755) != 0) return fail(errtext(errno));
  ::close(sf.release());
  // The writing descriptor had to be closed first: Linux refuses to run a file that is open for
  // writing.
  DORV_TRY(verify_executable_version(stage, plan.version));
  // Passes on the digest measured from the stage, so the commit can prove that the same bytes
  // arrived at the destination.
  DORV_TRY(commit_executable(dest, stage, plan.version, sd.hex));
  return {};
}

}  // namespace dorv::self_install::transaction
