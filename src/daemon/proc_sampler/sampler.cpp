#include "daemon/proc_sampler/sampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "daemon/runtime_config/runtime_config.hpp"
#include "daemon/state_files/state_files.hpp"

namespace dorv::daemon::proc_sampler {

using wire::ProcRow;
using wire::ProcSummary;
using wire::ProcTreeSnapshot;
using wire::Tier;

namespace fs = std::filesystem;
using process_scan::ProcInfo;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kIdleAfterMs = 30000;
constexpr auto kMarkerScanPeriod = std::chrono::seconds(30);
constexpr std::size_t kMaxCandidates = 5000;
constexpr std::uint32_t kMaxDepth = 129;
constexpr std::uint64_t kExitedRetentionMs = 60000;

// Milliseconds since the Unix epoch; none when the clock reads before it.
std::optional<std::uint64_t> wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return then > now ? 0 : now - then;
}

}  // namespace

ProcSamplerHandle new_proc_sampler_handle(std::uint64_t interval_ms) {
  auto slot = std::make_shared<SamplerSlot>();
  std::uint64_t now = wall_ms().value_or(0);
  slot->snapshot.schema_version = 1;
  slot->snapshot.sampled_at_ms = now;
  slot->snapshot.sampler_pid = static_cast<std::uint32_t>(::getpid());
  slot->snapshot.interval_ms = interval_ms;
  slot->demand_ms.store(now);
  return ProcSamplerHandle{std::move(slot)};
}

ProcSamplerState new_sampler_state(const fs::path& state_dir,
                                   std::shared_ptr<process_scan::ScanCache> cache,
                                   std::uint64_t interval_ms) {
  ProcSamplerState s;
  s.state_dir = state_dir;
  s.scan_cache = cache ? std::move(cache) : std::make_shared<process_scan::ScanCache>();
  s.interval_ms = interval_ms;
  return s;
}

RunningSampler spawn_proc_sampler(const fs::path& state_dir,
                                  std::shared_ptr<process_scan::ScanCache> cache) {
  return spawn_proc_sampler(state_dir, std::move(cache),
                            runtime_config::load_daemon_settings().proc_sampler_interval_ms);
}

RunningSampler spawn_proc_sampler(const fs::path& state_dir,
                                  std::shared_ptr<process_scan::ScanCache> cache,
                                  std::uint64_t interval_ms) {
  RunningSampler sampler{new_proc_sampler_handle(interval_ms), {}};
  try {
    sampler.thread =
        std::jthread([state = new_sampler_state(state_dir, std::move(cache), interval_ms),
                      slot = sampler.handle.slot](std::stop_token token) mutable {
          common::set_thread_name("dorv-proc-sampler");
          std::atomic<bool> stop{false};
          std::stop_callback on_stop(token, [&stop] { stop.store(true); });
          run_proc_sampler(std::move(state), stop, slot);
        });
  } catch (const std::system_error&) {
    // No thread: requests keep getting the initial empty snapshot.
  }
  return sampler;
}

void wait_for_next_pass(std::uint64_t ms, const std::atomic<bool>& stop,
                        const std::atomic<std::uint64_t>& demand, std::uint64_t seen) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto now = SteadyClock::now();
    if (now >= deadline || stop.load() || demand.load() != seen) return;
    std::this_thread::sleep_for(
        std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
}

void run_proc_sampler(ProcSamplerState state, std::atomic<bool>& stop,
                      std::shared_ptr<SamplerSlot> slot) {
  while (!stop.load()) {
    auto now = wall_ms();
    bool idle =
        now && state.live_sessions == 0 && since(*now, slot->demand_ms.load()) >= kIdleAfterMs;
    ProcTreeSnapshot snap = sample_process_tree(state, idle);
    {
      std::lock_guard lock(slot->mu);
      slot->snapshot = std::move(snap);
    }
    std::uint64_t seen = slot->demand_ms.load();
    auto after = wall_ms();
    std::uint64_t wait = state.interval_ms;
    if (after && state.live_sessions == 0 && since(*after, seen) >= kIdleAfterMs)
      wait = std::max<std::uint64_t>(state.interval_ms, kIdleAfterMs);
    wait_for_next_pass(wait, stop, slot->demand_ms, seen);
  }
}

