#pragma once
// `dorv grind reconcile`: brings GitHub's issue state in line with where a grind run's fixes
// really are, reading and changing GitHub only through `gh` in the repository's working tree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::grind_reconcile {
std::set<std::uint64_t> issue_numbers(const std::vector<nlohmann::json>& items);
std::set<std::uint64_t> flagged_numbers(const std::vector<std::pair<std::uint64_t, bool>>& entries);
struct CommentRecord {
  std::string body;
  std::optional<std::int64_t> created_at_ms;
};
// `parse_time` reads `createdAt`; none leaves the time absent.
std::vector<CommentRecord> comment_records(
    const std::vector<nlohmann::json>& comments,
    std::optional<std::int64_t> (*parse_time)(std::string_view));
std::vector<std::string> parent_query_aliases(const std::vector<std::uint64_t>& numbers);
// One issue's parent out of the aliased parent query's answer.
struct ParentLink {
  std::uint64_t issue = 0;
  std::uint64_t parent = 0;
  bool parent_open = false;
  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};
// Nothing for every shape the query does not give (no alias, a null parent, a number that is not
// a non-negative integer); a state other than exactly "OPEN" counts as closed.
std::optional<ParentLink> parent_issue_of(const nlohmann::json& answer, std::uint64_t issue);
std::vector<std::string> issue_refs(const std::set<std::uint64_t>& numbers);

// ---- Markers, closing keywords and timestamps.
struct GrindMarker {
  std::string run;
  std::string branch;
  std::optional<std::uint64_t> goal_pr;
  std::uint64_t feature_pr = 0;
  friend bool operator==(const GrindMarker&, const GrindMarker&) = default;
};
struct IssueComment {
  std::string body;
  std::optional<std::int64_t> created;
};
std::optional<GrindMarker> parse_marker(std::string_view text);
std::optional<GrindMarker> latest_marker(const std::vector<IssueComment>& comments);
std::string reconcile_marker(std::string_view kind, std::uint64_t feature_pr);
bool already_resolved(const std::vector<IssueComment>& comments, std::uint64_t feature_pr);
std::optional<std::int64_t> latest_reconcile_comment(const std::vector<IssueComment>& comments,
                                                     std::string_view kind,
                                                     std::uint64_t feature_pr, std::int64_t now);
std::vector<std::uint64_t> closing_issue_numbers(std::string_view body);
std::optional<std::int64_t> parse_timestamp(std::string_view text);
// The comments of an issue view that the repository's own people wrote (owner, member,
// collaborator): markers in anyone else's comment are never acted on.
std::vector<IssueComment> member_comments(const nlohmann::json& comments);

// ---- Decisions.
struct FeaturePrState {
  enum class Kind { Merged, Open, Closed } kind = Kind::Open;
  std::string base;    // Merged
  bool stale = false;  // Open
  friend bool operator==(const FeaturePrState&, const FeaturePrState&) = default;
};
struct IssueCloser {
  enum class Kind { None, Commit, PullRequest } kind = Kind::None;
  bool on_default = false;  // Commit
  bool merged = false;      // PullRequest
  std::string base;         // PullRequest
  friend bool operator==(const IssueCloser&, const IssueCloser&) = default;
};
bool lands_on(const IssueCloser& closer, std::string_view default_branch);
struct SubIssue {
  std::uint64_t number = 0;
  bool open = true;
  std::optional<std::string> state_reason;
  std::optional<std::int64_t> closed_at;
  friend bool operator==(const SubIssue&, const SubIssue&) = default;
};
struct DecisionInput {
  std::optional<std::int64_t> last_stale;
  FeaturePrState state;
  IssueCloser closer;
  std::uint64_t feature_pr = 0;
  std::int64_t now = 0;
  bool issue_open = false;
  bool is_meta = false;
  bool unmerged_posted = false;
};
struct ReconcileAction {
  enum class Kind { Reopen, Resolve, Close, Comment, Attention } kind;
  std::string text;  // the reason, comment or body; empty for Resolve
  friend bool operator==(const ReconcileAction&, const ReconcileAction&) = default;
};
FeaturePrState feature_pr_state(const nlohmann::json& pr, std::int64_t now, bool branch_exists);
std::string feature_pr_summary(const nlohmann::json& pr);
std::vector<ReconcileAction> decide_actions(const DecisionInput& input,
                                            std::string_view default_branch);
std::vector<ReconcileAction> reopen_actions(const IssueCloser& closer, std::uint64_t feature_pr,
                                            std::string_view default_branch);
std::vector<ReconcileAction> sub_issue_actions(const SubIssue& sub, const IssueCloser& closer,
                                               std::uint64_t feature_pr,
                                               std::optional<std::int64_t> feature_created,
                                               std::string_view default_branch);

// ---- GitHub through `gh`.
struct Gh {
  std::filesystem::path dir;
  std::string program = "gh";
};
struct GhOutput {
  std::int32_t exit_code = 0;
  std::string output;
};
common::Result<GhOutput> run_gh(const Gh& gh, const std::vector<std::string>& args);
common::Result<nlohmann::json> gh_json(const Gh& gh, const std::vector<std::string>& args);
common::Result<nlohmann::json> gh_graphql(const Gh& gh, const std::string& query);
common::Result<IssueCloser> issue_closer(const Gh& gh, std::uint64_t number,
                                         std::string_view default_branch);
// Every page of the issue's sub-issues.
common::Result<std::vector<SubIssue>> list_sub_issues(const Gh& gh, std::uint64_t number);
std::optional<SubIssue> parse_sub_issue(const nlohmann::json& value);
std::vector<std::string> collect_json_names(const nlohmann::json& values);
bool apply_actions(const Gh& gh, std::uint64_t number, std::optional<std::uint64_t> feature_pr,
                   const std::vector<ReconcileAction>& actions);

// One reconciliation; Ok carries whether any step failed while the run went on.
common::Result<bool> run_reconcile(const Gh& gh);
}  // namespace dorv::grind_reconcile
