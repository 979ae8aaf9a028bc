/*
 * Turns recorded process starts and exits into decisions about what an exited tool shell left
 * running. record_new_process and record_process_exit maintain the tracked table; plan_reconcile
 * prunes it, builds a graph with roles below the backend roots, gathers protection reasons and
 * evaluates each exited shell not yet finalized. Per-shell state is keyed by pid and start time,
 * so a reused pid does not inherit it. A shell is settled by finalize, either with decisions or
 * when its deferral runs out. classify_job_members stands apart and judges leftover members
 * without graph or state.
 */
#include "runner/platform/windows/job_reaper.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace dorv::platform::windows::job_orphan_reaper {

using reap_log::ReapAction;
using reap_log::ReapDecision;
using reap_log::ReapReason;

namespace {

std::string lower_file_name(std::string_view image) {
  return common::ascii::lower(image_file_name(image));
}

// Images here show without ".exe" (the kernel's command name), so either spelling matches.
bool is_root_image(std::string_view image, const BackendRoot& root) {
  const std::string name = lower_file_name(image);
  // new_backend_root turns an empty executable into the image ".exe", so without this check a
  // process with an empty file name would match such a root through name + ".exe".
  if (name.empty()) return false;
  for (const auto& i : root.images)
    if (i == name || i == name + ".exe") return true;
  return false;
}

// Derives a child's role from its parent's role and the two images. Below an AgentHost, a bash
// that counts as a shell becomes ToolShellRoot, a bash started by that one becomes ShellHandoff,
// and a git.exe below either becomes Client.
ProcessRole child_role(ProcessRole parent, const TrackedProcess& parent_p,
                       const TrackedProcess& child, const BackendRoot& root) {
  switch (parent) {
    case ProcessRole::BackendRoot:
    // A process above the agent that shows none of the root's images is a wrapper. Its children
    // stay BackendBootstrap until one shows a root image and becomes the AgentHost.
    case ProcessRole::BackendBootstrap:
      return is_root_image(child.image_name, root) ? ProcessRole::AgentHost
                                                   : ProcessRole::BackendBootstrap;
    case ProcessRole::AgentHost:
      return reap_log::is_shell_image(child.image_name) ? ProcessRole::ToolShellRoot
                                                        : ProcessRole::Client;
    case ProcessRole::ToolShellRoot:
    case ProcessRole::ShellHandoff:
      // Both sides must be bash; a different shell below a tool shell is ordinary client work. The
      // rule repeats, so an unbroken chain of bash processes stays ShellHandoff all the way down.
      return is_bash_image(parent_p.image_name) && is_bash_image(child.image_name)
                 ? ProcessRole::ShellHandoff
                 : ProcessRole::Client;
    default:
      // Client passes down to each descendant, even a shell, unless that process is itself a root.
      // Such a shell therefore never acts as a trigger in decide_for_shell_exit.
      return ProcessRole::Client;
  }
}

const TrackedProcess* find(const ProcessGraph& g, std::uint32_t pid) {
  auto it = g.by_pid.find(pid);
  return it == g.by_pid.end() ? nullptr : &it->second;
}

const std::vector<std::uint32_t>& kids(const ProcessGraph& g, std::uint32_t pid) {
  // The function returns a reference, so a pid without children needs an empty list that outlives
  // the call.
  static const std::vector<std::uint32_t> none;
  auto it = g.children.find(pid);
  return it == g.children.end() ? none : it->second;
}

ReapDecision decision_about(const TrackedProcess& trigger, ProcessRole role,
                            const TrackedProcess* candidate, ReapAction action, ReapReason reason) {
  ReapDecision d;
  d.trigger_shell_pid = trigger.pid;
  d.trigger_shell_image = trigger.image_name;
  d.trigger_role = std::string(role_text(role));
  // Without a candidate these fields stay unset; is_no_clients_only and spare_set rely on that to
  // recognise a decision that names no process.
  if (candidate) {
    d.candidate_root_pid = candidate->pid;
    d.candidate_root_parent_pid = candidate->parent_pid;
    d.candidate_root_image = candidate->image_name;
    d.candidate_root_start_time = candidate->start_time;
  }
  d.action = action;
  d.reason = reason;
  return d;
}

ReapReason reason_of(orphan_reaper::SpareClass c) {
  using orphan_reaper::SpareClass;
  switch (c) {
    case SpareClass::OutsideJobObject:
      return ReapReason::OutsideJobObject;
    case SpareClass::ServiceSession:
      return ReapReason::ServiceSession;
    case SpareClass::SessionLeader:
      return ReapReason::SessionLeader;
    case SpareClass::ForeignTokenOwner:
      return ReapReason::ForeignTokenOwner;
    case SpareClass::DeclaredDaemon:
      return ReapReason::DeclaredDaemon;
    case SpareClass::ListeningEndpoint:
      return ReapReason::ListeningEndpoint;
    case SpareClass::ActiveDesktopShell:
      return ReapReason::ActiveDesktopShell;
    case SpareClass::DockerDesktopProcessFamily:
      return ReapReason::DockerDesktopProcessFamily;
    case SpareClass::ConfiguredSpareList:
      return ReapReason::ConfiguredSpareList;
    default:
      return ReapReason::SparedAncestor;
  }
}

bool is_no_clients_only(const std::vector<ReapDecision>& ds) {
  return ds.size() == 1 && ds[0].reason == ReapReason::NoLiveClients && !ds[0].candidate_root_pid;
}

// Settles an identity for good: is_unfinalized_exited_shell no longer offers it as a candidate,
// and its waiting state goes with it.
void finalize(ReaperState& s, const Identity& id) {
  s.finalized.insert(id);
  s.no_clients_seen.erase(id);
  s.deferrals.erase(id);
}

}  // namespace

