/*
 * Decides whether an unpacked uv archive lacks files that its own RECORD lists.
 * uv_archive_incomplete_reason finds the .dist-info directory, takes a path from each RECORD line
 * through record_line_path and looks for it on disk, stopping at the first one missing. An empty
 * result means no proof of damage, which includes cases where no verdict was possible.
 */
#include "gc/gc/cli/uv_archive.hpp"

#include <system_error>
#include <vector>

#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::gc::cli {

namespace fs = std::filesystem;

// An unquoted line is cut at its second comma from the right, so commas in the path survive:
// "a,b.py,sha256=x,12" gives "a,b.py". In a quoted path a doubled quote stands for one.
std::optional<std::string> record_line_path(std::string_view line) {
  if (!line.empty() && line.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] != '"') {
        out += line[i];
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        return out;
      }
    }
    return std::nullopt;  // no closing quote
  }
  const auto last = line.rfind(',');
  // A comma at position 0 has to stop here, because last - 1 would wrap around.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto second = line.rfind(',', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, second));
}

namespace {

// Only plain names: no root, no drive, no "." or "..".
bool plain_relative(const std::string& text) {
  const fs::path p(text);
  if (p.has_root_path() || p.empty()) return false;
  for (const auto& part : p) {
    const auto s = part.native();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<IncompleteUvArchive> uv_archive_incomplete_reason(const UvArchiveEntry& entry) {
  std::error_code ec;
  std::vector<fs::path> dist_infos;
  fs::directory_iterator it(entry.path, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code e2;
    if (it->is_directory(e2) && it->path().filename().native().ends_with(".dist-info"))
      dist_infos.push_back(it->path());
  }
  if (dist_infos.empty()) return IncompleteUvArchive{entry, "missing .dist-info directory"};
  // With several .dist-info directories there is no single RECORD to judge by.
  if (dist_infos.size() > 1) return std::nullopt;
  const std::string name = common::utf8::lossy(dist_infos[0].filename().native());
  auto text = common::read_file(dist_infos[0] / "RECORD", 64u << 20);
  if (!text) {
    // A failed read is reported only if RECORD is really absent, not when it merely cannot be
    // read.
    std::error_code probe;
    if (fs::symlink_status(dist_infos[0] / "RECORD", probe).type() == fs::file_type::not_found)
      return IncompleteUvArchive{entry, "missing " + name + "/RECORD"};
    return std::nullopt;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto path = record_line_path(line);
    // Paths leading out of the archive, such as "../../bin/tool", are not checked.
    if (!path || path->empty() || !plain_relative(*path)) continue;
    std::error_code se;
    // Links are not followed, so a dangling symlink counts as present.
    const auto st = fs::symlink_status(entry.path / *path, se);
    if (st.type() == fs::file_type::not_found)
      return IncompleteUvArchive{entry, "missing " + *path};
  }
  return std::nullopt;
}

// Adds to the name and replaces no existing extension: "a/b.tar" with "lock" gives "a/b.tar.lock".
fs::path path_with_extension_appended(const fs::path& path, std::string_view extension) {
  std::string name = path.has_filename() ? path.filename().string() : std::string();
  name += ".";
  name += extension;
  fs::path out = path;
  out.replace_filename(name);
  return out;
}

}  // namespace dorv::gc::cli