ProcTreeSnapshot read_proc_snapshot(const ProcSamplerHandle& handle,
                                    std::uint64_t include_dead_since_ms) {
  auto now = wall_ms();
  handle.slot->demand_ms.store(now.value_or(0));
  ProcTreeSnapshot copy;
  {
    std::lock_guard lock(handle.slot->mu);
    copy = handle.slot->snapshot;
  }
  copy.sample_age_ms = now ? since(*now, copy.sampled_at_ms) : 0;
  if (include_dead_since_ms > 0)
    retain_rows_exited_within(copy, wall_ms().value_or(0), include_dead_since_ms);
  else
    retain_live_rows(copy);
  summarize_rows(copy);
  return copy;
}

void add_with_descendants(std::uint32_t pid,
                          const std::map<std::uint32_t, std::vector<std::uint32_t>>& children,
                          std::set<std::uint32_t>& candidates) {
  std::vector<std::uint32_t> stack{pid};
  while (!stack.empty()) {
    std::uint32_t p = stack.back();
    stack.pop_back();
    if (!candidates.insert(p).second) continue;
    if (auto it = children.find(p); it != children.end())
      for (std::uint32_t c : it->second) stack.push_back(c);
  }
}

const LiveSession* find_session_for_pid(const std::vector<LiveSession>& sessions,
                                        const std::map<std::uint32_t, std::size_t>& index,
                                        const std::map<std::uint32_t, std::uint32_t>& parents,
                                        std::uint32_t pid) {
  std::set<std::uint32_t> visited;
  std::uint32_t p = pid;
  for (;;) {
    if (!visited.insert(p).second) return nullptr;
    if (auto it = index.find(p); it != index.end()) return &sessions[it->second];
    auto up = parents.find(p);
    if (up == parents.end()) return nullptr;
    p = up->second;
  }
}

bool is_dorv_image_name(std::string_view image) {
  std::string lower = common::ascii::lower(image);
  return lower == "dorv" || lower == "dorv.exe";
}

Tier tier_for(float cpu_pct, float cpu_ewma_pct, std::uint64_t rss_bytes) {
  if (cpu_pct >= 5.0f || cpu_ewma_pct >= 5.0f) return Tier::Hot;
  if (cpu_pct >= 0.5f || cpu_ewma_pct >= 0.5f || rss_bytes >= 104857600ULL) return Tier::Warm;
  return Tier::Cold;
}

