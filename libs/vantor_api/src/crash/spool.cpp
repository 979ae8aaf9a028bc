/*
 * Lays out, fills and reads back the fixed-size crash record, and manages the folder where pending
 * records wait. prepare_spool secures the folder, clears out leftovers of dead processes, opens a
 * new empty file and returns it with a record whose header, metadata and arguments are filled in.
 * The signal-handling side later refreshes that record through write_metadata and write_snapshot,
 * each of which clears and rewrites its own byte ranges only. parse_record goes the other way,
 * checking counts and indexes against the same offsets before it uses them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "vantor_api/crash.hpp"
#include "vantor_api/process_probe.hpp"
#include "vantor_api/temp.hpp"

namespace vantor_api::crash::spool {

namespace stdfs = std::filesystem;

namespace {

// Each block ends where the next begins: 16 modules of 128 bytes take 384 to 2432, and 32 thread
// slots of 272 take 2432 to 11136. Moving one means changing parse_record and the offsets in the
// signal handler too.
constexpr size_t kMetaText = 128, kModules = 384, kThreads = 2432, kRegs = 11136, kArgs = 14848,
                 kCwd = 15360;
// A 16-byte head with the thread id and frame count, then 16 frames of 16 bytes.
constexpr size_t kThreadSlot = 272;

// Copying with memcpy needs no alignment and keeps the machine's own byte order; get32 and get64
// read it back the same way.
void put32(Record& r, size_t off, uint32_t v) {
  std::memcpy(r.data() + off, &v, 4);
}
void put64(Record& r, size_t off, uint64_t v) {
  std::memcpy(r.data() + off, &v, 8);
}
uint32_t get32(std::span<const uint8_t> r, size_t off) {
  uint32_t v;
  std::memcpy(&v, r.data() + off, 4);
  return v;
}
uint64_t get64(std::span<const uint8_t> r, size_t off) {
  uint64_t v;
  std::memcpy(&v, r.data() + off, 8);
  return v;
}

// Stores at most field-1 bytes and a NUL; reports whether the text was cut.
bool put_text(Record& r, size_t off, size_t field, std::string_view s) {
  size_t n = std::min(s.size(), field - 1);
  std::memcpy(r.data() + off, s.data(), n);
  r[off + n] = 0;
  return n < s.size();
}

// Reads no further than the field even if the NUL is absent. A cut may have split a UTF-8
// character, which the lossy conversion tolerates.
std::string get_text(std::span<const uint8_t> r, size_t off, size_t field) {
  const char* p = reinterpret_cast<const char*>(r.data() + off);
  size_t n = strnlen(p, field);
  return common::utf8::lossy(std::string_view(p, n));
}

std::unexpected<common::IoError> invalid(const char* text) {
  return std::unexpected(common::IoError::custom(common::IoKind::InvalidData, text));
}

// mkdir -p where every folder made here is owner-only; the leaf must end up ours and closed to
// others, since pending files and records may hold command lines.
common::Result<void, common::IoError> make_owner_only_dirs(const stdfs::path& dir) {
  stdfs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // A folder that already exists is fine here; just the leaf has its owner and mode looked at
    // below.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(common::IoError::for_path(cur, errno));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(common::IoError::for_path(dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(common::IoError::custom(
        common::IoKind::PermissionDenied,
        "crash spool folder is not a directory owned by this user: " + dir.string()));
  // Drops group and other bits and keeps the owner's: 0755 becomes 0700.
  if (st.st_mode & 0077) ::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

// The kernel ends each argument with a NUL, so two in a row mean an empty argument, which is kept:
// "a", NUL, NUL, "b", NUL gives "a", "" and "b". An unreadable file gives an empty list.
std::vector<std::string> process_arguments() {
  const std::string all = common::read_file("/proc/self/cmdline", 4 * common::kMiB).value_or("");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(common::utf8::lossy(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Only a clear "no such process" or a failed liveness check counts as dead. Other probe errors
// count as alive, so the file stays.
bool owner_is_dead(uint32_t pid) {
  auto probe = process_probe::open(int32_t(pid));
  if (!probe) return probe.error().cls == process_probe::ProbeErrorClass::NoSuchProcess;
  return !process_probe::is_alive(*probe);
}

void sweep_stale(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    // Prefix and suffix are 8 characters each, so the length test keeps the subtraction below from
    // wrapping around.
    if (!common::utf8::valid(name) || !name.starts_with("pending-") ||
        !name.ends_with(".rvcrash") || name.size() <= 15)
      continue;
    std::string_view mid = name.substr(8, name.size() - 8 - 8);
    // The owner's pid is the text up to the first dash: "pending-4211-1700000000000-..." gives
    // 4211.
    std::string_view first = mid.substr(0, mid.find('-'));
    // Ten digits cannot overflow the 64-bit sum; values beyond 32 bits are turned away after the
    // loop.
    if (first.empty() || first.size() > 10) continue;
    uint64_t pid = 0;
    bool digits = true;
    for (char c : first) {
      if (c < '0' || c > '9')
        digits = false;
      else
        pid = pid * 10 + unsigned(c - '0');
    }
    if (!digits || pid == 0 || pid > UINT32_MAX) continue;
    if (!owner_is_dead(uint32_t(pid))) continue;
    stdfs::path p = dir / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Only files no crash was ever written into; full records stay for the importer.
    if (S_ISREG(st.st_mode) && st.st_size < off_t(kRecordSize)) ::unlink(p.c_str());
  }
  ::closedir(d);
}

}  // namespace

stdfs::path default_spool_dir() {
  if (auto v = common::env::get_nonempty("VANTOR_API_CRASH_SPOOL_DIR")) return *v;
  if (auto data = platform::dirs::local_data_dir()) return *data / "vantor-api" / "probe-spool";
  // The user id in the name gives each user a separate folder under the shared temp directory,
  // since make_owner_only_dirs refuses one that belongs to somebody else.
  return platform::fs::system_temp_dir() / fmt::format("vantor-api-{}", ::geteuid()) /
         "probe-spool";
}

void write_metadata(Record& r, const CrashMetadata& m) {
  // Cleared first so that a shorter text leaves no tail of the older one behind.
  std::memset(r.data() + 128, 0, 384 - 128);
  std::memset(r.data() + kCwd, 0, kRecordSize - kCwd);
  put_text(r, kMetaText, 64, m.component);
  put_text(r, kMetaText + 64, 64, m.product);
  put_text(r, kMetaText + 128, 64, m.version);
  put_text(r, kMetaText + 192, 64, m.role);
  put64(r, 72, m.started_at_unix_ms);
  put_text(r, kCwd, 1024, m.cwd);
}

// Packs the arguments one after another, each followed by a NUL, into the 512 bytes before the
// working directory. It stops at the first that does not fit, so the stored ones are an unbroken
// run from the start.
void write_arguments(Record& r, const std::vector<std::string>& args) {
  std::memset(r.data() + kArgs, 0, kCwd - kArgs);
  size_t off = kArgs;
  uint32_t count = 0;
  uint32_t flags = get32(r, 64) & ~8u;
  for (const auto& a : args) {
    // The >= saves a byte for the NUL: a first argument of 511 bytes fits, one of 512 sets flag 8
    // and stores nothing. A NUL inside an argument would read back as two arguments.
    if (a.find('\0') != std::string::npos || off + a.size() >= kCwd) {
      flags |= 8;
      break;
    }
    std::memcpy(r.data() + off, a.data(), a.size());
    off += a.size() + 1;
    ++count;
  }
  put32(r, 80, count);
  put32(r, 64, flags);
}

common::Result<PreparedSpool, common::IoError> prepare_spool(const stdfs::path& dir,
                                                             const CrashMetadata& meta) {
  if (auto r = make_owner_only_dirs(dir); !r) return std::unexpected(r.error());
  sweep_stale(dir);
  uint32_t pid = uint32_t(::getpid());
  uint64_t ms = common::unix_ms_now();
  uint64_t rnd = 0;
  // GRND_NONBLOCK may fail early after boot; time and pid then stand in, as the value only has to
  // make the name distinct.
  if (::getrandom(&rnd, sizeof rnd, GRND_NONBLOCK) != ssize_t(sizeof rnd)) rnd = ms ^ pid;
  PreparedSpool out;
  out.pending_path = dir / fmt::format("pending-{}-{}-{:016x}.rvcrash", pid, ms, rnd);
  // O_EXCL refuses a name that already exists. The file stays empty until a crash, which is how
  // sweep_stale knows it was never used.
  out.fd = ::open(out.pending_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) return std::unexpected(common::IoError::for_path(out.pending_path, errno));
  Record& r = out.record;
  r.fill(0);
  std::memcpy(r.data(), "RVCRASH1", 8);
  put32(r, 8, 3);
  put32(r, 12, uint32_t(kRecordSize));
  put32(r, 16, pid);
  write_metadata(r, meta);
  write_arguments(r, process_arguments());
  return out;
}

void write_snapshot(Record& r, const std::vector<std::string>& modules,
                    const std::vector<CrashThread>& threads) {
  std::memset(r.data() + kModules, 0, kRegs - kModules);
  // Clears bits 1 and 4, which this call decides afresh, and keeps bit 8 from write_arguments.
  uint32_t flags = get32(r, 64) & ~5u;
  uint32_t mcount = uint32_t(std::min<size_t>(modules.size(), 16));
  if (modules.size() > 16) flags |= 4;
  for (uint32_t i = 0; i < mcount; ++i)
    if (put_text(r, kModules + i * 128, 128, modules[i])) flags |= 4;
  uint32_t tcount = uint32_t(std::min<size_t>(threads.size(), 32));
  if (threads.size() > 32) flags |= 1;
  for (uint32_t i = 0; i < tcount; ++i) {
    size_t slot = kThreads + i * kThreadSlot;
    put64(r, slot, threads[i].id);
    uint32_t stored = 0;
    for (const auto& f : threads[i].frames) {
      // A frame whose module was not stored is dropped, because parse_record rejects a record with
      // such an index.
      if (f.module && *f.module >= mcount) continue;
      if (stored == 16) {
        flags |= 1;
        break;
      }
      // Frame 2 of thread 1 lands at 2432 + 272 + 16 + 32 = 2752.
      size_t fo = slot + 16 + stored * 16;
      put32(r, fo, f.module ? *f.module : 0xFFFFFFFFu);
      put64(r, fo + 8, f.value);
      ++stored;
    }
    // Also catches frames dropped for their module, not just those beyond 16.
    if (stored < threads[i].frames.size()) flags |= 1;
    put32(r, slot + 8, stored);
  }
  put32(r, 56, tcount);
  put32(r, 68, mcount);
  put32(r, 64, flags);
}

common::Result<CrashRecord, common::IoError> parse_record(std::span<const uint8_t> b) {
  if (b.size() != kRecordSize || std::memcmp(b.data(), "RVCRASH1", 8) != 0)
    return invalid("incomplete or invalid crash record");
  uint32_t version = get32(b, 8);
  if (version < 1 || version > 3 || get32(b, 12) != kRecordSize)
    return invalid("unsupported crash record version");
  uint32_t threads = get32(b, 56), reg_len = get32(b, 60), flags = get32(b, 64),
           modules = get32(b, 68);
  // The register area shrank as later versions put more behind it: from 11136 it runs to 16384 in
  // version 1, to the working directory at 15360 in version 2 and to the arguments at 14848 in
  // version 3.
  uint32_t capacity = version == 1 ? 5248 : version == 2 ? 4224 : 3712;
  if (flags > 15 || modules > 16 || threads > 32 || reg_len > capacity)
    return invalid("out-of-range crash record field");
  CrashRecord rec;
  rec.version = version;
  for (uint32_t i = 0; i < modules; ++i)
    rec.modules.push_back(get_text(b, kModules + i * 128, 128));
  for (uint32_t i = 0; i < threads; ++i) {
    size_t slot = kThreads + i * kThreadSlot;
    CrashThread t;
    t.id = get64(b, slot);
    uint32_t frames = get32(b, slot + 8);
    if (frames > 16) return invalid("out-of-range crash frame count");
    for (uint32_t k = 0; k < frames; ++k) {
      size_t fo = slot + 16 + k * 16;
      uint32_t m = get32(b, fo);
      if (m != 0xFFFFFFFFu && m >= modules)
        return invalid("crash frame references an unknown module");
      t.frames.push_back(
          {m == 0xFFFFFFFFu ? std::nullopt : std::optional<uint32_t>(m), get64(b, fo + 8)});
    }
    rec.threads.push_back(std::move(t));
  }
  if (version == 3) {
    uint32_t argc = get32(b, 80);
    size_t off = kArgs;
    for (uint32_t i = 0; i < argc; ++i) {
      const char* p = reinterpret_cast<const char*>(b.data() + off);
      // The count itself has no upper check, but each argument uses at least one byte, so a false
      // count soon runs past the area and is rejected. So is a text with no NUL before the area
      // ends.
      size_t n = off < kCwd ? strnlen(p, kCwd - off) : 0;
      if (off >= kCwd || off + n >= kCwd) return invalid("out-of-range crash argv count");
      rec.arguments.push_back(common::utf8::lossy(std::string_view(p, n)));
      off += n + 1;
    }
  }
  rec.process_id = get32(b, 16);
  rec.thread_id = get64(b, 24);
  rec.exception_code = get64(b, 32);
  rec.faulting_address = get64(b, 40);
  rec.crashed_at_unix_ms = get64(b, 48);
  rec.component = get_text(b, kMetaText, 64);
  rec.product = get_text(b, kMetaText + 64, 64);
  rec.version_text = get_text(b, kMetaText + 128, 64);
  rec.role = get_text(b, kMetaText + 192, 64);
  // Version 1 has no such fields; its register area may cover the bytes at kCwd.
  if (version >= 2) {
    rec.started_at_unix_ms = get64(b, 72);
    rec.cwd = get_text(b, kCwd, 1024);
  }
  rec.register_context.assign(b.data() + kRegs, b.data() + kRegs + reg_len);
  rec.truncated = flags != 0;
  return rec;
}

}  // namespace vantor_api::crash::spool
