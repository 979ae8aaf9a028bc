#pragma once
// The steps of API-session creation that belong to the HTTP side: the working directory made
// canonical, and a fresh id drawn under the creation lock, which stays held while the new record
// is written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace dorv::daemon::api_session_http {

struct InvalidDirectory {
  std::string path;  // as requested, or the canonical form for the last two checks
  std::string text;
  std::string message() const { return text; }
};

// Absolute, canonicalised (links resolved), an existing directory.
common::Result<std::filesystem::path, InvalidDirectory> canonical_session_cwd(
    std::string_view requested);

// Takes api-sessions/create.lock, draws ids ("sess-<ms>-<n>", the daemon's counter) until
// "<id>.json" does not exist (16 tries), and calls `save` with the id and the creation time while
// the lock is held. Returns the id.
common::Result<std::string> create_under_lock(
    const std::filesystem::path& state,
    const std::function<common::Result<void>(const std::string& id, std::uint64_t created_ms)>&
        save);

}  // namespace dorv::daemon::api_session_http
