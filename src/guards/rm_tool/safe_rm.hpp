#pragma once
// The safe remover behind `safe-rm` and `dorv safe-rm`: rm-style flags, but every path goes into
// the dorv trash (a rename, or a durable copy across file systems) with a receipt that says where
// it came from, and only inside this session's allowed roots. Protected places (roots, home, git
// metadata, mount points, dorv's own state) are refused whatever the roots say, and a symbolic
// link is removed as a link, never followed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "guards/rm_tool/roots.hpp"
#include "settings/settings_change/change.hpp"

namespace dorv::rm_tool {

inline constexpr const char* kReceiptFileName = ".dorv-trash-receipt.json";
inline constexpr const char* kOwnerMarkerFileName = ".dorv-trash-owner.json";
inline constexpr const char* kRmAuditFileName = "rm-audit.jsonl";

// The paths the session itself created, as the daemon's creation ledger knows them; a removal
// outside the roots is allowed for a path the ledger lists.
using CreatedQuery =
    std::function<common::Result<std::vector<std::string>>(const std::filesystem::path&)>;

struct SafeRmEnvironment {
  RootInputs roots;
  std::optional<std::filesystem::path> trash_root;  // none: the trash folder cannot be resolved
  CreatedQuery created;
  // The desktop approval of a --grant-root request (the settings approval window).
  std::function<settings_change::Decision(const settings_change::ApprovalView&)> approve;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
};

// The environment of this process: DORV_RM_ROOTS, TMPDIR, the session id, the state and trash
// folders, the approval window, stdout and stderr.
SafeRmEnvironment environment_from_process();

// `safe-rm ARGS...`: the exit code (0 all removed, 1 a path failed or was refused, 2 usage,
// 3 a grant the user declined).
int run_safe_rm(const std::vector<std::string>& args);
int run_safe_remover(const std::vector<std::string>& args, const SafeRmEnvironment& env);

// Writes `.dorv-trash-owner.json` ({"version":1,"session_id":...,"pid":...,"created_unix_ms":...})
// into a trash folder; never replaces an existing entry of that name.
common::Result<void> write_trash_owner_marker(const std::filesystem::path& trash_folder,
                                              std::string_view session_id);

// What safe-rm records beside each trashed item so it can be put back.
struct TrashReceipt {
  std::string source;  // where the item was
  std::string dest;    // where it is now
  std::string kind;    // "file", "dir", "symlink" or "other"
  std::uint64_t trashed_unix_ms = 0;
  std::optional<std::string> session_id;
  bool copied = false;  // moved across file systems by copy and removal
  bool gc_registered = false;
};
common::Result<void> write_trash_receipt(const std::filesystem::path& trash_folder,
                                         const TrashReceipt& receipt);
std::optional<TrashReceipt> read_trash_receipt(const std::filesystem::path& trash_folder);

// Appends one JSON line to `<state>/logs/rm-audit.jsonl`; failures are ignored.
void append_rm_audit(const std::optional<std::filesystem::path>& state_dir, std::string line);

}  // namespace dorv::rm_tool
