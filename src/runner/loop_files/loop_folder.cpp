/*
 * Keeps the on-disk record of a loop run: a JSON state file, an append-only log, queued operator
 * messages and a closing summary. A run calls open_loop_artifacts, then begin_loop_iteration and
 * end_loop_iteration for each pass, then close_loop_artifacts. These share one LoopArtifacts,
 * whose info is changed in memory first and then rewritten whole to info.json. Messages stored by
 * queue_loop_message are gathered by deliver_inbox when an iteration begins. The run steps discard
 * write errors, so failed bookkeeping does not stop a loop.
 */
#include "runner/loop_files/loop_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/command/loop_task.hpp"
#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"

namespace dorv::loop_files {

namespace fs = std::filesystem;
namespace loop_task = command::loop_task;

namespace {

using Json = nlohmann::ordered_json;

// Files a person reads and may commit: readable by the group and others like any checkout file.
constexpr unsigned kRepoFileMode = 0644;
// A queued message or task file is read whole; the cap only guards against a runaway file.
constexpr std::size_t kMessageCap = 16u << 20;

constexpr std::string_view kMotivation =
    "# Motivation\n\nYou are continuing a multi-iteration task. Build on previous progress and "
    "stay focused on completing it. Do not start over. Re-read any artifacts written in earlier "
    "iterations before deciding what to do next.\n";

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

fs::path loop_dir(const fs::path& repo) {
  return loop_task::loop_dir(repo);
}

void ensure_dir(const fs::path& repo) {
  (void)loop_task::ensure_loop_dir(repo);
}

common::Result<void, common::IoError> write_repo_file(const fs::path& path, std::string_view text,
                                                      unsigned mode = kRepoFileMode) {
  auto w = common::atomic_file::write(path, text, mode);
  if (!w) return std::unexpected(common::IoError::from_errno(w.error().error, w.error().message()));
  return {};
}

// Looks at the entry itself without following a symlink, so a dangling link counts as present. A
// lookup that fails for another reason, such as a denied directory, reads as absent.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string loop_timestamp() {
  return common::utc_timestamp(common::unix_seconds_now());
}

// Closes the newest record, so begin_loop_iteration must have pushed it; with no records this does
// nothing. An unset err leaves an error recorded earlier in place.
void LoopInfo::finish_iteration(std::int32_t exit_code, std::optional<std::string> err) {
  if (iterations.empty()) return;
  auto& last = iterations.back();
  last.end_time = loop_timestamp();
  last.exit_code = exit_code;
  if (err) last.error = std::move(err);
}

void LoopInfo::finish(std::optional<std::string> err) {
  completed = true;
  end_time = loop_timestamp();
  if (err) error = std::move(err);
}

std::string LoopInfo::to_json() const {
  Json doc = Json::object();
  doc["start_time"] = start_time;
  doc["end_time"] = opt(end_time);
  doc["total_iterations"] = total_iterations;
  doc["current_iteration"] = current_iteration;
  doc["completed"] = completed;
  doc["error"] = opt(error);
  Json list = Json::array();
  for (const auto& r : iterations) {
    Json rec = Json::object();
    rec["iteration"] = r.iteration;
    rec["start_time"] = r.start_time;
    rec["end_time"] = opt(r.end_time);
    rec["exit_code"] = opt(r.exit_code);
    rec["error"] = opt(r.error);
    list.push_back(std::move(rec));
  }
  doc["iterations"] = std::move(list);
  // The replace handler turns invalid UTF-8, say in an error text, into U+FFFD; the default
  // handler would throw from dump.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

common::Result<void, common::IoError> LoopInfo::write(const fs::path& path) const {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return write_repo_file(path, to_json());
}

void append_loop_log(const fs::path& repo, std::string_view line) {
  const auto path = loop_dir(repo) / "log.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kRepoFileMode);
  // The folder may not exist yet or may have been removed during the run, so it is created and the
  // open tried once more. If that fails too, the line is dropped.
  if (fd < 0 && errno == ENOENT) {
    ensure_dir(repo);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kRepoFileMode);
  }
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  (void)common::write_all(fd, text);
  ::close(fd);
}

LoopArtifacts open_loop_artifacts(const fs::path& repo, std::uint32_t total_iterations) {
  ensure_dir(repo);
  LoopArtifacts a{repo, {}, loop_dir(repo) / "info.json"};
  a.info.start_time = loop_timestamp();
  a.info.total_iterations = total_iterations;
  (void)a.info.write(a.info_path);
  append_loop_log(repo, fmt::format("=== loop start {} total_iterations={} ===", loop_timestamp(),
                                    total_iterations));
  return a;
}

void begin_loop_iteration(LoopArtifacts& a, std::uint32_t n) {
  if (n > 1) write_motivation(a.repo);
  a.info.current_iteration = n;
  a.info.iterations.push_back({n, loop_timestamp(), std::nullopt, std::nullopt, std::nullopt});
  (void)a.info.write(a.info_path);
  append_loop_log(a.repo, fmt::format("=== iteration {} start {} ===", n, loop_timestamp()));
  // A failed delivery is passed over and the iteration goes on; the log gets a line only when at
  // least one message was delivered.
  if (auto k = deliver_inbox(a.repo, n); k && *k > 0)
    append_loop_log(a.repo,
                    fmt::format("=== iteration {} delivered {} queued message(s) ===", n, *k));
}

void log_iteration_end(const fs::path& repo, std::uint32_t n, std::int32_t rc) {
  append_loop_log(repo, fmt::format("=== iteration {} end rc={} {} ===", n, rc, loop_timestamp()));
}

void end_loop_iteration(LoopArtifacts& a, std::uint32_t n, std::int32_t rc,
                        std::optional<std::string> error) {
  a.info.finish_iteration(rc, std::move(error));
  (void)a.info.write(a.info_path);
  log_iteration_end(a.repo, n, rc);
}

void close_loop_artifacts(LoopArtifacts& a, const std::string& label,
                          std::optional<std::string> error) {
  // Runs first so that both info.json and the summary carry the end time and error.
  a.info.finish(std::move(error));
  (void)a.info.write(a.info_path);
  append_loop_log(a.repo, fmt::format("=== loop end {} {} ===", loop_timestamp(), label));
  (void)write_repo_file(a.repo / "LOOP_DONE.md", render_loop_summary(a.info, label));
}

common::Result<fs::path, common::IoError> queue_loop_message(const fs::path& repo,
                                                             std::string_view text) {
  const auto inbox = loop_dir(repo) / "inbox";
  std::error_code ec;
  fs::create_directories(inbox, ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  const std::uint64_t stamp = common::unix_ns_now();
  // The stamp is taken once and zero-padded to 24 digits, so sorting names as text gives queueing
  // order. O_EXCL refuses an existing name: a second message with the same stamp finds -000.md
  // taken and gets -001.md.
  for (unsigned seq = 0;; ++seq) {
    const auto path = inbox / fmt::format("{:024}-{:03}.md", stamp, seq);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kRepoFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(common::IoError::from_errno());
    }
    const bool ok = common::write_all(fd, text);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok) return std::unexpected(common::IoError::from_errno(err));
    return path;
  }
}

