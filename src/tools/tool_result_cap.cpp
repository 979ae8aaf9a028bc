/*
 * Replaces a text longer than a byte limit by its beginning plus a note naming a file that holds
 * all of it. max_bytes supplies the limit from the environment, spill chooses the folder and
 * spill_into does the work. The written file is left in place, since the note sends the reader to
 * it.
 */
#include "tools/tool_result_cap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"

namespace dorv::tool_result_cap {

namespace fs = std::filesystem;

std::uint64_t parse_max_bytes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultMaxBytes;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultMaxBytes;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that v * 10 + d cannot wrap: after 1844674407370955161 a digit
    // 5 still fits, while a 6 falls back to the default.
    if (v > (UINT64_MAX - d) / 10) return kDefaultMaxBytes;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t max_bytes() {
  auto v = common::env::get("DORV_TOOL_RESULT_MAX_BYTES");
  return v ? parse_max_bytes(*v) : kDefaultMaxBytes;
}

common::Result<std::string> spill_into(std::string_view text, std::uint64_t cap,
                                       const fs::path& dir) {
  if (cap == 0 || text.size() <= cap) return std::string(text);
  // Shared by the process's threads; together with the pid it gives each spill a new name.
  static std::atomic<unsigned> counter{0};
  fs::path file;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    file = dir / fmt::format("dorv-tool-result-{}-{}.txt", ::getpid(), counter.fetch_add(1));
    // O_EXCL refuses a name that already exists, for instance one left by an earlier process with
    // the same pid, so no older result is overwritten. Just that case moves on to the next number.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return common::fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
  if (!common::write_all(fd, text)) {
    // close and unlink may change errno, so the cause of the failed write is kept first.
    const int e = errno;
    ::close(fd);
    ::unlink(file.c_str());
    return common::fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(e)));
  }
  ::close(fd);
  // The head of the text stays readable in place; the rest is one read away.
  const std::size_t head = common::utf8::boundary_before(text, cap / 2);
  // With a cap of 4096 the cut is sought at byte 2048; the note gives the length really kept and
  // the full size.
  return fmt::format("{}\n[dorv: output truncated at {} of {} bytes; full text in {}]",
                     text.substr(0, head), head, text.size(), file.string());
}

common::Result<std::string> spill(std::string_view text, std::uint64_t cap) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return spill_into(text, cap, dir);
}

}  // namespace dorv::tool_result_cap