std::string_view image_file_name(std::string_view image) {
  const auto sep = image.find_last_of("\\/");
  return sep == std::string_view::npos ? image : image.substr(sep + 1);
}

bool is_bash_image(std::string_view image) {
  const std::string name = lower_file_name(image);
  return name == "bash.exe" || name == "git-bash.exe" || name == "bash";
}

// The start time is part of the key, so a new shell that gets the pid of a finalized one still
// becomes a candidate when it exits.
bool is_unfinalized_exited_shell(const std::set<Identity>& finalized, const TrackedProcess& p) {
  return !p.alive && reap_log::is_shell_image(p.image_name) &&
         !finalized.contains({p.pid, p.start_time});
}

void record_new_process(ReaperState& s, std::uint32_t pid,
                        const std::optional<TrackedProcess>& metadata) {
  // A start time of 0 means unreadable, and without it there is no usable identity. Such a pid
  // waits in pending_metadata, and whatever was tracked under it stays as it was.
  if (metadata && metadata->start_time != 0) {
    TrackedProcess p = *metadata;
    p.pid = pid;
    p.alive = true;
    p.exited_at_ms.reset();
    s.tracked[pid] = std::move(p);
    s.pending_metadata.erase(pid);
  } else {
    s.pending_metadata.insert(pid);
  }
}

bool record_process_exit(ReaperState& s, std::uint32_t pid,
                         const std::optional<TrackedProcess>& metadata, std::uint64_t now_ms) {
  // The exit is the last chance to learn about a waiting pid. If the metadata is usable,
  // record_new_process tracks it and clears the pending entry, so the erase below finds nothing
  // and the result is false.
  if (s.pending_metadata.contains(pid)) record_new_process(s, pid, metadata);
  const bool gave_up = s.pending_metadata.erase(pid) != 0;
  if (auto it = s.tracked.find(pid); it != s.tracked.end()) {
    it->second.alive = false;
    // A repeated exit report keeps the first time; otherwise it would push back the pruning delay.
    if (!it->second.exited_at_ms) it->second.exited_at_ms = now_ms;
  }
  return gave_up;
}

