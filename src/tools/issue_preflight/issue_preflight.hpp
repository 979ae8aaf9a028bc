#pragma once
// The issue verdict of a `/do` target: whether a GitHub issue may be started (open, ready,
// unclaimed), as the text the `/do` prompt inserts. Only reads.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::issue_preflight {

// "target is not a GitHub issue URL" for anything else; gh failures are "gh <what> failed (exit
// N)" and unreadable answers "invalid GitHub data: ...".
common::Result<std::string> issue_verdict(std::string_view target);

// The verdict text from `gh issue view --json state,assignees,labels` output and the current
// login (none when it could not be read).
common::Result<std::string> verdict_from_issue(std::string_view issue_json,
                                               const std::string* login);

}  // namespace dorv::issue_preflight
