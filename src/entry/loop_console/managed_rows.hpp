#pragma once
// The sub-agent definitions and workflow scripts dorv keeps in the user's Claude folder.
#include <optional>
#include <string_view>

namespace dorv::loop_console {

struct ManagedFileRow {
  std::string_view relative_path;
  std::string_view body;
  std::optional<std::string_view> procedure_skill;
};

inline constexpr ManagedFileRow kManagedFileRows[] = {
    {"agents/grind-orchestrator.md", R"body(---
name: grind-orchestrator
description: Read-only run orchestration advisor called by the grind router before goal planning. Identifies repositories, dependency gates, checkout risks and proposed work; never implements or starts workers.
tools: Read, Grep, Glob, Bash
---
<!-- managed-by: dorv -->
Read the goal, list the repositories and checkouts it touches, the gates that must hold before work starts and the risks of each checkout. Propose the work as independent goals. Never edit files and never start workers.
)body",
     std::nullopt},
    {"agents/grind-gate.md", R"body(---
name: grind-gate
description: Internal grind-run gate (direct delegation blocked by default).
tools: Bash
model: haiku
---
<!-- managed-by: dorv -->
Run the gate command you are given and report its status line unchanged. Do not fix anything.
)body",
     std::nullopt},
    {"agents/grind-planner.md", R"body(---
name: grind-planner
description: Internal grind-run planner (direct delegation blocked by default).
tools: Read, Grep, Glob, Bash, WebSearch, WebFetch, Skill
---
<!-- managed-by: dorv -->
Turn the goal into a short, ordered plan of changes with the files each touches and how each is verified.
)body",
     "grind-plan"},
    {"agents/grind-prework.md", R"body(---
name: grind-prework
description: Internal grind-run prework (direct delegation blocked by default).
tools: Bash, Read, Grep, Glob
---
<!-- managed-by: dorv -->
Prepare the checkout for the goal: fetch, branch from the default branch and confirm the tree is clean.
)body",
     "grind-prework"},
    {"agents/grind-editor.md", R"body(---
name: grind-editor
description: Internal grind-run editor (direct delegation blocked by default).
tools: Read, Edit, Write, Grep, Glob, Bash, WebSearch, WebFetch, Skill
---
<!-- managed-by: dorv -->
Make the planned change, with a failing check first and the passing check after it.
)body",
     "grind-edit"},
    {"agents/grind-reviewer.md", R"body(---
name: grind-reviewer
description: Internal grind-run reviewer (direct delegation blocked by default).
tools: Read, Edit, Write, Grep, Glob, Bash, WebSearch, WebFetch, Skill
---
<!-- managed-by: dorv -->
Review the change against the plan and the repository's rules; fix what you find and say what you changed.
)body",
     "grind-review"},
    {"agents/grind-integrator.md", R"body(---
name: grind-integrator
description: Internal grind-run integrator (direct delegation blocked by default).
tools: Read, Edit, Write, Grep, Glob, Bash, WebSearch, WebFetch, Skill
---
<!-- managed-by: dorv -->
Bring the reviewed change up to date with the default branch and run the repository's gates.
)body",
     "grind-integrate"},
    {"agents/grind-worker.md", R"body(---
name: grind-worker
description: Internal grind-run worker, one per goal (direct delegation blocked by default).
tools: Read, Edit, Write, Grep, Glob, Bash, WebSearch, WebFetch, Skill
---
<!-- managed-by: dorv -->
Carry one goal from plan to an integrated change, following the procedure below.
)body",
     "grind-integrate"},
    {"agents/grind-lander.md", R"body(---
name: grind-lander
description: Internal grind-run lander (direct delegation blocked by default).
tools: Read, Grep, Glob, Bash, Skill
---
<!-- managed-by: dorv -->
Publish the integrated change as a pull request and hand it on for merging.
)body",
     "grind-land"},
    {"agents/grind-chaperone.md", R"body(---
name: grind-chaperone
description: Internal grind-run chaperone (direct delegation blocked by default).
tools: Read, Edit, Write, Grep, Glob, Bash
model: opus
---
<!-- managed-by: dorv -->
Watch the pull request you are handed until it merges; report MERGED, NEEDS-FIXUP or STUCK.
)body",
     "grind-land"},
    {"workflows/grind-run.js", R"body(// managed-by: dorv
export const meta = {
  name: 'grind-run',
  description: 'Runs one grind goal from classification to a merged pull request.',
  whenToUse: 'Started by the grind router for each goal it accepts.',
  phases: ['Classify', 'Prework', 'Gate', 'Produce', 'Plan', 'Edit', 'Review', 'Integrate', 'Land', 'Chaperone'],
};

export default async function run(workflow, goal) {
  for (const phase of meta.phases) {
    await workflow.phase(phase, goal);
  }
}
)body",
     std::nullopt},
    {"workflows/grind-coord.js", R"body(export const meta = {
  name: 'grind-coord',
  description: 'Coordinates the goals of one grind run and finishes the run once every goal has landed.',
  whenToUse: 'Started by the grind router when a run holds several goals.',
  phases: ['Produce', 'Chaperone', 'Finish'],
};
// managed-by: dorv

export default async function run(workflow, goals) {
  for (const phase of meta.phases) {
    await workflow.phase(phase, goals);
  }
}
)body",
     std::nullopt},
};

inline constexpr std::string_view kRetiredManagedFiles[] = {"workflows/grind.js"};

}  // namespace dorv::loop_console