std::vector<std::uint32_t> expire_pending_metadata(ReaperState& s) {
  std::vector<std::uint32_t> out;
  for (auto it = s.pending_metadata.begin(); it != s.pending_metadata.end();) {
    // Each call counts as one attempt, so the tenth call that still finds the pid waiting gives it
    // up. This matters beyond the pid itself, because evaluate_candidate decides nothing while any
    // pid is pending.
    if (++s.metadata_attempts[*it] >= kMetadataAttempts) {
      s.metadata_attempts.erase(*it);
      out.push_back(*it);
      it = s.pending_metadata.erase(it);
    } else {
      ++it;
    }
  }
  // Drops counters of pids that got their metadata or exited meanwhile, so a later process with
  // the same pid starts again from zero.
  std::erase_if(s.metadata_attempts,
                [&](const auto& e) { return !s.pending_metadata.contains(e.first); });
  return out;
}

// Forgets processes that exited at least kPruneAfterMs ago, except ancestors of live processes and
// shells still awaiting a decision. With an exit seen at 10000 the entry stays at 14999 and may go
// at 15000.
void prune_tracking_state(ReaperState& s, std::uint64_t now_ms) {
  std::set<std::uint32_t> live_ancestors;
  for (const auto& [pid, p] : s.tracked) {
    if (!p.alive) continue;
    std::uint32_t parent = p.parent_pid;
    while (true) {
      auto it = s.tracked.find(parent);
      // An ancestor already in the set has had its own chain walked, so stopping here saves work
      // and also ends the loop when parent pids form a cycle.
      if (it == s.tracked.end() || !live_ancestors.insert(parent).second) break;
      parent = it->second.parent_pid;
    }
  }
  std::vector<Identity> chosen;
  for (const auto& [pid, p] : s.tracked) {
    if (p.alive || !p.exited_at_ms) continue;
    const std::uint64_t gone = now_ms > *p.exited_at_ms ? now_ms - *p.exited_at_ms : 0;
    // An exited ancestor must stay because the graph links by parent pid; without it a live
    // process below would lose its path to the shell and the root.
    if (gone < kPruneAfterMs || live_ancestors.contains(pid) ||
        is_unfinalized_exited_shell(s.finalized, p))
      continue;
    chosen.emplace_back(pid, p.start_time);
  }
  for (const auto& id : chosen) {
    s.tracked.erase(id.first);
    s.finalized.erase(id);
    s.no_clients_seen.erase(id);
    s.deferrals.erase(id);
  }
  // A deferral can outlive its process when the pid was tracked anew with another start time, so
  // entries that no longer match the tracked identity go too.
  std::erase_if(s.deferrals, [&](const auto& e) {
    auto it = s.tracked.find(e.first.first);
    return it == s.tracked.end() || it->second.start_time != e.first.second;
  });
}

BackendRoot new_backend_root(std::uint32_t pid, std::string_view executable,
                             std::uint64_t start_time) {
  BackendRoot r;
  r.pid = pid;
  r.start_time = start_time;
  std::string name = lower_file_name(executable);
  if (!name.ends_with(".exe")) name += ".exe";
  r.images.push_back(name);
  if (name == "claude.exe") r.images.push_back("node.exe");
  return r;
}

std::string_view role_text(ProcessRole r) {
  static constexpr std::string_view kTexts[] = {"backend_root",  "backend_bootstrap",
                                                "agent_host",    "tool_shell_root",
                                                "shell_handoff", "client"};
  // The enum value is the index, so the texts must stay in the order of ProcessRole: BackendRoot
  // is 0 and Client is 5. A new role needs its text at the same position.
  return kTexts[static_cast<int>(r)];
}

