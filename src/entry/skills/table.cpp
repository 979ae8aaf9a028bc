// The texts of the built-in skills: how agents use dorv's own commands and workflows.
#include "entry/skills/skills.hpp"

namespace dorv::skills {

namespace {

// Goes with each row whose openai flag is set. It repeats the managed-by mark that render() writes
// into the skill text, here as a YAML comment, and turns implicit invocation off.
constexpr std::string_view kOpenAiYaml =
    "# managed-by: dorv\npolicy:\n  allow_implicit_invocation: false\n";

// One skill before rendering. The views point at the string literals in rows(), so a Row can be
// copied freely. The exception is the working copy in embedded_skills(), whose body points at a
// local string and must not outlive that round of the loop. Rows are filled by position: a new
// field belongs at the end with a default, or every row has to change.
struct Row {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> triggers;
  // render() puts this verbatim between the triggers and the closing marker. Without the last
  // newline the marker would run on from the final line and the front matter would not end.
  std::string_view extra;  // more front-matter lines, each ending with a newline
  // Empty in the do and grind rows, because embedded_skills() generates their text; anything
  // written here for them would be ignored.
  std::string_view body;
  // Decides only whether kOpenAiYaml goes with the skill. The disable-model-invocation line is
  // separate and comes from extra, so video-use has the first without the second.
  bool openai = false;
  // Passed on to EmbeddedSkill unchanged. A row that ends before this field gets an empty list,
  // the same as the explicit one of video-use.
  std::vector<int> kinds;
};

// Builds the complete skill text: the front matter between two marker lines, the managed-by mark,
// then the body. The order matters, since extra lines such as allowed-tools count as front matter
// only while they stand before the second marker. For dorv-git-diff the result has its name, its
// description, one trigger, no extra lines, the mark and the section on reading a diff.
std::string render(const Row& r) {
  std::string out = "---\nname: " + std::string(r.name) +
                    "\ndescription: " + std::string(r.description) + "\ntriggers:\n";
  // The text is put between double quotes as it stands, so a trigger containing a quote or a
  // backslash has to be escaped in the table already.
  for (auto t : r.triggers) out += "  - \"" + std::string(t) + "\"\n";
  out += r.extra;
  out += "---\n<!-- managed-by: dorv -->\n";
  out += r.body;
  // The header has been written by now, so back() is valid even when the body is empty. A body
  // that ends in a newline gets no second one.
  if (out.back() != '\n') out += '\n';
  return out;
}

// Makes the body of a skill whose instructions are printed by a dorv command when the skill is
// used. With "grind-scripts grind-plan" the first line runs that command with the user's
// arguments, and the paragraph below names the same command for an agent that finds the line still
// unreplaced. The second parameter completes the sentence "It describes ...", so it is passed
// without a capital or a full stop.
std::string script_body(std::string_view command, std::string_view what) {
  // The quoted "$DORV_EXE" and the command after it match the allowed-tools patterns in the do and
  // grind rows. Change one side alone and the pattern no longer covers this line.
  return "!`\"$DORV_EXE\" " + std::string(command) +
         " $ARGUMENTS`\n\n"
         "If the line above was not replaced by instructions, run `dorv " +
         std::string(command) + " <arguments>` yourself and follow what it prints. It describes " +
         std::string(what) + ". Stop and report if the command is missing or fails.\n";
}

// The source table, built on the first call and kept until the program ends. Its order is also the
// order of the rendered skills. A row may stop after body, which leaves openai false and kinds
// empty.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"dorv-secret",
       "Ask the user for a password or token without it passing through the chat",
       {"When a command needs a secret the session does not have"},
       "",
       "# Secrets\n\nRun `dorv secret <name>` to have dorv ask the user in a masked prompt; the "
       "value\n"
       "reaches the command through the environment, never the transcript. For sudo use\n"
       "`dorv sudo -- <command>`. Never ask for a secret in chat and never echo one back.\n"},
      {"dorv-dell-idrac",
       "Work with a Dell iDRAC management controller through its Redfish API",
       {"When the task mentions an iDRAC, a Redfish endpoint or a server's out-of-band console"},
       "",
       "# iDRAC\n\nUse the Redfish API over HTTPS with credentials obtained through `dorv "
       "secret`.\n"
       "Read before you change: list systems, then managers, then the resource you need. Power\n"
       "actions and firmware updates need the user's explicit go-ahead.\n"},
      {"do",
       "Take one issue or goal through to merged pull requests",
       {"When the user runs the do command"},
       "disable-model-invocation: true\nallowed-tools: Bash(\"$DORV_EXE\" do-prompt:*)\n",
       "",
       true,
       {1}},
      {"grind",
       "Work through a queue of issues one after another until it is empty",
       {"When the user runs the grind command"},
       "disable-model-invocation: true\nallowed-tools: Bash(\"$DORV_EXE\" grind-scripts:*)\n",
       "",
       true,
       {0}},
      {"grind-intake",
       "Choose the next issue of a grind queue and check it is ready to work on",
       {"When a grind run starts a new issue"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-plan",
       "Plan the change for the issue a grind run picked",
       {"When a grind issue needs a plan"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-prework",
       "Prepare the checkout and branch before a grind edit",
       {"When a grind plan is ready to be carried out"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-edit",
       "Make and validate the change a grind plan describes",
       {"When a grind checkout is prepared"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-review",
       "Review a grind change before it is published",
       {"When a grind edit is done"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-integrate",
       "Publish a grind change as a pull request and see its checks through",
       {"When a grind change passed review"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-land",
       "Merge a grind pull request and retire its branch",
       {"When a grind pull request is green"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"grind-cron",
       "Run grind on a schedule",
       {"When the user wants grind to run periodically"},
       "disable-model-invocation: true\n",
       "",
       true,
       {0}},
      {"dorv-issue",
       "File a well-formed issue for work found along the way",
       {"When you find a problem outside the task at hand"},
       "",
       "# Filing an issue\n\nSearch for an existing issue first. Write a title that names the "
       "fault,\n"
       "then what happens, what should happen, how to reproduce it and where in the code it "
       "lives.\n"},
      {"dorv-issue-triage",
       "Sort incoming issues by kind, size and urgency",
       {"When asked to triage or label issues"},
       "",
       "# Triage\n\nFor each issue: reproduce or find the code, label its kind and area, estimate "
       "its\n"
       "size, link duplicates and say in one comment what you found. Close nothing without "
       "asking.\n"},
      {"dorv-fix-quick",
       "Fix a small, well-understood fault with a test",
       {"When a fault is small and its cause is clear"},
       "",
       "# Quick fix\n\nWrite the failing test first, make the smallest change that passes it, run "
       "the\n"
       "nearby tests and publish the change with the test in the same commit.\n"},
      {"dorv-review",
       "Review a change for faults, not for taste",
       {"When asked to review a diff or pull request"},
       "",
       "# Review\n\nRead the whole diff. Look for lost data, wrong results, unsafe input handling "
       "and\n"
       "missing tests, in that order. Say what is wrong and why, with the line.\n"},
      {"dorv-git",
       "Publish work: branch, commit, push, pull request, hand-off of the checkout",
       {"When work in a repository is ready to be published"},
       "",
       "# Publishing\n\nBranch from the default branch, commit in small steps with messages that "
       "say why,\n"
       "run the repository's validation, push and open a pull request. Once it merges, run\n"
       "`\"$DORV_EXE\" gc branches --retire` to return the checkout to the default branch.\n"},
      {"dorv-git-diff",
       "Read what changed between two points of history",
       {"When you need to understand a diff or a range of commits"},
       "",
       "# Reading a diff\n\nUse `git diff --stat` first, then the files that matter; `git log -p` "
       "for why.\n"},
      {"dorv-edit",
       "Edit files precisely and keep the change small",
       {"When editing source files"},
       "",
       "# Editing\n\nRead the surrounding code before changing it, keep to its style, and change "
       "only what\n"
       "the task needs. Format only the lines you touched.\n"},
      {"dorv-python-lint-deadcode",
       "Find unused Python code and lint faults",
       {"When cleaning up a Python code base"},
       "",
       "# Python clean-up\n\nRun the project's linter, then look for unused functions and imports; "
       "remove\n"
       "only what no test, entry point or dynamic lookup uses.\n"},
      {"dorv-tag-release",
       "Tag and publish a release",
       {"When asked to cut a release"},
       "",
       "# Releasing\n\nCheck the default branch is green, write the changelog entry, tag with the "
       "next\n"
       "version and push the tag. Never move or delete a published tag.\n"},
      {"dorv-docker-rust-app-dev",
       "Build and run a Rust application in a development container",
       {"When a Rust project is developed inside Docker"},
       "",
       "# Rust in a container\n\nMount the source and a cargo cache volume, build with `cargo "
       "build`, and keep\n"
       "the target folder in the volume so rebuilds stay quick.\n"},
      {"dorv-windows-trash",
       "Remove files on Windows through the recycle bin",
       {"When files must be deleted on a Windows machine"},
       "",
       "# Deleting on Windows\n\nUse `dorv safe-rm`, which moves files to the trash and keeps an "
       "audit line.\n"},
      {"dorv-extern-repos",
       "Read the source of a dependency without changing it",
       {"When you need to understand code outside the current repository"},
       "",
       "# Outside repositories\n\nClone into a scratch folder, read, and never push to it.\n"},
      {"dorv-fenk",
       "Keep a long task on course with short written checkpoints",
       {"When a task runs for many steps"},
       "",
       "# Checkpoints\n\nAfter each milestone write two lines: what is done and what is next.\n"},
      {"dorv-preloop",
       "Prepare a task for an unattended loop run",
       {"When a loop is about to start"},
       "",
       "# Before a loop\n\nWrite the task, its done marker and its checks so that each round can "
       "tell\n"
       "whether it has finished.\n"},
      {"dorv-omarchy",
       "Configure an Omarchy desktop",
       {"When the machine runs Omarchy"},
       "",
       "# Omarchy\n\nChange its configuration files, never its packaged defaults, and reload the\n"
       "component you changed.\n"},
      {"dorv-improve",
       "Improve code that works: clearer, faster or safer, one step at a time",
       {"When asked to improve existing code"},
       "",
       "# Improving\n\nMeasure or show the problem first, change one thing, and keep the tests "
       "green.\n"},
      {"dorv-docker-mac-x86",
       "Run x86 containers on an Apple silicon Mac",
       {"When an image has no arm64 build"},
       "",
       "# x86 on a Mac\n\nPass `--platform linux/amd64` and expect emulation to be slow.\n"},
      {"dorv-docker-linux-build",
       "Build Linux binaries inside a container",
       {"When a Linux build is needed"},
       "",
       "# Linux builds\n\nBuild in the project's own image so the toolchain matches CI.\n"},
      {"dorv-docker-recover",
       "Bring a broken Docker setup back",
       {"When Docker commands hang or fail"},
       "",
       "# Docker recovery\n\nCheck the daemon is running, then disk space, then stale containers; "
       "remove\n"
       "nothing the user did not create for this task without asking.\n"},
      {"dorv-os-debug",
       "Find why a program misbehaves at the operating-system level",
       {"When a fault looks like a permission, resource or process problem"},
       "",
       "# System debugging\n\nLook at the process's open files, limits, environment and logs "
       "before\n"
       "changing anything.\n"},
      {"dorv-computer-use",
       "Drive the desktop through the zeto tools",
       {"Before the first desktop action"},
       "",
       "# Computer use\n\nTake a screenshot before acting, act on what you see, and confirm each "
       "step.\n"
       "Never type secrets; ask for them through `dorv secret`.\n",
       false,
       {2}},
      {"video-use",
       "Make or edit a video from a script",
       {"When the user asks for a video"},
       "",
       "# Video\n\nWrite the script first, then gather the assets, then render.\n",
       true,
       {}},
  };
  return r;
}

}  // namespace

// Renders the whole table on the first call and returns the same vector afterwards. The
// initialisation of a local static runs once even when several threads arrive together, so callers
// need no lock.
const std::vector<EmbeddedSkill>& embedded_skills() {
  static const std::vector<EmbeddedSkill> table = [] {
    std::vector<EmbeddedSkill> out;
    for (const auto& r : rows()) {
      // Copied because the table is const and the generated body belongs only to this rendering.
      Row row = r;
      // Owns the characters that row.body views from here on, so render() has to run in the same
      // round, before this string is destroyed.
      std::string body(row.body);
      // Compared whole, because dorv-git and the other dorv names begin with "do" as well.
      if (row.name == "do") body = script_body("do-prompt", "how to implement the goal");
      // A prefix test, so it takes in grind itself and each of its steps. The name becomes part of
      // the command: grind-land gets "grind-scripts grind-land". A new row whose name starts with
      // grind falls under this too and loses the body written for it.
      if (row.name.starts_with("grind"))
        body = script_body("grind-scripts " + std::string(row.name), "this step of the grind run");
      row.body = body;
      // The text comes from the copy, whose body is filled in; rendering r instead would give do
      // and the grind skills an empty body.
      out.push_back(
          {r.openai ? std::optional(kOpenAiYaml) : std::nullopt, r.name, render(row), r.kinds});
    }
    return out;
  }();
  return table;
}

// None of these names may also be a row of rows(), or a skill would be current and retired at
// once. They have to be compared whole: "dorv-fix" is the beginning of the current
// "dorv-fix-quick", and "dorv-docker-rust-app" of "dorv-docker-rust-app-dev".
const std::vector<std::string_view>& retired_skill_names() {
  static const std::vector<std::string_view> names = {
      "grind-work", "dorv-loop", "dorv-docker-rust-app", "dorv-pr",
      "dorv-fix",   "dorv-do",   "dorv-pr-merge",        "dorv-meta-work"};
  return names;
}

// The agent programs that skills are meant for. Values are given by position and must follow the
// declaration of SkillTarget; two neighbouring flags swapped by mistake would still compile. The
// folder in the third place also appears in the list in the first, which has one entry for Claude
// Code and Codex and four for Antigravity.
const std::vector<SkillTarget>& skill_targets() {
  static const std::vector<SkillTarget> targets = {
      {{".claude"}, "Claude Code", ".claude", "skills", {0, 1, 2}, false, true, false, 0},
      {{".codex"}, "Codex", ".codex", "skills", {1, 2}, true, false, true, 1},
      {{".gemini/antigravity-cli", ".gemini/antigravity", ".gemini/antigravity-ide",
        ".gemini/config"},
       "Antigravity",
       ".gemini/config",
       "skills",
       {},
       false,
       false,
       false,
       2},
  };
  return targets;
}

}  // namespace dorv::skills
