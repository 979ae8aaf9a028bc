#pragma once
// Crash records of every long-lived role (foreground launch, daemon, worker): JSON files in
// `<state>/crashes`, at most 50, newest kept. An internal failure writes a "panic" record in the
// failing process; a fatal signal is captured by the native handler into the binary spool
// (`<state>/crash-spool`) and turned into a "native" record by the next process that sets its
// crash role. Crash files are 0600 in a 0700 folder: they hold command lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "vantor_api/crash.hpp"

namespace dorv::crash_report {

inline constexpr std::size_t kMaxCrashFiles = 50;

struct CrashReport {
  std::string version;
  std::string target;
  std::optional<std::string> build_id;
  std::string role;
  std::string kind;  // "panic" or "native"
  std::uint32_t pid = 0;
  std::optional<std::string> cwd;  // written as null when absent
  std::vector<std::string> args;
  std::uint64_t timestamp_unix_ms = 0;
  std::optional<std::string> panic_location;
  std::optional<std::string> panic_message;
  std::optional<std::string> signal_or_exception;
  std::optional<std::int32_t> signal_number;
  std::optional<std::int64_t> exception_code;
  std::optional<std::string> faulting_address;
  std::optional<std::string> register_context;
  std::string backtrace;
};

// What an internal failure knows about itself.
struct PanicInfo {
  std::optional<std::string> message;   // none: the payload was not text
  std::optional<std::string> location;  // "file:line:column"
  std::string backtrace;
};

struct ExceptionDescription {
  std::int64_t code = 0;  // the 32-bit code sign-extended
  std::string name;
  std::optional<std::int32_t> signal_number;
};

// Sets the role, runs the one-time set-up on first use (spool import, the unsymbolicated hint,
// the panic hook), and attaches the native handler under this role.
void attach_native_crash_handler(std::string_view role);
void set_crash_context_text(std::string_view role);
std::string current_role();

common::Result<std::filesystem::path> crashes_dir();
std::vector<std::filesystem::path> import_spool(const std::filesystem::path& spool_dir,
                                                const std::filesystem::path& crashes_dir);
std::optional<std::pair<std::uint64_t, std::filesystem::path>> take_newest_unseen(
    const std::filesystem::path& crashes_dir);
void prune_crashes_dir(const std::filesystem::path& crashes_dir);

std::string crash_report_to_json(const CrashReport& report);
// Writes the record of an internal failure under the given role into `crashes_dir()`.
common::Result<std::filesystem::path> write_panic_report(std::string_view role,
                                                         const PanicInfo& info);
// Same, into an explicit crashes folder (the state directory is already resolved).
common::Result<std::filesystem::path> write_panic_report_in(
    const std::filesystem::path& crashes_dir, std::string_view role, const PanicInfo& info);

// An internal failure that must never happen: records it and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

ExceptionDescription describe_exception(std::uint64_t stored_code);
std::string native_backtrace(const vantor_api::crash::spool::CrashRecord& record);
CrashReport native_report(const vantor_api::crash::spool::CrashRecord& record);
// "<ms>-<role>-<pid>.json"; a role that could leave the folder has its separators replaced.
std::string crash_file_name(std::uint64_t ms, std::string_view role, std::uint32_t pid);
// The GNU build id of the running executable, lower-case hex; none when it carries none.
const std::optional<std::string>& build_id();
// The host target triple written into records.
std::string_view target_triple();

}  // namespace dorv::crash_report
