/*
 * Finds the speech model on disk and, when the default copy is absent or has another digest,
 * fetches it over HTTP. Lookup and download share one SHA-256 check, and a download is hashed from
 * the bytes as they arrive, so data takes its final name only after it has matched. Failures come
 * back as error texts; the thread entry point prints them and then raises a flag shared with the
 * side that waits for the model.
 */
#include "runner/voice/model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "common/decimal.hpp"
#include "common/sha256.hpp"
#include "core/download/stall_watch.hpp"
#include "vantor_api/http.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::voice::model {

namespace fs = std::filesystem;
namespace http = vantor_api::http;
using common::fail;

namespace {

constexpr const char* kModelUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin";
// The published file's SHA-256 is not recorded in this build: a value no file hashes to, so a
// download is refused ("SHA-256 mismatch") rather than trusted until the digest is written here.
constexpr const char* kModelSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

ModelSource default_source() {
  return {kModelUrl, kModelSha256, default_model_path()};
}

fs::path default_model_path() {
  // Without a per-user data directory the path is relative, so it then depends on the working
  // directory of the process.
  auto base = vantor_api::platform::dirs::local_data_dir();
  return (base ? *base : fs::path(".dorv-cache")) / "dorv" / "whisper" / "ggml-small.en.bin";
}

common::Result<bool, common::IoError> verify_model_digest(const fs::path& path,
                                                          std::string_view expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::from_errno());
  auto d = common::sha256::digest_fd(fd);
  ::close(fd);
  // There are three outcomes: an I/O error, false for a readable file with another digest, and
  // true for a match. The comparison is of text, so `expected` must use the letter case that
  // to_hex produces.
  if (!d) return std::unexpected(d.error());
  return common::sha256::to_hex(*d) == expected;
}

std::optional<ResolvedModel> resolve_model_path(const std::optional<fs::path>& configured) {
  // The error_code overload of exists does not throw for a path that cannot be examined; such a
  // path counts as absent.
  std::error_code ec;
  if (configured && fs::exists(*configured, ec)) return ResolvedModel{*configured, false};
  // A configured path that does not exist is no error: the search goes on with the default file.
  const auto def = default_model_path();
  if (fs::exists(def, ec)) {
    auto ok = verify_model_digest(def, kModelSha256);
    if (ok && *ok) return ResolvedModel{def, true};
  }
  return std::nullopt;
}

common::Result<fs::path> download_model(const ModelSource& source) {
  const fs::path& path = source.path;
  std::error_code ec;
  // A file that already matches ends the call without any network use. One that differs or cannot
  // be read stays in place until the rename at the end replaces it.
  if (fs::exists(path, ec)) {
    auto ok = verify_model_digest(path, source.sha256);
    if (ok && *ok) return path;
  }
  const auto folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("could not create cache dir {}: {}", folder.string(), ec.message()));
  fs::path partial = path;
  // Only the last suffix is swapped, so ggml-small.en.bin gives ggml-small.en.partial in the same
  // folder. Staying in one folder keeps the final rename within one file system.
  partial.replace_extension("partial");
  fs::remove(partial, ec);
  std::fprintf(stderr,
               "[dorv] voice: downloading Whisper model (~466 MB) to %s \u2014 first F3 use will "
               "block until this finishes\n",
               path.c_str());
  auto req = http::default_get_request(source.url);
  req.connect_timeout = std::chrono::seconds(30);
  req.read_timeout = std::chrono::seconds(download::install_stall_secs());
  req.max_redirects = 5;
  auto resp = http::execute_blocking(req);
  if (!resp)
    return fail(fmt::format("HTTP error fetching {}: {}", source.url, resp.error().message()));
  // The length serves only the progress lines. After one optional plus sign anything but digits
  // leaves it unset, and the download then runs without progress reports.
  std::optional<std::uint64_t> length;
  if (auto cl = resp->header("content-length")) {
    std::string_view v = *cl;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos)
      if (auto n = common::parse_decimal<std::uint64_t>(v)) length = *n;
  }
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(fmt::format("could not create {}: {}", partial.string(), std::strerror(errno)));
  // Common exit for failures while the descriptor is open. Callers format their text before this
  // runs, so strerror(errno) still describes the failed write and not the close.
  auto give_up = [&](std::string text) -> common::Result<fs::path> {
    ::close(fd);
    std::error_code rm;
    fs::remove(partial, rm);
    return fail(std::move(text));
  };
  download::StallWatch watch(resp->body(), source.url);
  common::sha256::Hasher hasher;
  std::uint64_t total = 0, next = 5;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = watch.read(std::span<char>(buf.data(), buf.size()));
    if (!n) return give_up(fmt::format("download read error: {}", n.error().message()));
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    // write may accept fewer bytes than offered, so the remainder is offered again; a call
    // interrupted by a signal is simply repeated.
    while (!chunk.empty()) {
      const ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        return give_up(
            fmt::format("could not write to {}: {}", partial.string(), std::strerror(errno)));
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
    // The hash takes the bytes from buf, because the write loop has consumed chunk down to
    // nothing.
    hasher.update(std::string_view(buf.data(), *n));
    total += *n;
    if (length) {
      // The lower bound of 1 avoids a division by zero for a declared length of 0. The next
      // threshold follows the percentage reached: a first report at 7% sets it to 12%, not 10%.
      const std::uint64_t p = total * 100 / std::max<std::uint64_t>(*length, 1);
      if (p >= next) {
        std::fprintf(stderr, "[dorv] voice: download %llu%% (%llu/%llu bytes)\n",
                     static_cast<unsigned long long>(p), static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(*length));
        next = p + 5;
      }
    }
  }
  ::close(fd);
  // The received total is not compared with the declared length; a body that ends early is caught
  // here, by its digest.
  const std::string actual = common::sha256::to_hex(hasher.finish());
  if (actual != source.sha256) {
    fs::remove(partial, ec);
    return fail(
        fmt::format("SHA-256 mismatch: expected {}, got {}; refusing to use a corrupt model",
                    source.sha256, actual));
  }
  // The rename replaces an older file at `path` in one step. If it fails, the partial file stays
  // behind and the next download removes it before starting.
  fs::rename(partial, path, ec);
  if (ec)
    return fail(fmt::format("could not rename {} -> {}: {}", partial.string(), path.string(),
                            ec.message()));
  std::fprintf(stderr, "[dorv] voice: model ready at %s\n", path.c_str());
  return path;
}

common::Result<fs::path> download_default_model() {
  return download_model(default_source());
}

void auto_download_thread(const std::shared_ptr<std::atomic<bool>>& ready) {
  if (auto got = download_default_model(); !got) {
    std::fprintf(stderr, "[dorv] voice: model auto-download failed: %s\n",
                 got.error().message().c_str());
    std::fprintf(stderr, "[dorv] voice: drop ggml-small.en.bin at %s or set DORV_WHISPER_MODEL\n",
                 default_model_path().c_str());
  }
  // Stored last, so a thread that loads true finds the rename already done or the attempt given
  // up.
  ready->store(true);
}

}  // namespace dorv::voice::model
