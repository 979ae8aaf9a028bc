#pragma once
// Why a reaper must leave a process alone: the spare classes, the facts gathered once per batch
// of processes, the order a process is classified in, and the probes behind the facts.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process_scan/scan.hpp"

namespace dorv::orphan_reaper {

enum class SpareClass {
  OutsideJobObject,
  ServiceSession,
  SessionLeader,
  ForeignTokenOwner,
  DeclaredDaemon,
  ListeningEndpoint,
  ActiveDesktopShell,
  DockerDesktopProcessFamily,
  ConfiguredSpareList,
  SparedAncestor,
};
std::string_view spare_class_name(SpareClass c);

// The facts about one batch. A kind in `unknown_kinds` (0 to 6, the order of the classes) could
// not be determined: it never spares, and for job membership it overrides the set.
struct ProtectionFacts {
  std::vector<std::string> spare_images;
  std::set<std::uint32_t> outside_job, service_session, session_leader, foreign_token_owner,
      declared_daemon, listening_endpoint, active_desktop_shell;
  std::set<int> unknown_kinds;
};

// The last path component ("\" or "/"; one trailing separator skipped), ASCII lower-cased.
std::string image_last_component(std::string_view image);
bool is_docker_desktop_image(std::string_view image);
bool matches_spare_list(const std::vector<std::string>& spare_images, std::string_view image);
// The first class that applies, in the classes' order; none when the process is not spared.
std::optional<SpareClass> classify_spare(const ProtectionFacts& facts, std::uint32_t pid,
                                         std::string_view image);

// The owners of listening TCP endpoints (IPv4, and IPv6 when asked), from /proc/net/tcp{,6} and
// the socket descriptors of the processes this user may inspect.
std::set<std::uint32_t> listening_tcp_owner_pids(bool include_ipv6);
// A process this user may not signal (another user's, or protected), so no reaper may end it.
bool is_foreign_owner(std::uint32_t pid);

// For the orphan sweep and the exit pass: job membership and session leadership stay unknown.
ProtectionFacts build_protection_facts(const std::vector<std::uint32_t>& ids,
                                       const std::set<std::uint32_t>& daemon_ids,
                                       std::vector<std::string> spare_images);
// For the launch's reaper: `job_members` are the processes still below the launcher (a process
// that left that tree is outside the job); declared daemons come through `cache`.
ProtectionFacts build_job_protection_facts(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& tracked,
    const std::set<std::uint32_t>& job_members, std::vector<std::string> spare_images,
    process_scan::DeclaredDaemonCache& cache);

}  // namespace dorv::orphan_reaper
