#include "entry/loop_console/managed_files.hpp"

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace dorv::loop_console {
namespace fs = std::filesystem;

namespace {

// Managed files are small; anything larger is not one of ours to rewrite.
constexpr std::size_t kManagedFileCap = 4 * common::kMiB;

std::string_view skip_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = common::utf8::white_space_len(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  std::string_view t = common::utf8::trim_white_space(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The procedure skills' own texts come with the embedded skill table, which this build does not
// carry: every lookup finds nothing and the procedure section stays empty.
std::optional<std::string_view> embedded_skill_body(std::string_view) {
  return std::nullopt;
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = common::utf8::white_space_len(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    if (!out.empty()) out += ' ';
    while (i < text.size() && common::utf8::white_space_len(text, i) == 0) {
      const std::size_t len = std::max<std::size_t>(1, common::utf8::sequence_length(text, i));
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string render_managed_file(const ManagedFileRow& row) {
  if (!row.procedure_skill) return std::string(row.body);
  std::string_view procedure;
  if (auto body = embedded_skill_body(*row.procedure_skill)) {
    std::string_view t = *body;
    if (t.starts_with("---")) {
      const auto end = t.find("\n---", 3);
      if (end != std::string_view::npos) t.remove_prefix(end + 4);
    }
    t = skip_white_space(t);
    constexpr std::string_view marker = "<!-- managed-by: dorv -->";
    if (t.starts_with(marker)) t.remove_prefix(marker.size());
    procedure = skip_white_space(t);
  }
  return std::string(trim_end_white_space(row.body)) + "\n## Procedure (`/" +
         std::string(*row.procedure_skill) + "`, appended by dorv)\n\n" + std::string(procedure);
}

common::Result<ManagedFilesReport, common::Error> install_managed_files(
    const fs::path& base, std::span<const ManagedFileRow> rows) {
  ManagedFilesReport report;
  for (const auto& row : rows) {
    const fs::path path = base / std::string(row.relative_path);
    const std::string wanted = render_managed_file(row);
    const std::string rel(row.relative_path);
    auto existing = common::read_file(path, kManagedFileCap);
    if (!existing && existing.error().code != ENOENT)
      return common::fail(existing.error().message());
    if (existing && !common::utf8::valid(*existing))
      return common::fail(path.string() + ": not valid UTF-8");
    if (existing) {
      const bool ours = existing->find(kManagedMarker) != std::string::npos;
      if (!ours || normalize_whitespace(*existing) == normalize_whitespace(wanted)) {
        report.unchanged.push_back(rel);
        continue;
      }
    } else {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return common::fail(path.parent_path().string() + ": " + ec.message());
    }
    if (auto w = common::atomic_file::write(path, wanted, 0644); !w)
      return common::fail(w.error().message());
    (existing ? report.refreshed : report.installed).push_back(rel);
  }
  return report;
}

bool remove_retired_managed_file(const fs::path& base, std::string_view relative) {
  const fs::path path = base / std::string(relative);
  auto text = common::read_file(path, kManagedFileCap);
  if (!text || !common::utf8::valid(*text) || text->find(kManagedMarker) == std::string::npos)
    return false;
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

common::Result<std::optional<ManagedFilesReport>, common::Error>
install_claude_agents_and_workflows(const fs::path& home) {
  const fs::path base = home / ".claude";
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return std::optional<ManagedFilesReport>{};
  auto report = install_managed_files(base, kManagedFileRows);
  if (!report) return std::unexpected(report.error());
  for (auto retired : kRetiredManagedFiles)
    if (remove_retired_managed_file(base, retired)) report->removed.emplace_back(retired);
  return std::optional<ManagedFilesReport>(std::move(*report));
}

}  // namespace dorv::loop_console