ProcTreeSnapshot build_snapshot(ProcSamplerState& state,
                                const std::map<std::uint32_t, ProcFacts>& table,
                                const std::vector<LiveSession>& sessions, std::uint64_t now_ms) {
  std::map<std::uint32_t, std::uint32_t> parents;
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, f] : table) {
    if (f.info.ppid == 0) continue;
    parents[pid] = f.info.ppid;
    children[f.info.ppid].push_back(pid);
  }
  std::map<std::uint32_t, std::size_t> index;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    index[sessions[i].worker_pid] = i;
    if (sessions[i].root_pid) index[*sessions[i].root_pid] = i;
  }

  std::set<std::uint32_t> candidates;
  for (const auto& [pid, f] : table)
    if (is_dorv_image_name(f.info.comm)) add_with_descendants(pid, children, candidates);
  for (const auto& [pid, e] : state.originators)
    if (table.count(pid)) add_with_descendants(pid, children, candidates);
  for (const auto& s : sessions) {
    add_with_descendants(s.worker_pid, children, candidates);
    if (s.root_pid) add_with_descendants(*s.root_pid, children, candidates);
  }

  ProcTreeSnapshot snap;
  snap.schema_version = 1;
  snap.sampled_at_ms = now_ms;
  snap.sampler_pid = static_cast<std::uint32_t>(::getpid());
  snap.interval_ms = state.interval_ms;
  std::map<std::uint32_t, ProcRow> current;
  std::size_t examined = 0;
  for (std::uint32_t pid : candidates) {
    if (examined++ >= kMaxCandidates) break;
    auto fit = table.find(pid);
    if (fit == table.end()) continue;
    const ProcFacts& f = fit->second;

    std::optional<std::string> originator;
    std::uint32_t originator_pid = 0;
    const LiveSession* session = nullptr;
    {  // the nearest marker on the way up
      std::set<std::uint32_t> visited;
      std::uint32_t p = pid;
      while (visited.insert(p).second) {
        if (auto e = state.originators.find(p); e != state.originators.end()) {
          originator = e->second.originator;
          originator_pid = e->second.originator_pid;
          session = find_session_for_pid(sessions, index, parents, pid);
          if (!session)
            for (const auto& s : sessions)
              if (s.worker_pid == originator_pid) {
                session = &s;
                break;
              }
          break;
        }
        auto up = parents.find(p);
        if (up == parents.end()) break;
        p = up->second;
      }
    }
    if (!originator) {
      if (const auto* s = find_session_for_pid(sessions, index, parents, pid)) {
        originator = "DORV:" + std::to_string(s->worker_pid);
        originator_pid = s->worker_pid;
        session = s;
      }
    }
    if (!originator) {  // a running dorv above it; a parent younger than its child ends the walk
      std::set<std::uint32_t> visited;
      std::uint32_t p = pid;
      while (visited.insert(p).second) {
        auto it = table.find(p);
        if (it == table.end()) break;
        if (is_dorv_image_name(it->second.info.comm)) {
          originator = "DORV:" + std::to_string(p);
          originator_pid = p;
          break;
        }
        auto up = parents.find(p);
        if (up == parents.end()) break;
        auto parent = table.find(up->second);
        if (parent == table.end() || it->second.info.start_secs < parent->second.info.start_secs)
          break;
        p = up->second;
      }
    }
    if (!originator) continue;

    ProcRow r;
    r.pid = pid;
    if (f.info.ppid != 0) r.ppid = f.info.ppid;
    r.start_time = f.info.start_secs;
    r.age_secs = f.run_secs;
    r.rss_bytes = f.info.rss_bytes;
    r.cpu_pct = std::max(0.0f, f.cpu_pct);
    auto sm = state.smoothed_cpu.find(pid);
    r.cpu_ewma_pct =
        sm == state.smoothed_cpu.end() ? r.cpu_pct : r.cpu_pct * 0.3f + sm->second * 0.7f;
    state.smoothed_cpu[pid] = r.cpu_ewma_pct;
    if (auto e = state.originators.find(pid);
        e != state.originators.end() && !e->second.command.empty())
      r.command = e->second.command;
    else
      r.command = f.command.empty() ? f.info.comm : f.command;
    r.originator = *originator;
    r.originator_pid = originator_pid;
    if (session) {
      r.session_id = session->id;
      r.session_name = session->name;
    }
    {  // links up to the originator
      std::set<std::uint32_t> visited{pid};
      std::uint32_t p = pid, depth = 0;
      while (p != originator_pid && depth < kMaxDepth) {
        auto up = parents.find(p);
        if (up == parents.end()) {
          depth = 0;
          break;
        }
        p = up->second;
        ++depth;
        if (!visited.insert(p).second) break;
      }
      r.depth = depth;
    }
    r.tier = tier_for(r.cpu_pct, r.cpu_ewma_pct, r.rss_bytes);
    r.live = f.info.state != 'Z' && f.info.state != 'X' && f.info.state != 'x';
    snap.rows.push_back(r);
    current.emplace(pid, std::move(r));
  }

  for (const auto& [pid, row] : state.previous_rows) {
    if (current.count(pid)) continue;
    ProcRow gone = row;
    gone.live = false;
    gone.exited_at_ms = now_ms;
    gone.cpu_pct = 0;
    auto sm = state.smoothed_cpu.find(pid);
    gone.cpu_ewma_pct = sm == state.smoothed_cpu.end() ? 0.0f : sm->second * 0.7f;
    gone.tier = Tier::Frozen;
    state.exited_rows[pid] = std::move(gone);
  }
  std::erase_if(state.exited_rows, [&](const auto& kv) {
    return current.count(kv.first) || !kv.second.exited_at_ms ||
           since(now_ms, *kv.second.exited_at_ms) > kExitedRetentionMs;
  });
  std::erase_if(state.smoothed_cpu, [&](const auto& kv) {
    return !current.count(kv.first) && !state.exited_rows.count(kv.first);
  });
  for (const auto& [pid, row] : state.exited_rows) snap.rows.push_back(row);
  std::sort(snap.rows.begin(), snap.rows.end(), [](const ProcRow& a, const ProcRow& b) {
    if (a.originator != b.originator) return a.originator < b.originator;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.pid < b.pid;
  });
  state.previous_rows = std::move(current);
  summarize_rows(snap);
  return snap;
}

