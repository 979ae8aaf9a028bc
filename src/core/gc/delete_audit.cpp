/*
 * Builds one JSON line per event and appends it to the audit log, in two strengths that share the
 * same line format and writer. The best-effort path drops errors and does not flush, while
 * append_audit_record reports a failure of any step up to the fsync, so its caller can hold back
 * the deletion.
 */
#include "core/gc/delete_audit.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "strict_json/document.hpp"

namespace dorv::gc::delete_audit {

namespace fs = std::filesystem;

namespace {

// Appends the whole line; returns the errno of the failing step, 0 on success.
int append_line(const fs::path& log, const std::string& line, bool flush) {
  std::error_code ec;
  if (log.has_parent_path()) fs::create_directories(log.parent_path(), ec);
  // Without flush a failure here is passed over, and the open below then reports what is wrong.
  if (ec && flush) return ec.value();
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The errno is saved at once, because close may overwrite it.
  int err = common::write_all(fd, line) ? 0 : errno;
  if (err == 0 && flush && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

std::optional<fs::path> audit_log_path() {
  // A value that is not valid UTF-8 is treated as unset and the home directory is used.
  if (auto v = common::env::get_nonempty("DORV_DAEMON_STATE_DIR"); v && common::utf8::valid(*v))
    return fs::path(*v) / "gc-audit.jsonl";
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "state" / "gc-audit.jsonl";
}

std::string audit_line(std::uint64_t ts_ms, std::string_view event, std::string_view site,
                       const fs::path& path, std::string_view reason) {
  // The ordered form keeps the keys in the order they are inserted, so each line has the same
  // layout.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["ts_ms"] = ts_ms;
  o["event"] = std::string(event);
  o["site"] = std::string(site);
  // A path may hold any bytes but JSON text must be UTF-8, so invalid ones are replaced and the
  // logged path can differ from the real one.
  o["path"] = common::utf8::lossy(path.string());
  o["rule"] = secret_redaction::logging::redact_for_log(reason);
  return strict_json::to_text(o) + "\n";
}

void append_audit_event(const fs::path& log, std::string_view event, std::string_view site,
                        const fs::path& path, std::string_view reason) {
  (void)append_line(log, audit_line(common::unix_ms_now(), event, site, path, reason), false);
}

void record_delete_event(std::string_view site, const fs::path& path, std::string_view reason) {
  if (auto log = audit_log_path()) append_audit_event(*log, "delete", site, path, reason);
}

common::Result<void> append_audit_record(std::string_view site, const fs::path& path,
                                         std::string_view reason) {
  auto log = audit_log_path();
  // Having no log path is an error here, whereas record_delete_event quietly does nothing.
  if (!log) return common::fail(std::string("GC audit path unavailable"));
  if (int err =
          append_line(*log, audit_line(common::unix_ms_now(), "delete", site, path, reason), true))
    return common::fail(std::string(std::strerror(err)));
  return {};
}

}  // namespace dorv::gc::delete_audit
