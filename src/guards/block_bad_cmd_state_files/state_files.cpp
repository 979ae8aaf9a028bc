#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/private_dir.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "core/block_bad_cmd/path_text.hpp"
#include "core/file_lock.hpp"

namespace dorv::block_bad_cmd_state_files {

namespace fs = std::filesystem;

std::string digest_hex(std::initializer_list<std::string_view> parts) {
  // The parts go to the hasher one by one: the same digest as of the joined text, without it.
  common::sha256::Hasher h;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) h.update(std::string_view("\0", 1));
    first = false;
    h.update(p);
  }
  return common::sha256::to_hex(h.finish());
}

fs::path session_state_path(const fs::path& state_dir, std::string_view folder,
                            std::string_view prefix, std::string_view session_id) {
  // Joined as text into one path built once.
  std::string out = block_bad_cmd::join_relative(state_dir.native(), folder);
  out += '/';
  out += digest_hex({prefix, "session", session_id});
  out += ".json";
  return fs::path(std::move(out));
}

common::Result<void, common::IoError> write_state_atomically(const fs::path& target,
                                                             std::string_view bytes,
                                                             bool create_parent) {
  // Guard state is rebuilt when lost; a flush to the disk on every hook call is not worth its
  // milliseconds.
  constexpr auto sync = common::atomic_file::Sync::scratch;
  if (create_parent) return state_paths::write_file_atomic(target, bytes, sync);
  // A state that is not new goes into the folder it was read from, which the writer does not
  // make: a folder pruned or replaced since fails the write (the temporary cannot be created in
  // it), so it needs no look of its own first.
  if (auto w = common::atomic_file::write(target, bytes, 0600, sync); !w)
    return std::unexpected(common::IoError::from_errno(w.error().error == 0 ? EIO : w.error().error,
                                                       w.error().message()));
  return {};
}

void prune_state_dir(const fs::path& folder, std::chrono::system_clock::time_point now,
                     std::size_t keep) {
  struct Item {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  const auto file_now = fs::file_time_type::clock::from_sys(now);
  const auto max_age = std::chrono::seconds(172800);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code mec;
    auto mtime = it->last_write_time(mec);
    if (mec) continue;
    if (file_now - mtime > max_age) {
      std::error_code rec;
      fs::remove(it->path(), rec);
      if (!rec) continue;
    }
    items.push_back({it->path(), mtime});
  }
  if (items.size() <= keep) return;
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.mtime > b.mtime; });
  for (std::size_t i = keep; i < items.size(); ++i) {
    std::error_code rec;
    fs::remove(items[i].path, rec);
  }
}

namespace {

constexpr std::size_t kReadLimit = common::kMiB;

// The file open at `fd`, whose status is `st`, read whole: none unless it is a regular file of at
// most kReadLimit bytes.
std::optional<std::string> read_regular(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kReadLimit)
    return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string text(size + 1, '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == text.size()) {
      if (len > kReadLimit) return std::nullopt;
      text.resize(std::min(2 * len, kReadLimit + 1));
    }
    const ssize_t n = ::read(fd, text.data() + len, text.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    // Every byte the file held when it was looked at: a state file is replaced whole, or
    // rewritten in place under its lock, and a reader without the lock that stops short of a
    // longer rewrite reads text that is no state, which is the default state. So the read that
    // would say there is no more is left out.
    if (len == size) break;
  }
  text.resize(len);
  return text;
}

std::optional<std::string> read_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return read_regular(fd, st);
}

}  // namespace

std::optional<std::string> read_state_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO put in a state file's place must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto text = read_regular(fd);
  ::close(fd);
  return text;
}

