#include "gc/gc/cli/uv_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

namespace dorv::gc::cli {

namespace fs = std::filesystem;

namespace {

// The first column of one RECORD line: comma-separated, a field may be double-quoted ("" is a
// quote inside it).
std::string first_csv_field(const std::string& line) {
  std::string out;
  if (line.empty() || line[0] != '"') return line.substr(0, line.find(','));
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '"') {
      out += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      break;
    }
  }
  return out;
}

// A relative path of plain components only: no root, no "." or "..", no empty component.
bool plain_relative(const std::string& text) {
  if (text.empty() || text.front() == '/') return false;
  for (const auto& part : fs::path(text)) {
    const auto s = part.string();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<CorruptWheelEntry> check_wheel_entry(const WheelEntryCandidate& candidate) {
  const fs::path& target = candidate.target_dir;
  std::error_code ec;
  std::vector<fs::path> dist_infos;
  fs::directory_iterator it(target, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code e2;
    if (it->path().filename().string().ends_with(".dist-info") && it->is_directory(e2))
      dist_infos.push_back(it->path());
  }
  if (dist_infos.empty()) return CorruptWheelEntry{candidate, "missing .dist-info directory"};
  if (dist_infos.size() > 1) return std::nullopt;
  const fs::path record = dist_infos[0] / "RECORD";
  struct stat st {};
  if (::stat(record.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return CorruptWheelEntry{candidate,
                               fmt::format("missing {}/RECORD", dist_infos[0].filename().string())};
    return std::nullopt;
  }
  std::ifstream in(record, std::ios::binary);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string listed = first_csv_field(line);
    if (!plain_relative(listed)) continue;
    const fs::path p = target / listed;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return CorruptWheelEntry{candidate, fmt::format("missing {}", listed)};
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  return std::nullopt;
}

std::vector<WheelEntryCandidate> collect_wheel_entry_candidates(const fs::path& root) {
  std::vector<WheelEntryCandidate> out;
  std::error_code ec;
  const fs::path archive = fs::canonical(root / "archive-v0", ec);
  if (ec) return out;
  std::vector<fs::path> stack;
  fs::directory_iterator top(root, ec);
  if (ec) return out;
  for (fs::directory_iterator end; top != end; top.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const auto status = top->symlink_status(e2);
    if (!e2 && top->path().filename().string().starts_with("wheels-v") && fs::is_directory(status))
      stack.push_back(top->path());
  }
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      const auto status = it->symlink_status(e2);
      if (e2) continue;
      const fs::path link = it->path();
      if (fs::is_symlink(status)) {
        WheelEntryCandidate c;
        c.link = link;
        for (const char* ext : {"http", "rev"}) {
          fs::path pointer = link;
          pointer += std::string(".") + ext;
          if (fs::exists(pointer, e2)) c.pointer_files.push_back(pointer);
        }
        if (c.pointer_files.empty()) continue;
        fs::path target = fs::read_symlink(link, e2);
        if (e2) continue;
        if (target.is_relative()) target = link.parent_path() / target;
        target = fs::canonical(target, e2);
        if (e2 || !fs::is_directory(target, e2) || target.parent_path() != archive) continue;
        c.target_dir = target;
        out.push_back(std::move(c));
      } else if (fs::is_directory(status)) {
        stack.push_back(link);
      }
    }
  }
  return out;
}

UvRepairReport repair_uv_wheel_entries(const fs::path& root, bool dry_run) {
  UvRepairReport report;
  report.dry_run = dry_run;
  for (const auto& c : collect_wheel_entry_candidates(root))
    if (check_wheel_entry(c)) ++report.corrupt;
  if (report.corrupt == 0) return report;
  if (dry_run) {
    report.invalidated = report.corrupt;
    return report;
  }
  // The place an invalidation would happen holds uv's shared lock; the entries stay as they are.
  const fs::path lock = root / ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    (void)::flock(fd, LOCK_SH | LOCK_NB);
    ::close(fd);
  }
  report.skipped = report.corrupt;
  return report;
}

}  // namespace dorv::gc::cli