// Links the tracked processes by parent pid, then walks down from each root and hands out roles. A
// process below no matching root gets no role, which makes decide_for_shell_exit return an empty
// list for it.
ProcessGraph build_process_graph(const std::map<std::uint32_t, TrackedProcess>& tracked,
                                 const std::vector<BackendRoot>& roots) {
  ProcessGraph g;
  g.by_pid = tracked;
  for (const auto& [pid, p] : tracked) g.children[p.parent_pid].push_back(pid);
  for (auto& [parent, list] : g.children) std::sort(list.begin(), list.end());
  for (const auto& root : roots) {
    const TrackedProcess* rp = find(g, root.pid);
    // The start time must agree, since the root's pid may by now belong to another process. An
    // unreadable time of 0 proves nothing, so that root is skipped.
    if (!rp || root.start_time == 0 || rp->start_time != root.start_time) continue;
    g.roles[root.pid] =
        is_root_image(rp->image_name, root) ? ProcessRole::AgentHost : ProcessRole::BackendRoot;
    std::vector<std::uint32_t> stack{root.pid};
    while (!stack.empty()) {
      const std::uint32_t pid = stack.back();
      stack.pop_back();
      const TrackedProcess* parent = find(g, pid);
      if (!parent) continue;
      // A role is set before a pid is pushed, so at() finds one here.
      const ProcessRole parent_role = g.roles.at(pid);
      for (auto child : kids(g, pid)) {
        const TrackedProcess* c = find(g, child);
        if (!c || child == pid) continue;
        const ProcessRole role = child_role(parent_role, *parent, *c, root);
        // A child that already had a role gets the new one but is not walked again, which ends the
        // walk when parent pids form a cycle.
        const bool known = g.roles.contains(child);
        g.roles[child] = role;
        if (!known) stack.push_back(child);
      }
    }
  }
  return g;
}

ProtectionReasons protection_reasons(const ProcessGraph& g,
                                     const orphan_reaper::ProtectionFacts& facts) {
  ProtectionReasons out;
  for (const auto& [pid, p] : g.by_pid)
    if (auto c = orphan_reaper::classify_spare(facts, pid, p.image_name)) out[pid] = reason_of(*c);
  return out;
}

std::vector<ReapDecision> decide_for_shell_exit(const ProcessGraph& g,
                                                const ProtectionReasons& reasons,
                                                std::uint32_t trigger) {
  const TrackedProcess* t = find(g, trigger);
  auto role_it = g.roles.find(trigger);
  if (!t || role_it == g.roles.end() ||
      (role_it->second != ProcessRole::ToolShellRoot &&
       role_it->second != ProcessRole::ShellHandoff))
    return {};
  const ProcessRole trole = role_it->second;
  // A live bash below an exited bash means the work moved on to that child, so nothing is judged
  // yet. The child has the ShellHandoff role and becomes a trigger itself when it exits.
  if (is_bash_image(t->image_name))
    for (auto child : kids(g, trigger)) {
      const TrackedProcess* c = find(g, child);
      auto r = g.roles.find(child);
      if (c && c->alive && r != g.roles.end() && r->second == ProcessRole::ShellHandoff &&
          is_bash_image(c->image_name))
        return {decision_about(*t, trole, c, ReapAction::Handoff, ReapReason::GitBashReexec)};
    }

  struct Entry {
    std::uint32_t pid;
    // The reason of an exited ancestor, carried down to the live processes below it.
    std::optional<ReapReason> inherited;
    // nested: a client that is no shell lies between the trigger and this process. covered: a live
    // ancestor already has a Reap decision.
    bool nested, covered;
  };
  std::vector<Entry> stack;
  const auto push_children = [&](std::uint32_t of, std::optional<ReapReason> reason, bool nested,
                                 bool covered) {
    const auto& list = kids(g, of);
    // Taken from the top: pushed in reverse, so the smallest pid is walked first.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (*it != of) stack.push_back({*it, reason, nested, covered});
  };
  push_children(trigger, std::nullopt, false, false);
  std::set<std::uint32_t> walked{trigger};
  std::vector<ReapDecision> out;
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const TrackedProcess* p = find(g, e.pid);
    // The set starts with the trigger, so a parent cycle can neither judge the shell itself nor
    // visit a pid twice.
    if (!p || !walked.insert(e.pid).second) continue;
    auto r = g.roles.find(e.pid);
    const bool client = r == g.roles.end() || r->second == ProcessRole::Client;
    const bool shell = reap_log::is_shell_image(p->image_name);
    // The order sets which reason is reported: a protection fact wins over the console host rule,
    // and that one over the nested shell rule.
    std::optional<ReapReason> own;
    if (auto pr = reasons.find(e.pid); pr != reasons.end())
      own = pr->second;
    else if (const std::string name = lower_file_name(p->image_name);
             name == "conhost.exe" || name == "openconsole.exe")
      own = ReapReason::ConsoleHostNeverTargeted;
    else if (client && e.nested && shell)
      own = ReapReason::NestedShellDetach;
    const std::optional<ReapReason> effective = e.inherited ? e.inherited : own;
    // A spared live process ends its branch: nothing below it is visited, so no Reap can name one
    // of its descendants.
    if (effective && p->alive) {
      out.push_back(decision_about(*t, trole, p, ReapAction::Spare, *effective));
      continue;
    }
    if (!effective && p->alive && !e.covered)
      out.push_back(decision_about(*t, trole, p, ReapAction::Reap, ReapReason::LeakedToolClient));
    // The walk continues below a process marked Reap, because a protected or detached process
    // further down still needs its Spare decision.
    push_children(e.pid, effective, e.nested || (client && !shell),
                  e.covered || (p->alive && !effective));
  }
  // One decision without a candidate says that this was a tool shell with nothing left to judge,
  // while an empty list says that the pid had no tool shell role.
  if (out.empty())
    out.push_back(decision_about(*t, trole, nullptr, ReapAction::Spare, ReapReason::NoLiveClients));
  return out;
}

