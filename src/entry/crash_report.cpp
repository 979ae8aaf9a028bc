/*
 * Turns fatal failures into JSON crash files in a private directory under the state folder. C++
 * failures are written by the dying process itself, through a terminate hook or an explicit call.
 * Native crashes are left by a separate handler as fixed-size spool records, which a later run
 * converts to the same format. The first time a role is set, the process imports the spool, looks
 * for a crash not yet seen and installs the hook; attaching the native handler goes through that
 * step first. The role, the handler's guard and the one-time flag live in one process-wide state
 * object. Each writer prunes the directory afterwards, so the number of files stays bounded.
 */
#include "entry/crash_report.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "common/write_all.hpp"
#include "core/secret_redaction/mask.hpp"
#include "core/state_paths.hpp"
#include "entry/symbols/frames.hpp"
#include "strict_json/document.hpp"

namespace dorv::crash_report {
namespace fs = std::filesystem;
namespace spool = vantor_api::crash::spool;

namespace {

// role_mu guards role alone; attach_mu guards attempted, attached_role and guard. They are
// separate so that a report can read the role while an attach is under way.
struct ProcessCrashState {
  std::shared_mutex role_mu;
  std::optional<std::string> role;
  std::mutex attach_mu;
  bool attempted = false;
  std::optional<std::string> attached_role;
  vantor_api::crash::CrashGuard guard;
  std::once_flag once;
  std::terminate_handler previous_terminate = nullptr;
};

ProcessCrashState& state() {
  static auto* s = new ProcessCrashState();  // never destroyed: the hook may run at exit
  return *s;
}

std::optional<std::string> cwd_text() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  // The folder may have been deleted or become unreadable; the report then has no cwd.
  if (ec) return std::nullopt;
  return p.string();
}

std::vector<std::string> process_args() {
  std::vector<std::string> out;
  // The kernel separates the arguments with NUL bytes. Empty arguments are kept: "a", NUL, NUL,
  // "b", NUL gives "a", "" and "b". An unreadable file gives an empty list.
  const std::string all = common::read_file("/proc/self/cmdline", 4 * common::kMiB).value_or("");
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lower_hex(std::uint64_t v) {
  // A 64-bit value has at most 16 hex digits, so the conversion always fits. There is no prefix or
  // padding: 255 gives "ff".
  char buf[20];
  auto [p, e] = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, p);
}

// A plain (not atomic) owner-only write, as crash files have always been written.
bool write_plain(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = common::write_all(fd, bytes);
  // The mode given to open applies just to a file it creates; this also narrows the mode of one
  // that was already there.
  if (::fchmod(fd, 0600) != 0) ok = false;
  // The close stands first so that it runs even after a failed write, and its own error counts as
  // a failure too.
  return ::close(fd) == 0 && ok;
}

bool ensure_dir(const fs::path& dir) {
  return state_paths::ensure_private_dir(dir).has_value();
}

std::string capture_backtrace() {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // Returns null when memory runs out, and the raw addresses are printed instead. The names are
  // one allocation, so a single free releases them all.
  char** names = ::backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%4d: ", i);
    out += num;
    out += names ? names[i] : lower_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    out += '\n';
  }
  std::free(names);
  return out;
}

void release_native_handler() {
  auto& s = state();
  // Does not wait: the failing thread may hold this mutex itself, in the middle of an attach, and
  // would hang. If the lock is taken, the handler stays in place.
  std::unique_lock lock(s.attach_mu, std::try_to_lock);
  if (lock.owns_lock()) vantor_api::crash::release_guard(s.guard);
}

