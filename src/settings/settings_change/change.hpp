#pragma once
// Approved settings change: one requested change becomes a bounded, reviewable proposal, is shown
// in the desktop approval window, and is written only after approval, under the settings lock,
// once the file, its location, the deletion roots and the deadline are proven unchanged.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "settings/settings/file.hpp"

namespace dorv::settings_change {

namespace fs = std::filesystem;
using settings::Document;

struct SetRequest {
  std::string pointer;
  std::string value;
  std::string reason;
};
struct RootsRequest {
  std::string value;
  std::string reason;
};
using SettingsChangeRequest = std::variant<SetRequest, RootsRequest>;

enum class OutcomeKind : std::uint8_t { success, declined, no_desktop, invalid, failed, stale };
struct Outcome {
  OutcomeKind kind;
  std::string message;
};

enum class Decision : std::uint8_t { approved, declined, unavailable };

// What the approval window is shown (settings_change/approval_view.hpp).
struct SettingsChange;
struct ApprovalView;

inline constexpr std::size_t kMaxValueBytes = 65536;
inline constexpr std::size_t kMaxReasonBytes = 1024;
inline constexpr std::size_t kMaxPointerBytes = 512;
inline constexpr std::size_t kMaxPointerDepth = 16;
inline constexpr std::size_t kMaxValueNesting = 128;
inline constexpr std::size_t kMaxRoots = 32;
inline constexpr std::size_t kMaxChanges = 64;
inline constexpr std::size_t kMaxChangeBytes = 131072;
inline constexpr std::size_t kMaxDocumentBytes = 1048576;
inline constexpr std::size_t kMaxReviewFileBytes = 1048576;
inline constexpr std::chrono::seconds kApprovalWindow{600};
inline constexpr std::size_t kAuditLines = 64;

// What the run needs from outside; tests give their own approver and clock.
struct RunEnvironment {
  std::function<Decision(const ApprovalView&)> approve;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Prints its own report ("saved settings: ..." etc.) and returns the exit code; never throws.
int run_approved_settings_change(const SettingsChangeRequest& request);
int run_approved_settings_change(const SettingsChangeRequest& request, const RunEnvironment& env);
// The same run without printing: the outcome of the request.
Outcome evaluate_approved_settings_change(const SettingsChangeRequest& request,
                                          const RunEnvironment& env);
int report_outcome(const Outcome& outcome, const fs::path& target);

common::Result<std::optional<std::string>, Outcome> read_reviewable_file(const fs::path& path);
void collect_changes(const std::string& prefix, const Document* before, const Document* after,
                     std::vector<SettingsChange>& out);
common::Result<Document, Outcome> validate_extra_roots(const Document& value, const fs::path& home);
std::optional<Outcome> validate_resulting_settings(const Document& proposed);

// "/a~1b" style escaping of one member name.
std::string escape_pointer_segment(std::string_view name);

}  // namespace dorv::settings_change