ProcTreeSnapshot sample_process_tree(ProcSamplerState& state, bool idle) {
  // Refresh: CPU over the time since the previous refresh, arguments read once per process.
  auto raw = process_scan::process_table();
  auto refreshed = SteadyClock::now();
  double elapsed = state.last_refresh
                       ? std::chrono::duration<double>(refreshed - *state.last_refresh).count()
                       : 0.0;
  state.last_refresh = refreshed;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  std::uint64_t now_secs = wall_ms().value_or(0) / 1000;
  std::map<std::uint32_t, ProcFacts> table;
  std::map<std::uint32_t, ProcSamplerState::Seen> seen;
  for (auto& [pid, info] : raw) {
    ProcFacts f;
    f.info = info;
    auto prev = state.seen.find(pid);
    bool same = prev != state.seen.end() && prev->second.start_secs == info.start_secs;
    if (same && elapsed > 0 && info.cpu_ticks >= prev->second.cpu_ticks)
      f.cpu_pct =
          float(double(info.cpu_ticks - prev->second.cpu_ticks) / double(hz) / elapsed * 100.0);
    f.command = same ? prev->second.command : process_scan::command_line(pid);
    f.run_secs = since(now_secs, info.start_secs);
    seen[pid] = {info.start_secs, info.cpu_ticks, f.command};
    table.emplace(pid, std::move(f));
  }
  state.seen = std::move(seen);

  if (!idle && (!state.last_marker_scan ||
                SteadyClock::now() - *state.last_marker_scan >= kMarkerScanPeriod)) {
    state.last_marker_scan = SteadyClock::now();
    auto scan = process_scan::scan_with_max_age(*state.scan_cache, "DORV", kMarkerScanPeriod);
    state.originators.clear();
    for (const auto& o : scan->originated) {
      MarkerEntry e;
      e.originator = o.marker;
      e.originator_pid = o.originator_pid;
      if (auto it = table.find(o.pid); it != table.end()) {
        e.start_time = it->second.info.start_secs;
        e.command = it->second.command.empty() ? it->second.info.comm : it->second.command;
      }
      state.originators[o.pid] = std::move(e);
    }
  }
  std::erase_if(state.originators, [&](const auto& kv) {
    auto it = table.find(kv.first);
    return kv.second.start_time == 0 || it == table.end() ||
           it->second.info.start_secs != kv.second.start_time;
  });

  std::uint64_t now = wall_ms().value_or(0);
  std::vector<LiveSession> sessions;
  std::error_code ec;
  for (fs::directory_iterator it(state.state_dir / "sessions", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto snap = state_files::read_session_snapshot_file(it->path());
    if (!snap || snap->exit_code) continue;
    if (!table.count(snap->worker_pid)) continue;
    if (snap->root_pid && !table.count(*snap->root_pid)) continue;
    sessions.push_back(LiveSession{snap->id, snap->name, snap->worker_pid, snap->root_pid});
  }
  state.live_sessions = sessions.size();
  return build_snapshot(state, table, sessions, now);
}

}  // namespace dorv::daemon::proc_sampler