StateUpdate::StateUpdate(const fs::path& path, StateLock lock, StateCreate create,
                         std::chrono::milliseconds wait)
    : path_(path) {
  if (lock == StateLock::none) {
    atomic_road();
    return;
  }
  // O_NOFOLLOW: a link in the file's place is replaced, as the atomic writer does, never written
  // through. O_NONBLOCK: a FIFO does not wait for a peer.
  const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                    (create == StateCreate::if_missing ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {
    // Missing without O_CREAT: no state, and nothing to make. With it: the folder is missing, so
    // the state is new and its folder is made as the atomic writer makes it for a new state.
    if (create == StateCreate::never) return;
    if (common::create_private_dirs(path.parent_path())) fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) {
    atomic_road();
    return;
  }
  fd_ = fd;
  auto give_up = [&] {
    ::close(fd_);
    fd_ = -1;
    atomic_road();
  };
  if (lock == StateLock::own) {
    auto got = file_lock::lock_within(fd_, file_lock::Mode::exclusive, wait);
    if (!got || !*got) {
      give_up();
      return;
    }
  }
  struct stat st {};
  // A second name would keep the old bytes under the atomic writer but not in place.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    give_up();
    return;
  }
  // A narrowing umask on the file made here, or a mode changed by hand.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0) {
    give_up();
    return;
  }
  old_size_ = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size != 0) text_ = read_regular(fd_, st);
}

StateUpdate::StateUpdate(StateUpdate&& other) noexcept
    : path_(std::move(other.path_)),
      text_(std::move(other.text_)),
      fd_(other.fd_),
      old_size_(other.old_size_) {
  other.fd_ = -1;
}

StateUpdate::~StateUpdate() {
  // The lock belongs to this descriptor alone: closing it lets the lock go.
  if (fd_ >= 0) ::close(fd_);
}

void StateUpdate::atomic_road() {
  text_ = read_state_file(path_);
}

common::Result<void, common::IoError> StateUpdate::rewrite(std::string_view bytes) {
  if (fd_ < 0) return write_state_atomically(path_, bytes, is_new());
  const int fd = std::exchange(fd_, -1);
  auto fail = [&](int code) -> common::Result<void, common::IoError> {
    ::close(fd);
    return std::unexpected(common::IoError::for_path(path_, code));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  // Cut only after the new bytes are all there (see the header), and only when the old were more.
  if (old_size_ > bytes.size() && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    return fail(errno);
  ::close(fd);
  return {};
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  return common::parse_decimal<std::uint32_t>(common::ascii::trim(text),
                                              common::LeadingPlus::allowed);
}

std::uint32_t limit_from_env(std::string_view name, std::uint32_t fallback) {
  auto v = common::env::get(name);
  if (!v) return fallback;
  return parse_u32_text(*v).value_or(fallback);
}

bool has_standalone_word(std::string_view text, std::string_view word) {
  auto is_word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (word.empty()) return false;
  for (std::size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + 1)) {
    bool before_ok = pos == 0 || !is_word_char(text[pos - 1]);
    std::size_t after = pos + word.size();
    bool after_ok = after >= text.size() || !is_word_char(text[after]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return common::whole_seconds(t.time_since_epoch());
}

bool StateScan::literal(std::string_view bytes) {
  if (static_cast<std::size_t>(end_ - cur_) < bytes.size() ||
      std::memcmp(cur_, bytes.data(), bytes.size()) != 0)
    return false;
  cur_ += bytes.size();
  return true;
}

bool StateScan::string(std::string& out) {
  if (cur_ == end_ || *cur_ != '"') return false;
  const char* start = ++cur_;
  // Control characters, escapes and bytes past ASCII (whose UTF-8 the general reader checks) are
  // left to that reader.
  for (; cur_ != end_; ++cur_) {
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      out.assign(start, cur_);
      ++cur_;
      return true;
    }
    if (c < 0x20 || c == '\\' || c >= 0x80) return false;
  }
  return false;
}

bool StateScan::unsigned_at_most(std::uint64_t& out, std::uint64_t max) {
  if (cur_ == end_ || *cur_ < '0' || *cur_ > '9') return false;
  if (*cur_ == '0') {
    ++cur_;
    out = 0;
  } else {
    std::uint64_t v = 0;
    for (; cur_ != end_ && *cur_ >= '0' && *cur_ <= '9'; ++cur_) {
      const auto d = static_cast<std::uint64_t>(*cur_ - '0');
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
    }
    out = v;
  }
  // "01", "1.5" and "1e3" are left to the general reader.
  return cur_ == end_ || (*cur_ != '.' && *cur_ != 'e' && *cur_ != 'E' && (*cur_ < '0' || *cur_ > '9'));
}

bool StateScan::boolean(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace dorv::block_bad_cmd_state_files