// Runs when an exception goes uncaught or std::terminate is called. The order matters: the report
// is written first, then the native handler is released, and the earlier terminate handler comes
// last because it normally does not return.
void terminate_hook() {
  PanicInfo info;
  if (auto ex = std::current_exception()) {
    try {
      // Rethrowing is how the type of the current exception is found. Types not caught by name
      // leave the message unset, and the report writer puts a fixed text in its place.
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (const std::string& s) {
      info.message = s;
    } catch (const char* s) {
      info.message = s ? std::string(s) : std::string();
    } catch (...) {
    }
  }
  info.backtrace = capture_backtrace();
  (void)write_panic_report(current_role(), info);
  // The panic record says all; the native handler would only add a second record of the abort.
  release_native_handler();
  auto previous = state().previous_terminate;
  if (previous) previous();
  std::abort();
}

void init_once() {
  auto dir = crashes_dir();
  if (dir) {
    // The import comes before the search, so that native crashes of earlier runs already exist as
    // JSON files and can be found as the newest one.
    if (auto st = state_paths::state_dir()) import_spool(*st / "crash-spool", *dir);
    if (auto newest = take_newest_unseen(*dir)) {
      // A crash report is a few KB of JSON; a larger or non-regular file is not one of ours.
      auto text = common::read_file(newest->second, 4 * common::kMiB);
      auto doc = strict_json::parse_document(text ? *text : std::string());
      if (doc && doc->is_object()) {
        auto bt = doc->find("backtrace");
        // The hint appears when the backtrace has no frame with a file and line. The search has
        // already marked this crash as seen, so later starts do not repeat it.
        if (bt != doc->end() && bt->is_string() &&
            symbols::count_file_line_frames(bt->get<std::string>()) == 0) {
          std::fputs(
              "dorv: backtrace appears unsymbolicated; run `dorv symbols verify` for diagnostic "
              "details\n",
              stderr);
        }
      }
    }
  }
  // Reached even when the crash directory cannot be made; the hook then still releases the native
  // handler and passes control on.
  state().previous_terminate = std::set_terminate(terminate_hook);
}

std::optional<std::uint64_t> parse_decimal(std::string_view t) {
  return common::parse_decimal<std::uint64_t>(t, common::LeadingPlus::allowed);
}

bool rename_ext(const fs::path& from, std::string_view new_ext, fs::path* out = nullptr) {
  fs::path to = from;
  // Replaces just the last extension: "x.rvcrash" with ".rvcrash.draining" becomes
  // "x.rvcrash.draining".
  to.replace_extension(new_ext);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec && out) *out = to;
  return !ec;
}

}  // namespace

std::string_view target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-linux-gnu";
#endif
}

const std::optional<std::string>& build_id() {
  // Found on the first call and kept, since the loaded program does not change while it runs.
  static const std::optional<std::string> id = [] {
    std::optional<std::string> found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
          auto* out = static_cast<std::optional<std::string>*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_NOTE) continue;
            // Headers hold addresses relative to where the program was loaded, so the load address
            // is added.
            const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
            const char* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
              auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
              const char* name = p + sizeof(ElfW(Nhdr));
              // Name and descriptor are each padded to 4 bytes, so a length of 5 takes 8. The same
              // rounding below finds the next note.
              const char* desc = name + ((nh->n_namesz + 3) & ~3u);
              if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 &&
                  std::memcmp(name, "GNU", 4) == 0 && desc + nh->n_descsz <= end) {
                *out = common::hex::encode(std::string_view(desc, nh->n_descsz));
                // A non-zero return ends the walk over the loaded objects.
                return 1;
              }
              p = desc + ((nh->n_descsz + 3) & ~3u);
            }
          }
          return 1;  // only the main program (listed first) counts
        },
        &found);
    return found;
  }();
  return id;
}

