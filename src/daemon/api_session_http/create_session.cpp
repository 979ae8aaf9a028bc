#include "daemon/api_session_http/create_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clock.hpp"
#include "core/file_lock.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/state_files/state_files.hpp"

namespace dorv::daemon::api_session_http {

namespace fs = std::filesystem;

common::Result<fs::path, InvalidDirectory> canonical_session_cwd(std::string_view requested) {
  fs::path p(requested);
  if (!p.is_absolute())
    return std::unexpected(
        InvalidDirectory{std::string(requested), "cwd must be an absolute path"});
  std::error_code ec;
  auto canon = fs::canonical(p, ec);
  if (ec) return std::unexpected(InvalidDirectory{std::string(requested), ec.message()});
  if (!canon.is_absolute())
    return std::unexpected(InvalidDirectory{canon.string(), "canonical path was not absolute"});
  if (!fs::is_directory(canon, ec))
    return std::unexpected(InvalidDirectory{canon.string(), "canonical path is not a directory"});
  return canon;
}

common::Result<std::string> create_under_lock(
    const fs::path& state,
    const std::function<common::Result<void>(const std::string&, std::uint64_t)>& save) {
  const fs::path dir = state / "api-sessions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail(ec.message());
  int fd = ::open((dir / "create.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // closing the descriptor drops the lock
  } closer{fd};
  if (auto l = file_lock::lock_waiting(fd, file_lock::Mode::exclusive); !l)
    return common::fail(l.error().message());
  const std::uint64_t created = common::unix_ms_now();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string id = sessions::new_session_id();
    // A file that cannot even be examined does not hold the id.
    if (fs::exists(dir / (id + ".json"), ec) && !ec) continue;
    DORV_TRY(save(id, created));
    return id;
  }
  return common::fail("could not allocate API session id");
}

}  // namespace dorv::daemon::api_session_http
