/*
 * Finds source files of at least kLargeBytes under a project folder and warns about them on
 * standard error. scan_and_warn tries its sources in order: the git index parsed directly, git
 * ls-files if the index cannot be read, and a timed walk if there is no repository or git gives
 * nothing. The two git sources yield path and size pairs, which filter_listed_entries splits into
 * known large files and files to be measured on disk. Every route ends in a LargeFileReport,
 * sorted and cut by sort_and_cut, that report_text turns into the message.
 */
#include "guards/large_file_guard/large_file_guard.hpp"

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "guards/large_file_guard/ignore_rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/file_filter/file_filter.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::large_file_guard {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using file_filter::is_dependency_dir_name;

// High byte first, as the index stores its numbers. There is no bounds check, so the caller must
// know that four bytes follow `at`. Going through unsigned char keeps bytes above 127 from being
// sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::string lossy(const Path& p) {
  return common::utf8::lossy(p.native());
}

}  // namespace

// Returns nullopt at the first inconsistency instead of a partial list, so the caller can turn to
// another source. Whatever lies between the last entry and the checksum is not examined.
std::optional<std::vector<IndexEntry>> read_git_index(std::string_view b) {
  // The smallest index is a 12-byte header and a 20-byte checksum; this also covers the header
  // reads below.
  if (b.size() < 12 + 20 || b.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = be32(b, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(b, 8);
  const std::size_t end = b.size() - 20;  // trailing checksum
  std::vector<IndexEntry> out;
  // The count comes from the file, so the reservation is capped; a damaged header could otherwise
  // ask for memory for billions of entries.
  out.reserve(std::min<std::uint32_t>(count, 1u << 20));
  std::size_t at = 12;
  std::string previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The fixed part of an entry is ten 4-byte fields, a 20-byte object id and 2 bytes of flags,
    // 62 in all. This check covers the reads of mode, size and flags.
    if (at + 62 > end) return std::nullopt;
    IndexEntry e;
    e.mode = be32(b, at + 24);
    e.size = be32(b, at + 36);
    const std::uint16_t flags = static_cast<std::uint16_t>(
        (static_cast<unsigned char>(b[at + 60]) << 8) | static_cast<unsigned char>(b[at + 61]));
    std::size_t p = at + 62;
    // The extended bit announces two more flag bytes before the path, which version 2 does not
    // have.
    if ((flags & 0x4000) != 0) {
      if (version < 3) return std::nullopt;
      p += 2;
    }
    if (p > end) return std::nullopt;
    if (version == 4) {
      // The path drops N bytes of the previous one and appends a NUL-terminated suffix.
      std::uint64_t strip = 0;
      if (p >= end) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(b[p++]);
      // Seven bits per byte, with the high bit meaning that another follows. Each further byte
      // adds one before the shift, so the bytes 0x80 0x00 give 128, not a second spelling of 0.
      strip = c & 0x7F;
      while (c & 0x80) {
        if (p >= end) return std::nullopt;
        c = static_cast<unsigned char>(b[p++]);
        strip = ((strip + 1) << 7) | (c & 0x7F);
      }
      // A strip longer than the previous path would make the subtraction below wrap. With
      // "src/a.c" before, a strip of 3 and the suffix "b.c" give "src/b.c".
      std::size_t nul = b.find('\0', p);
      if (nul == std::string_view::npos || nul >= end || strip > previous.size())
        return std::nullopt;
      e.path = previous.substr(0, previous.size() - strip) + std::string(b.substr(p, nul - p));
      // Version 4 entries have no padding, so the next one starts right after the NUL.
      at = nul + 1;
    } else {
      std::size_t nul = b.find('\0', p);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      e.path = std::string(b.substr(p, nul - p));
      std::size_t len = nul - at;  // entry bytes before the first NUL
      // Older versions pad with one to eight NULs up to a multiple of 8: a length of 70 advances
      // by 72, and one of 72 advances by 80, as at least one NUL must follow the path.
      at += (len + 8) & ~static_cast<std::size_t>(7);
    }
    previous = e.path;
    out.push_back(std::move(e));
  }
  return out;
}

// Goes by name alone. The extension is compared without regard to case, so "A.CPP" counts, while
// names containing ".min." are left out.
bool is_source_file(const Path& path) {
  static constexpr std::array<std::string_view, 39> kExt = {
      "rs",    "py",  "js",   "jsx", "ts",  "tsx", "mjs",  "cjs", "go",    "c",
      "cc",    "cpp", "cxx",  "h",   "hpp", "hxx", "java", "kt",  "scala", "rb",
      "swift", "cs",  "php",  "lua", "m",   "mm",  "r",    "jl",  "ex",    "exs",
      "erl",   "clj", "cljs", "ml",  "fs",  "vb",  "dart", "sh",  "ps1"};
  std::string name = path.filename().string();
  if (name.empty() || !common::utf8::valid(name) || name.find(".min.") != std::string::npos)
    return false;
  std::string ext = path.extension().string();
  // Covers a name without extension and one that ends in a bare dot.
  if (ext.size() < 2) return false;
  ext = common::ascii::lower(std::string_view(ext).substr(1));
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

bool has_dependency_component(const Path& relative) {
  for (const auto& part : relative) {
    std::string s = part.string();
    if (!common::utf8::valid(s)) continue;
    if (is_dependency_dir_name(s)) return true;
  }
  return false;
}

Candidates filter_listed_entries(const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
  Candidates c;
  for (const auto& [path, size] : pairs) {
    // Size 0 is let through because the index can hold 0 for a file whose real size it does not
    // know; such paths go to `unrecorded` and are measured later.
    if (size > 0 && size < kLargeBytes) continue;
    if (!is_source_file(path) || has_dependency_component(path)) continue;
    if (size >= kLargeBytes) {
      c.known_large.push_back({path, size});
    } else {
      c.unrecorded.push_back(path);
    }
  }
  return c;
}

// The two failures lead to different fallbacks: NoRepository sends scan_and_warn straight to the
// walk, IndexUnreadable has it ask git first.
IndexOutcome index_candidates(const Path& root) {
  std::error_code ec;
  const Path dot_git = root / ".git";
  auto st = fs::symlink_status(dot_git, ec);
  // A symbolic link named .git is not followed and counts as no repository.
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return NoRepository{};
  Path git_dir;
  if (fs::is_directory(st)) {
    git_dir = dot_git;
  } else {
    // In a linked work tree or a submodule .git is a text file whose "gitdir:" line names the real
    // folder.
    auto text = common::read_file(dot_git, 1 << 20);
    if (!text) return NoRepository{};
    std::string value;
    std::size_t i = 0;
    while (i < text->size()) {
      std::size_t j = text->find('\n', i);
      if (j == std::string::npos) j = text->size();
      std::string_view line =
          common::utf8::trim_white_space(std::string_view(*text).substr(i, j - i));
      if (line.rfind("gitdir:", 0) == 0) {
        value = std::string(common::utf8::trim_white_space(line.substr(7)));
        break;
      }
      i = j + 1;
    }
    if (value.empty()) return NoRepository{};
    // A relative gitdir is resolved against the root, not against the current directory of the
    // process.
    git_dir = Path(value).is_absolute() ? Path(value) : root / value;
  }
  const Path index = git_dir / "index";
  if (!fs::exists(index, ec)) return NoRepository{};
  auto bytes = common::read_file(index, 512 * common::kMiB);
  if (!bytes) return IndexUnreadable{};
  auto entries = read_git_index(*bytes);
  if (!entries) return IndexUnreadable{};
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (const auto& e : *entries) {
    // Keeps regular files, plain or executable; symbolic links and submodule entries have other
    // modes.
    if (e.mode != 0100644 && e.mode != 0100755) continue;
    if (!common::utf8::valid(e.path)) continue;
    pairs.emplace_back(e.path, e.size);
  }
  return filter_listed_entries(pairs);
}

// Any failure gives nullopt, as does output without a single size, and the caller then walks the
// tree.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> ls_files_entries(
    const Path& root) {
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args({"git", "ls-files", "--debug"});
  cfg.cwd = lossy(root);
  cfg.capture = true;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  ravelproc::NativeProcess child(cfg);
  if (!child.start()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::string buffer;
  while (true) {
    auto r = child.read_combined(25ms);
    if (r.kind == ravelproc::ReadOutcome::Kind::Line) {
      buffer += r.line;
      buffer.push_back('\n');
      continue;
    }
    if (r.kind == ravelproc::ReadOutcome::Kind::Closed) break;
    // Reached when a 25 ms read brought neither a line nor the end of the output.
    auto polled = child.poll();
    if (!polled) return std::nullopt;
    if (*polled) {
      // The process may exit before all its output has been collected, so the rest is awaited for
      // up to a second and drained; otherwise the last entries could be missing.
      child.wait_for_capture_completion_with_deadline(std::chrono::steady_clock::now() + 1s);
      for (auto& [line, kind] : child.drain_combined_lines()) {
        buffer += line;
        buffer.push_back('\n');
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.kill();
      return std::nullopt;
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  std::optional<std::string> current;
  std::size_t i = 0;
  while (i < buffer.size()) {
    std::size_t j = buffer.find('\n', i);
    if (j == std::string::npos) j = buffer.size();
    std::string_view line = std::string_view(buffer).substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A line without indentation is a path, and the indented lines after it describe that path. A
    // "size:" line such as "size: 512" followed by a tab and flags yields 512.
    if (line[0] != ' ' && line[0] != '\t') {
      current = std::string(line);
      continue;
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.rfind("size:", 0) != 0 || !current) continue;
    std::string_view rest = line.substr(5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    auto v = block_bad_cmd_state_files::parse_u32_text(word);
    if (!v || word.find_first_of(" \t") != std::string_view::npos) continue;
    pairs.emplace_back(*current, *v);
    // Cleared so that a second size line cannot add the same path again.
    current.reset();
  }
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

namespace {

// The total is taken before the cut so that report_text can say how many were left out. The stable
// sort keeps files of equal size in the order they were found.
void sort_and_cut(LargeFileReport& r) {
  std::stable_sort(r.listed.begin(), r.listed.end(),
                   [](const auto& a, const auto& b) { return a.size > b.size; });
  r.total = r.listed.size();
  if (r.listed.size() > 4) r.listed.resize(4);
}

}  // namespace

// Sizes in known_large are taken as given; just the unrecorded paths cost a disk access.
LargeFileReport finish_candidates(const Path& root, std::vector<LargeFileCandidate> known_large,
                                  const std::vector<std::string>& unrecorded) {
  for (const auto& p : unrecorded) {
    std::error_code ec;
    auto size = fs::file_size(root / p, ec);
    // A file that is listed but no longer on disk sets ec and is dropped.
    if (!ec && size >= kLargeBytes) known_large.push_back({p, size});
  }
  LargeFileReport r;
  r.listed = std::move(known_large);
  sort_and_cut(r);
  return r;
}

// The clock starts before the ignore rules are loaded, so that work counts towards the one-second
// budget too.
LargeFileReport walk_scan(const Path& root) {
  const auto start = std::chrono::steady_clock::now();
  LargeFileReport r;
  IgnoreMatcher ignore(root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (std::chrono::steady_clock::now() - start >= 1s) {
      r.partial = true;
      break;
    }
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    // An entry whose status cannot be read is skipped without ending the walk.
    if (sec) continue;
    if (!name.empty() && name[0] == '.') {
      // `continue` alone would skip just the entry itself; the walk would still descend into the
      // hidden folder.
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_directory(st)) {
      // A folder with its own .git is a separate repository and is left out. Pruning an ignored
      // folder here is required, because IgnoreMatcher does not recheck parents for the files
      // inside.
      if (is_dependency_dir_name(name) || fs::exists(entry.path() / ".git", sec) ||
          ignore.ignored(entry.path(), true))
        it.disable_recursion_pending();
      continue;
    }
    // The status is that of the link itself, so symbolic links are neither measured nor followed.
    if (!fs::is_regular_file(st) || !is_source_file(entry.path())) continue;
    if (ignore.ignored(entry.path(), false)) continue;
    auto size = entry.file_size(sec);
    if (!sec && size >= kLargeBytes)
      r.listed.push_back({lossy(entry.path().lexically_relative(root)), size});
  }
  // Checked again because the last step may have used up the budget after the test inside the
  // loop.
  if (std::chrono::steady_clock::now() - start >= 1s) r.partial = true;
  sort_and_cut(r);
  return r;
}

// An empty string means there is nothing to say: no large files and a complete scan.
std::string report_text(const LargeFileReport& report, bool colour) {
  using common::log::Level;
  std::string out;
  if (report.listed.empty()) {
    if (report.partial)
      out = common::log::format_line(Level::note,
                                     "large-file scan exceeded 1s budget \u2014 skipping");
    return out;
  }
  // One block, written at once: the warning line, then the indented list.
  out = common::log::format_line(
      Level::warning,
      "large source files (\u226540 kB) detected \u2014 AI may get stuck on these; recommend "
      "refactoring:");
  for (const auto& c : report.listed) {
    std::string size;
    double kib = static_cast<double>(c.size) / 1024.0;
    // The unit is chosen before rounding: 40960 bytes print as "40 kB" and 1572864 as "1.5 MB".
    if (kib < 1024.0) {
      size = fmt::format("{} kB", static_cast<std::uint64_t>(std::llround(kib)));
    } else {
      size = fmt::format("{:.1f} MB", static_cast<double>(c.size) / 1048576.0);
    }
    std::string on, off;
    if (colour) {
      // Red from 307200 bytes, which is 300 kB as printed here, and yellow below that.
      on = c.size >= 307200 ? "\x1b[31m" : "\x1b[33m";
      off = "\x1b[0m";
    }
    out += "  " + on + c.path + " (" + size + ")" + off + "\n";
  }
  // With seven files found and four listed, this prints "(3 more)".
  if (report.total > report.listed.size())
    out += fmt::format("  ({} more)\n", report.total - report.listed.size());
  if (report.partial)
    out += common::log::format_line(Level::note, "scan stopped at 1s \u2014 report may be partial");
  return out;
}

// An index that parses but holds no candidates is a final answer and does not start the walk.
void scan_and_warn(const Path& root) {
  LargeFileReport report;
  auto outcome = index_candidates(root);
  if (auto* c = std::get_if<Candidates>(&outcome)) {
    report = finish_candidates(root, c->known_large, c->unrecorded);
  } else if (std::holds_alternative<IndexUnreadable>(outcome)) {
    if (auto pairs = ls_files_entries(root)) {
      auto c2 = filter_listed_entries(*pairs);
      report = finish_candidates(root, c2.known_large, c2.unrecorded);
    } else {
      report = walk_scan(root);
    }
  } else {
    report = walk_scan(root);
  }
  // Escape codes are left out when standard error is not a terminal, so redirected output stays
  // plain text.
  const bool colour = ::isatty(STDERR_FILENO) && !common::env::get("NO_COLOR");
  std::string text = report_text(report, colour);
  if (text.empty()) return;
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace dorv::large_file_guard
