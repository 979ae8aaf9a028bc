#pragma once
// The fixed session shim folder `<home>/.dorv/state/rm-shim`. Installations no longer fill it (each
// version has its own `rm-shim`), but a session started by an older build may still name it in
// DORV_RM_SHIM_DIR; the main executable started inside such a session brings its aliases up to
// date in place, so that session's rm guard keeps running the current build.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "entry/shim_lookup/lookup.hpp"

namespace dorv::shim_main::legacy_rm_shims {

using Path = std::filesystem::path;
using Time = std::filesystem::file_time_type;
using shim_lookup::EnvLookup;

struct RefreshError {
  std::error_code code;
  std::string text;
  std::string message() const { return text.empty() ? code.message() : text; }
};

Path fixed_session_dir(const Path& home);

// Removes the retired "rm-file" and "rm-dir" aliases (as files, else as empty folders); every
// failure is ignored.
void remove_retired_rm_aliases(const Path& folder);

// Retired aliases, then the interpreter aliases not in `keep`; a failure other than "not found"
// is returned.
common::Result<void, RefreshError> prune_foreign_aliases(const Path& folder,
                                                         const std::vector<std::string>& keep);

// True when some session alias is missing or differs from `target` and was written before
// `limit`; a differing alias written at or after `limit` answers false outright.
bool rm_shim_aliases_need_refresh(const Path& folder, const Path& target, Time limit);

// Under the process mutex and `<home>/.dorv/state/.rm-shim.lock`, the staleness test again, then
// the aliases relinked to `exe` (hard link, else symbolic link, never a copy). The folder when it
// was refreshed, none when nothing had to be done.
common::Result<std::optional<Path>, RefreshError> refresh_legacy_rm_shims(const Path& home,
                                                                          const Path& exe,
                                                                          Time limit);

// The refresh only for the main executable inside a session that announces the shim interface,
// names this very executable in DORV_EXE and the fixed folder in DORV_RM_SHIM_DIR.
common::Result<bool, RefreshError> maybe_refresh_legacy_rm_shims(const Path& home, const Path& exe,
                                                                 const EnvLookup& env);

// Start-up's step: the home and the running executable from the platform; every outcome dropped.
void refresh_legacy_rm_shims_at_startup();

}  // namespace dorv::shim_main::legacy_rm_shims