// Joins the queued messages in name order, oldest first, into the one next-message file, then
// moves the originals to inbox/delivered. The move comes last: when reading or writing fails, the
// messages stay queued for a later call. Returns how many were delivered.
common::Result<std::size_t, common::IoError> deliver_inbox(const fs::path& repo, std::uint32_t n) {
  const auto inbox = loop_dir(repo) / "inbox";
  const auto next = loop_task::next_message_path(repo);
  std::vector<fs::path> queued;
  std::error_code ec;
  // A missing inbox sets ec, which ends the scan with an empty queue rather than an error. The
  // delivered subfolder is skipped, being no regular file.
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && it->path().extension() == ".md") queued.push_back(it->path());
  }
  std::sort(queued.begin(), queued.end());
  if (queued.empty()) {
    // Removes the file left by an earlier iteration, so its messages are not given out twice.
    // Removing a file that does not exist is no error.
    std::error_code rec;
    if (fs::remove(next, rec); rec)
      return std::unexpected(common::IoError::from_errno(rec.value()));
    return std::size_t{0};
  }
  std::string doc = fmt::format("# Operator messages for iteration {}\n", n);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    auto text = common::read_file(queued[i], kMessageCap);
    if (!text)
      return std::unexpected(
          common::IoError::custom(common::IoKind::Other, text.error().message()));
    doc += fmt::format("\n## Message {}\n\n{}\n", i + 1, common::utf8::lossy(*text));
  }
  if (auto w = write_repo_file(next, doc); !w) return std::unexpected(w.error());
  const auto delivered = inbox / "delivered";
  fs::create_directories(delivered, ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  for (const auto& p : queued) {
    fs::rename(p, delivered / p.filename(), ec);
    if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  }
  return queued.size();
}

