/*
 * Locates the per-user scratch folder, offers it to child processes through environment overrides,
 * and keeps a JSON report of paths that another account owns. The overrides create the folder
 * first and come back empty when it is switched off or cannot be made. The report is replaced or
 * deleted on writing, read back leniently, and turned into shell commands for the user.
 */
#include "gc/session_tmp_continuation/scratch_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "strict_json/document.hpp"

namespace dorv::gc::session_tmp_continuation {

namespace fs = std::filesystem;

std::optional<fs::path> session_tmp_root() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "tmp";
}

std::optional<fs::path> ensure_session_tmp_root() {
  auto root = session_tmp_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::nullopt;
  return root;
}

// Only these four words switch the folder off, so " OFF " does, while an empty value or "1" leaves
// it on.
bool session_tmp_disabled_value(std::string_view value) {
  auto t = common::ascii::lower(common::ascii::trim(value));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

bool session_tmp_disabled() {
  auto v = common::env::get("DORV_SESSION_TMP");
  return v && session_tmp_disabled_value(*v);
}

std::vector<std::pair<std::string, std::string>> session_tmp_env_overrides() {
  if (session_tmp_disabled()) return {};
  auto root = ensure_session_tmp_root();
  if (!root) return {};
  // All three names get the same text, because programs differ in which one they read.
  const std::string text = common::utf8::lossy(root->string());
  return {{"TMPDIR", text}, {"TMP", text}, {"TEMP", text}};
}

std::vector<fs::path> load_foreign_owned_report(const fs::path& dir) {
  // The report is all or nothing: a missing file, one that does not parse, or a single element
  // that is not a string gives an empty list.
  auto text = common::read_file(dir / kForeignOwnedReport, 16u << 20);
  if (!text) return {};
  auto doc = strict_json::parse_document(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<fs::path> out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return {};
    out.emplace_back(v.get<std::string>());
  }
  return out;
}

common::Result<void, SweepError> write_foreign_owned_report(const fs::path& dir,
                                                            const std::vector<fs::path>& paths) {
  const fs::path file = dir / kForeignOwnedReport;
  if (paths.empty()) {
    // An empty list is stored as no file at all, so one that is already gone counts as success.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(SweepError::from_errno(errno, "remove " + file.string()));
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(SweepError::from_errno(ec.value(), "create " + dir.string()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : paths) list.push_back(common::utf8::lossy(p.string()));
  const std::string text = strict_json::to_text(list, strict_json::Style::pretty);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(SweepError::from_errno(errno, "write " + file.string()));
  const bool ok = common::write_all(fd, text);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(SweepError::from_errno(err, "write " + file.string()));
  return {};
}

std::vector<std::string> foreign_owned_hint_lines(const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "warning: ~/.dorv/tmp: {} path(s) owned by another user (likely Docker) cannot be swept; "
      "review and restore ownership, then retry native GC:",
      paths.size()));
  for (const auto& p : paths) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : common::utf8::lossy(p.string()))
      quoted += c == '\'' ? "'\\''" : std::string(1, c);
    quoted += "'";
    lines.push_back("  sudo chown -hRP -- \"$(id -u):$(id -g)\" " + quoted);
  }
  lines.push_back("  dorv gc prune tmp");
  return lines;
}

}  // namespace dorv::gc::session_tmp_continuation
