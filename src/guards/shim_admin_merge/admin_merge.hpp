#pragma once
// The admin-merge guard of the gh shim: `gh pr merge --admin` merges past branch protection, so
// such a merge lands exactly the head whose CI attestation was verified (or the head the caller
// named), pinned with `--match-head-commit`. Every other `gh` command line passes unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dorv::shim_admin_merge {

struct AdminMergeCommand {
  std::vector<std::string> pass_through;
  std::optional<std::string> selector;
  bool several_selectors = false;
  std::optional<std::string> repo;
  std::optional<std::string> match_head;
  bool admin = false;
  bool skip_attestation = false;
  bool auto_merge = false;
  bool help = false;
  bool non_utf8_flag = false;
};

// What the hook guard reads of a merge line.
struct PrMergeTarget {
  std::optional<std::string> pr;  // number, URL or branch as given
  std::optional<std::string> repo;
  std::optional<std::string> match_head_commit;
  bool admin = false;
  bool auto_merge = false;
  bool help = false;
};

// The arguments after `gh`; present when they are `pr merge ...` (flags may come first).
std::optional<AdminMergeCommand> parse_merge_command(std::span<const std::string> args);
std::optional<PrMergeTarget> parse_pr_merge_target(std::span<const std::string> args);

struct PullRequest {
  std::string url;
  std::uint64_t number = 0;
  std::string head_ref_oid;
  std::string base_ref_oid;
};
common::Result<PullRequest> read_pull_request_json(std::string_view json);

struct RepositoryUrl {
  std::string text;  // as GitHub returned it
  std::string host;
  std::string path;  // "/owner/repo"
};
common::Result<RepositoryUrl> repository_url(const PullRequest& pr);

// The captured output, or "{program}: {error}" / "{program} exited with status {code}"; each
// run is limited to 120 seconds.
common::Result<std::string> run_captured(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& cwd = {});

common::Result<void> check_tamsel_bundle(std::string_view head,
                                         const std::filesystem::path& scratch);
common::Result<void> verify_head_attestation(const PullRequest& pr,
                                             const std::filesystem::path& gh);

// None: pass through; a list: the replacement arguments; an error: the refusal text.
common::Result<std::optional<std::vector<std::string>>> guard_admin_merge(
    const std::filesystem::path& gh, const std::vector<std::string>& args);

}  // namespace dorv::shim_admin_merge