void write_motivation(const fs::path& repo) {
  ensure_dir(repo);
  (void)write_repo_file(loop_dir(repo) / "motivation.md", kMotivation);
}

void ensure_loop_gitignore(const fs::path& repo) {
  const auto path = repo / ".gitignore";
  auto old = common::read_file(path, kMessageCap);
  if (!old) return;
  static constexpr std::string_view kCovered[] = {".dorv",       "/.dorv",      ".dorv/",
                                                  "./.dorv",     ".dorv/loop",  "/.dorv/loop",
                                                  ".dorv/loop/", "./.dorv/loop"};
  std::string_view rest = *old;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::utf8::trim_white_space(line);
    if (std::find(std::begin(kCovered), std::end(kCovered), line) != std::end(kCovered)) return;
    // Leaves after a last line without a newline; npos + 1 wraps to 0, so remove_prefix would cut
    // nothing and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string text = *old;
  // A file ending in build without a newline gets one first; otherwise the entry would join that
  // line as build.dorv/loop.
  text += (!text.empty() && text.back() != '\n') ? "\n.dorv/loop\n" : ".dorv/loop\n";
  struct stat st {};
  // The rewritten file is given the old permission bits, so a 0600 file stays 0600.
  const unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : kRepoFileMode;
  if (!write_repo_file(path, text, mode)) return;
  std::fputs("\x1b[93mWarning: .dorv/loop was added to .gitignore\x1b[0m\n", stderr);
}

// Copies the task into the loop folder: a task file keeps its own file name, task text goes to
// LOOP.md. The empty result covers a target of another kind, a read or write failure and a copy
// that already exists, so callers cannot tell these apart.
std::optional<fs::path> write_loop_task_file(const fs::path& repo, const std::string& task) {
  const auto target = loop_task::parse_task_target(task);
  using K = loop_task::TaskTarget::Kind;
  if (target.kind != K::File && target.kind != K::Text) return std::nullopt;
  ensure_dir(repo);
  std::string text;
  fs::path dest;
  if (target.kind == K::File) {
    dest = loop_dir(repo) / fs::path(target.text).filename();
    auto content = common::read_file(target.text, kMessageCap);
    if (!content) return std::nullopt;
    text = std::move(*content);
  } else {
    dest = loop_dir(repo) / "LOOP.md";
    text = task;
  }
  // A later run of the same loop keeps the first copy.
  if (exists_at(dest)) return std::nullopt;
  if (!write_repo_file(dest, text)) return std::nullopt;
  return dest;
}

std::vector<std::pair<fs::path, std::string>> loop_artifact_paths(
    const fs::path& repo, const std::vector<std::string>& names) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& n : names) out.emplace_back(loop_dir(repo) / n, n);
  return out;
}

// Builds the Markdown from info alone, without looking at the disk: the artifact list is fixed and
// may name files that do not exist. A loop that ended in its third of ten iterations shows 3/10,
// and an iteration without an exit code shows a dash.
std::string render_loop_summary(const LoopInfo& info, const std::string& label) {
  std::string out = "# LOOP_DONE\n\n";
  out += fmt::format("- Outcome: {}\n", label);
  out += fmt::format("- Started: {}\n", info.start_time);
  if (info.end_time) out += fmt::format("- Ended: {}\n", *info.end_time);
  out += fmt::format("- Iterations: {}/{}\n", info.iterations.size(), info.total_iterations);
  if (info.error) out += fmt::format("- Error: {}\n", *info.error);
  out += "\n```\n+------+------+\n| iter |  rc  |\n+------+------+\n";
  for (const auto& r : info.iterations)
    out += fmt::format("| {:>4} | {:>4} |\n", r.iteration,
                       r.exit_code ? fmt::format("{}", *r.exit_code) : std::string("-"));
  out += "+------+------+\n```\n\nArtifacts (hidden directory):\n\n";
  for (auto name :
       {"loop.json", "info.json", "log.txt", "LOOP.md", "NEXT_MESSAGE.md", "DONE", "BLOCKED"})
    out += fmt::format("- `.dorv/loop/{}`\n", name);
  return out;
}

}  // namespace dorv::loop_files