// The first call for an identity only starts its clock. With a limit of 3000 and a first call at
// 10000, it returns false at 12999 and true at 13000. A clock that reads earlier than the start
// counts as no time passed.
bool deferral_expired(std::map<Identity, std::uint64_t>& deferrals, const Identity& id,
                      std::uint64_t now_ms, std::uint64_t ttl_ms) {
  auto [it, first] = deferrals.emplace(id, now_ms);
  if (first) return ttl_ms == 0;
  return (now_ms > it->second ? now_ms - it->second : 0) >= ttl_ms;
}

// Finalizes first, so an identity already in the list is settled again without being listed twice.
void abandon_identity(ReaperState& s, const Identity& id) {
  finalize(s, id);
  if (std::find(s.abandoned.begin(), s.abandoned.end(), id) != s.abandoned.end()) return;
  s.abandoned.push_back(id);
  while (s.abandoned.size() > kAbandonedCap) s.abandoned.pop_front();
}

CandidateOutcome evaluate_candidate(const ProcessGraph& g, const ProtectionReasons& reasons,
                                    ReaperState& s, std::uint32_t pid, std::uint64_t now_ms,
                                    bool quiet) {
  CandidateOutcome out;
  if (!s.pending_metadata.empty()) return out;  // the graph may still lack a process
  const TrackedProcess* p = find(g, pid);
  if (!p) return out;
  const Identity id{pid, p->start_time};
  if (s.finalized.contains(id)) return out;
  auto decisions = decide_for_shell_exit(g, reasons, pid);
  const bool no_clients = is_no_clients_only(decisions);
  // Real decisions are accepted at once. Finding no clients must be seen in an earlier evaluation
  // and again in one with quiet set, since a child may not have been recorded at first sight.
  if ((!decisions.empty() && !no_clients) ||
      (no_clients && quiet && s.no_clients_seen.contains(id))) {
    finalize(s, id);
    out.kind = CandidateOutcome::Kind::Decisions;
    out.decisions = std::move(decisions);
    return out;
  }
  if (no_clients) s.no_clients_seen.insert(id);
  // Both waits share one start time, only the limit differs. A shell first seen without a role at
  // 0 that has one by 2000, but no clients, can wait until 60000 instead of 3000.
  if (deferral_expired(s.deferrals, id, now_ms, no_clients ? kNoClientsTtlMs : kNoRoleTtlMs)) {
    abandon_identity(s, id);
    out.kind = CandidateOutcome::Kind::Expired;
  }
  return out;
}

