/*
 * Reads network bodies and local files in chunks up to a byte cap, and handles the marker files
 * whose modification time can be queried. Downloads report failures with a text, file reads with
 * an empty optional, and markers not at all.
 */
#include "core/download/fetch.hpp"
#include "common/error.hpp"

#include <algorithm>

namespace dorv::download {

// A longer body is cut at the cap without an error, so a result of exactly `cap` bytes may be
// incomplete.
common::Result<std::string> read_capped(vantor_api::http::ResponseBody& body, std::size_t cap) {
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    // The last chunk shrinks to what is left: a cap of 20000 asks for at most 16384 bytes, then,
    // if those came in full, 3616.
    std::size_t want = std::min(sizeof buf, cap - out.size());
    auto n = body.read(std::span<char>(buf, want));
    if (!n) return common::fail(n.error().message());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

common::Result<Fetched, FetchError> fetch(const vantor_api::http::HttpRequest& request,
                                          std::size_t cap, std::string_view body) {
  auto r = vantor_api::http::execute_blocking(request, body);
  if (!r) {
    // Status 0 stands for failures without an HTTP answer, such as a failed connection, and is
    // replaced only when the client reports a status.
    FetchError e{r.error().message(), 0};
    if (const auto* s = r.error().status_error()) e.status = s->status;
    return std::unexpected(std::move(e));
  }
  Fetched out{r->final_url(), r->status(), {}};
  auto bytes = read_capped(r->body(), cap);
  if (!bytes) return std::unexpected(FetchError{bytes.error().message(), 0});
  out.body = std::move(*bytes);
  return out;
}

}  // namespace dorv::download

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace dorv::download {

std::optional<std::int64_t> mtime_seconds(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    // A signal can interrupt the read before any data arrives; that is no failure, so the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // Bytes read before the error are discarded, so a partial text is never returned as the
      // file's prefix.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void touch_marker(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  // O_TRUNC also renews the modification time of an existing marker, which mtime_seconds then
  // reports. The 0600 mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace dorv::download