// Names the exception code of a native record. Rows from the Windows table are tried first, then
// the abort code, then plain signal numbers; the code itself is kept even when no name fits.
ExceptionDescription describe_exception(std::uint64_t stored) {
  ExceptionDescription d;
  // The low 32 bits are read as signed, so 0xC0000005 becomes -1073741819. The table codes below
  // take the same path, or codes with the top bit set would never match.
  d.code = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(stored)));
  struct Row {
    std::uint32_t code;
    const char* name;
  };
  static constexpr Row kWindows[] = {
      {0x80000003u, "EXCEPTION_BREAKPOINT"},
      {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
      {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
      {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
      {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
      {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
  };
  for (const auto& r : kWindows) {
    if (d.code == static_cast<std::int64_t>(static_cast<std::int32_t>(r.code))) {
      d.name = r.name;
      return d;
    }
  }
  // Here the native handler records the fatal signal's number, and an abort as the abort code.
  struct Sig {
    int number;
    const char* name;
  };
  static constexpr Sig kSignals[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},
                                     {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
                                     {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}};
  if (d.code == static_cast<std::int64_t>(vantor_api::crash::kAbortCode)) {
    d.name = "SIGABRT";
    d.signal_number = SIGABRT;
    return d;
  }
  for (const auto& s : kSignals) {
    if (d.code == s.number) {
      d.name = s.name;
      d.signal_number = s.number;
      return d;
    }
  }
  // signal_number stays unset here, and the JSON then has no such field.
  d.name = "UNKNOWN_EXCEPTION";
  return d;
}

std::string native_backtrace(const spool::CrashRecord& record) {
  std::string out;
  if (record.threads.empty()) {
    out = "<no pre-crash thread sample in record>\n";
  } else {
    std::vector<const spool::CrashThread*> order;
    for (const auto& t : record.threads) order.push_back(&t);
    // Puts the crashed thread first and keeps the recorded order of the others. The list holds
    // pointers into the record, which must outlive it.
    std::stable_partition(order.begin(), order.end(),
                          [&](const spool::CrashThread* t) { return t->id == record.thread_id; });
    for (const auto* t : order) {
      out += "thread " + std::to_string(t->id);
      if (t->id == record.thread_id) out += " (crashed)";
      out += ":\n";
      for (std::size_t i = 0; i < t->frames.size(); ++i) {
        const auto& f = t->frames[i];
        char num[24];
        std::snprintf(num, sizeof num, "%2zu", i);
        out += "  ";
        out += num;
        out += ": ";
        // The module index comes from the record and is checked before use: with 2 modules, index
        // 2 falls back to the bare value.
        if (f.module && *f.module < record.modules.size()) {
          out += record.modules[*f.module] + "+0x" + lower_hex(f.value);
        } else {
          out += "0x" + lower_hex(f.value);
        }
        out += '\n';
      }
    }
  }
  if (record.truncated) out += "<record truncated>\n";
  return out;
}

CrashReport native_report(const spool::CrashRecord& record) {
  CrashReport r;
  // Version, role, pid, folder, arguments and time come from the record, as they describe the
  // crashed process. Target and build id are those of the program doing the import.
  r.version = record.version_text.empty() ? std::string(common::kVersion) : record.version_text;
  r.target = target_triple();
  r.build_id = build_id();
  r.role = record.role.empty() ? "unknown" : record.role;
  r.kind = "native";
  r.pid = record.process_id;
  if (!record.cwd.empty()) r.cwd = record.cwd;
  // Arguments may carry keys or passwords, so they go through redaction before they reach the
  // report; the panic path does the same.
  r.args = secret_redaction::redact_args(record.arguments);
  r.timestamp_unix_ms = record.crashed_at_unix_ms;
  auto d = describe_exception(record.exception_code);
  r.signal_or_exception = d.name;
  r.signal_number = d.signal_number;
  r.exception_code = d.code;
  // A zero address leaves the field out, so a crash at address 0 looks the same as one without an
  // address.
  if (record.faulting_address != 0) r.faulting_address = "0x" + lower_hex(record.faulting_address);
  if (!record.register_context.empty())
    r.register_context = common::hex::encode(record.register_context);
  r.backtrace = native_backtrace(record);
  return r;
}

std::string crash_report_to_json(const CrashReport& r) {
  // Paths, arguments and messages need not be UTF-8; the record must stay readable JSON, so
  // their invalid bytes become U+FFFD.
  auto text = [](const std::string& s) { return common::utf8::lossy(s); };
  auto opt_text = [&](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(text(*s)) : nlohmann::ordered_json(nullptr);
  };
  // The ordered object keeps fields in the order they are added, so that order is the layout of
  // the file. Unset optional fields are left out, except cwd, which is written as null.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["version"] = text(r.version);
  o["target"] = text(r.target);
  if (r.build_id) o["build_id"] = text(*r.build_id);
  o["role"] = text(r.role);
  o["kind"] = text(r.kind);
  o["pid"] = r.pid;
  o["cwd"] = opt_text(r.cwd);
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  for (const auto& a : r.args) args.push_back(text(a));
  o["args"] = std::move(args);
  o["timestamp_unix_ms"] = r.timestamp_unix_ms;
  if (r.panic_location) o["panic_location"] = text(*r.panic_location);
  if (r.panic_message) o["panic_message"] = text(*r.panic_message);
  if (r.signal_or_exception) o["signal_or_exception"] = text(*r.signal_or_exception);
  if (r.signal_number) o["signal_number"] = *r.signal_number;
  if (r.exception_code) o["exception_code"] = *r.exception_code;
  if (r.faulting_address) o["faulting_address"] = text(*r.faulting_address);
  if (r.register_context) o["register_context"] = text(*r.register_context);
  o["backtrace"] = text(r.backtrace);
  return strict_json::to_text(o, strict_json::Style::pretty);
}

std::string crash_file_name(std::uint64_t ms, std::string_view role, std::uint32_t pid) {
  // The role becomes part of a file name, so separators are replaced and it cannot point into
  // another directory: time 1700, role "a/b" and pid 42 give "1700-a_b-42.json". The time must
  // stay first, as take_newest_unseen reads the digits before the first dash.
  std::string safe(role);
  for (auto& c : safe)
    if (c == '/' || c == '\0' || c == '\\') c = '_';
  if (safe == "." || safe == "..") safe = "_";
  return std::to_string(ms) + "-" + safe + "-" + std::to_string(pid) + ".json";
}

void set_crash_context_text(std::string_view role) {
  auto& s = state();
  {
    // The lock ends with this block, before the one-time setup. The terminate hook reads the role
    // through the same mutex and would block if a failure in the setup found it held.
    std::unique_lock lock(s.role_mu);
    s.role = std::string(role);
  }
  // Later calls change just the role; the import, the notice and the hook belong to the first.
  std::call_once(s.once, init_once);
}

std::string current_role() {
  auto& s = state();
  std::shared_lock lock(s.role_mu);
  return s.role.value_or("unknown");
}

// Installs the native handler for a role. The same role again does nothing, and a different role
// replaces the handler, since its metadata carries the role. If the first attempt failed, later
// calls return without trying again.
void attach_native_crash_handler(std::string_view role) {
  set_crash_context_text(role);
  auto& s = state();
  std::lock_guard lock(s.attach_mu);
  if (s.attached_role) {
    if (*s.attached_role == role) return;
  } else if (s.attempted) {
    return;
  }
  bool first = !s.attempted;
  // Set before the state folder is looked up, so a missing folder also uses up the one attempt.
  s.attempted = true;
  auto st = state_paths::state_dir();
  if (!st) return;
  vantor_api::crash::CrashHandlerOptions options;
  options.spool_dir = *st / "crash-spool";
  options.interval = std::chrono::milliseconds(100);
  vantor_api::crash::CrashMetadata meta{"cli",
                                        "dorv",
                                        std::string(common::kVersion),
                                        std::string(role),
                                        cwd_text().value_or(""),
                                        common::unix_ms_now()};
  auto guard = vantor_api::crash::install(options, false, std::move(meta));
  if (!guard) {
    // A failed change to another role is silent and leaves the earlier guard and role in place.
    if (first) {
      std::fprintf(stderr, "dorv: failed to attach native crash handler: %s\n",
                   guard.error().message().c_str());
    }
    return;
  }
  // The new guard is stored before the old one is released, so the state never lacks a guard
  // during a change of role.
  auto previous = std::move(s.guard);
  s.guard = std::move(*guard);
  s.attached_role = std::string(role);
  vantor_api::crash::release_guard(previous);
}

common::Result<fs::path> crashes_dir() {
  auto st = state_paths::state_dir();
  if (!st) return common::fail(st.error().message());
  auto dir = *st / "crashes";
  if (auto ok = state_paths::ensure_private_dir(dir); !ok)
    return common::fail(ok.error().message());
  return dir;
}

void prune_crashes_dir(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // Other files, such as last_seen, are neither counted nor removed.
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    files.emplace_back(t, it->path());
  }
  if (files.size() <= kMaxCrashFiles) return;
  // Sorts by modification time, oldest first, and by path where times are equal.
  std::sort(files.begin(), files.end());
  // Removes just the surplus from the old end: with two files over the limit, indexes 0 and 1 go.
  // A failed removal is passed over, and the next prune meets that file again.
  for (std::size_t i = 0; i + kMaxCrashFiles < files.size(); ++i) {
    std::error_code e3;
    fs::remove(files[i].second, e3);
  }
}

common::Result<fs::path> write_panic_report_in(const fs::path& dir, std::string_view role,
                                               const PanicInfo& info) {
  CrashReport r;
  r.version = std::string(common::kVersion);
  r.target = target_triple();
  r.build_id = build_id();
  r.role = std::string(role);
  r.kind = "panic";
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.cwd = cwd_text();
  r.args = secret_redaction::redact_args(process_args());
  r.timestamp_unix_ms = common::unix_ms_now();
  r.panic_location = info.location;
  r.panic_message = info.message.value_or("<non-string panic payload>");
  r.backtrace = info.backtrace;
  auto path = dir / crash_file_name(r.timestamp_unix_ms, r.role, r.pid);
  if (!ensure_dir(dir)) return common::fail("cannot create " + dir.string());
  if (!write_plain(path, crash_report_to_json(r)))
    return common::fail("cannot write " + path.string());
  // Pruned after the write, so the new file is included in the count.
  prune_crashes_dir(dir);
  return path;
}

common::Result<fs::path> write_panic_report(std::string_view role, const PanicInfo& info) {
  auto dir = crashes_dir();
  if (!dir) return std::unexpected(dir.error());
  return write_panic_report_in(*dir, role, info);
}

// Ends the process on an internal failure. std::abort does not go through the terminate hook, so
// the report is written here, and the native handler is released first so that the abort adds no
// second record.
void panic(std::string_view message, std::source_location where) {
  PanicInfo info;
  info.message = std::string(message);
  info.location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                  std::to_string(where.column());
  info.backtrace = capture_backtrace();
  (void)write_panic_report(current_role(), info);
  std::fprintf(stderr, "dorv: internal failure at %s: %.*s\n", info.location->c_str(),
               static_cast<int>(message.size()), message.data());
  release_native_handler();
  std::abort();
}

// Converts spool records into crash files and returns the paths written. A record is renamed to
// ".draining" while it is worked on, then removed on success, set aside as ".invalid" if it cannot
// be parsed, or given its old name back if the JSON cannot be written, so that a later import
// tries again.
std::vector<fs::path> import_spool(const fs::path& spool_dir, const fs::path& dir) {
  std::vector<fs::path> written;
  std::error_code ec;
  fs::directory_iterator it(spool_dir, ec);
  if (ec) return written;
  // The names are gathered first because the loop below renames and removes entries in the
  // directory being listed.
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& path : entries) {
    if (path.extension() != ".rvcrash") continue;
    std::error_code e;
    // Does not follow links, so a link with the right extension is skipped, as is a file whose
    // size is not exactly that of a record.
    auto st = fs::symlink_status(path, e);
    if (e || !fs::is_regular_file(st)) continue;
    if (fs::file_size(path, e) != spool::kRecordSize || e) continue;
    fs::path draining;
    // The rename also claims the record: if two processes import at once, one rename succeeds and
    // the other process skips the file.
    if (!rename_ext(path, ".rvcrash.draining", &draining)) continue;

    auto text = common::read_file(draining, spool::kRecordSize);
    std::vector<std::uint8_t> bytes;
    if (text) bytes.assign(text->begin(), text->end());
    auto record = spool::parse_record(bytes);
    if (!record) {
      fs::path invalid = draining;
      // "x.rvcrash.draining" ends up as "x.rvcrash.invalid", whose extension the check above no
      // longer accepts, so it is not parsed on each start.
      invalid.replace_extension();  // drop ".draining"
      invalid += ".invalid";
      fs::rename(draining, invalid, e);
      continue;
    }
    auto report = native_report(*record);
    auto target = dir / crash_file_name(report.timestamp_unix_ms, report.role, report.pid);
    if (!ensure_dir(dir) || !write_plain(target, crash_report_to_json(report))) {
      fs::path back = draining;
      back.replace_extension();  // "x.rvcrash"
      fs::rename(draining, back, e);
      continue;
    }
    // Comes after the JSON file is written, so a failed write does not lose the record.
    fs::remove(draining, e);
    written.push_back(target);
  }
  if (!written.empty()) prune_crashes_dir(dir);
  return written;
}

// Finds the crash file with the highest time above the stored mark and moves the mark up to it.
// With a mark of 100 and files from 90, 120 and 150, it returns 150; the one from 120 is then
// passed over for good.
std::optional<std::pair<std::uint64_t, fs::path>> take_newest_unseen(const fs::path& dir) {
  std::uint64_t last_seen = 0;
  {
    // Without a readable number the mark is 0, so any file with a time above 0 counts as unseen.
    if (auto text = common::read_file(dir / "last_seen", 4 * common::kKiB))
      last_seen = parse_decimal(common::ascii::trim(*text)).value_or(0);
  }
  std::optional<std::pair<std::uint64_t, fs::path>> best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() <= 4 || !name.ends_with(".json")) continue;
    auto dash = name.find('-');
    auto n = parse_decimal(std::string_view(name).substr(0, dash));
    // Names without a leading number are skipped, so a stray JSON file does not affect the mark.
    if (!n || *n <= last_seen) continue;
    if (!best || *n > best->first) best = std::make_pair(*n, it->path());
  }
  if (best) {
    std::ofstream out(dir / "last_seen", std::ios::trunc);
    out << best->first;
  }
  return best;
}

}  // namespace dorv::crash_report