ReconcilePlan plan_reconcile(ReaperState& s, const std::vector<BackendRoot>& roots,
                             const FactsBuilder& facts_for, std::uint64_t now_ms, bool quiet) {
  ReconcilePlan plan;
  // Pruning comes first and keeps unfinalized exited shells, so it cannot remove a candidate of
  // this pass.
  prune_tracking_state(s, now_ms);
  std::vector<std::uint32_t> candidates;
  for (const auto& [pid, p] : s.tracked)
    if (is_unfinalized_exited_shell(s.finalized, p)) candidates.push_back(pid);
  plan.known = s.tracked.size();
  plan.candidates = candidates.size();
  // Without a candidate neither the graph nor the facts are needed, so an idle pass makes no
  // probes.
  if (candidates.empty()) return plan;
  const ProcessGraph g = build_process_graph(s.tracked, roots);
  // Only live processes are probed: an exited one protects nothing below it.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> live;
  for (const auto& [pid, p] : g.by_pid)
    if (p.alive) live.emplace_back(pid, p.start_time);
  plan.reasons = protection_reasons(g, facts_for(live));
  // The candidates share one graph, a copy of the tracked table; evaluating one changes only the
  // finalized, deferral and abandoned records, so the at() lookup below finds each pid.
  for (auto pid : candidates) {
    auto outcome = evaluate_candidate(g, plan.reasons, s, pid, now_ms, quiet);
    if (outcome.kind == CandidateOutcome::Kind::Decisions)
      plan.decision_lists.push_back(std::move(outcome.decisions));
    else if (outcome.kind == CandidateOutcome::Kind::Expired)
      plan.expired.push_back(g.by_pid.at(pid));
  }
  return plan;
}

// Both sources are needed: console hosts and nested shells are spared by a decision alone, while a
// protected pid may lie where the walk never went, such as below a spared process.
std::set<std::uint32_t> spare_set(const std::vector<ReapDecision>& decisions,
                                  const ProtectionReasons& reasons) {
  std::set<std::uint32_t> out;
  for (const auto& [pid, reason] : reasons) out.insert(pid);
  for (const auto& d : decisions)
    if (d.action == ReapAction::Spare && d.candidate_root_pid) out.insert(*d.candidate_root_pid);
  return out;
}

// Settles what the image name alone can decide, then asks for facts about the rest in one call.
// The result keeps the order of members.
std::vector<MemberVerdict> classify_job_members(
    const std::vector<std::uint32_t>& members, const std::map<std::uint32_t, std::string>& names,
    const std::function<orphan_reaper::ProtectionFacts(const std::vector<std::uint32_t>&)>&
        facts_for,
    const std::vector<std::string>& spare_images) {
  std::vector<MemberVerdict> out;
  std::vector<std::uint32_t> rest;
  for (auto pid : members) {
    MemberVerdict v;
    v.pid = pid;
    if (auto it = names.find(pid); it != names.end()) v.image_name = it->second;
    if (v.image_name && orphan_reaper::is_docker_desktop_image(*v.image_name))
      v.spared_as = "docker_desktop_process_family";
    else if (v.image_name && orphan_reaper::matches_spare_list(spare_images, *v.image_name))
      v.spared_as = "configured_spare_list";
    else
      rest.push_back(pid);
    out.push_back(std::move(v));
  }
  // When the names settled every member, facts_for is not called at all.
  if (rest.empty()) return out;
  const auto facts = facts_for(rest);
  for (auto& v : out) {
    if (v.spared_as) continue;
    if (auto c = orphan_reaper::classify_spare(facts, v.pid, v.image_name.value_or("")))
      v.spared_as = std::string(orphan_reaper::spare_class_name(*c));
  }
  return out;
}

}  // namespace dorv::platform::windows::job_orphan_reaper
