/*
 * Decides whether a process is protected from reaping, and why. A builder first gathers facts for
 * a batch of pids: owner, declared daemons, listening sockets and, for jobs, membership.
 * classify_spare then checks one pid and its image name against those facts, and the first match
 * gives the reason. Kinds that a builder could not determine are listed in unknown_kinds and do
 * not count as protection.
 */
#include "core/orphan_reaper/spare.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/ascii.hpp"

namespace dorv::orphan_reaper {

namespace {

// Kinds this platform never determines: session leadership and the desktop shell window.
constexpr int kSessionLeaderKind = 2, kDesktopShellKind = 6, kJobKind = 0;

// The socket inodes of listening TCP endpoints in one /proc/net table (state 0A is LISTEN).
void listening_inodes(const char* path, std::set<std::uint64_t>& out) {
  // A table that cannot be opened yields no lines, so the set stays as it was and the caller sees
  // no listeners from it.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout;
    std::uint64_t inode = 0;
    // The inode is the tenth field, so the nine before it are read merely to get past them. A line
    // that does not fit this shape is ignored.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >>
          timeout >> inode))
      continue;
    // Inode 0 names no socket that a descriptor could point to.
    if (state == "0A" && inode != 0) out.insert(inode);
  }
}

}  // namespace

std::string_view spare_class_name(SpareClass c) {
  // Indexed by the enumeration's value, so the names must stay in the order of SpareClass, and a
  // new class needs its name at the same position.
  static constexpr std::string_view kNames[] = {
      "outside_job_object",    "service_session",
      "session_leader",        "foreign_token_owner",
      "declared_daemon",       "listening_endpoint",
      "active_desktop_shell",  "docker_desktop_process_family",
      "configured_spare_list", "spared_ancestor"};
  return kNames[static_cast<int>(c)];
}

// Accepts both kinds of separator and drops one at the end. "C:\Tools\Docker.EXE" becomes
// "docker.exe", "/opt/app/" becomes "app", and "/" becomes empty.
std::string image_last_component(std::string_view image) {
  if (!image.empty() && (image.back() == '\\' || image.back() == '/')) image.remove_suffix(1);
  const auto sep = image.find_last_of("\\/");
  return common::ascii::lower(sep == std::string_view::npos ? image : image.substr(sep + 1));
}

bool is_docker_desktop_image(std::string_view image) {
  const std::string name = image_last_component(image);
  return name == "docker desktop.exe" || name == "docker.exe" || name.starts_with("com.docker.");
}

// Both sides are reduced to their lowercase last component, so an entry "/usr/bin/Foo" matches the
// image "foo".
bool matches_spare_list(const std::vector<std::string>& spare_images, std::string_view image) {
  const std::string name = image_last_component(image);
  // Without this, an image with no name would match a spare entry that also reduces to nothing.
  if (name.empty()) return false;
  for (const auto& entry : spare_images)
    if (image_last_component(entry) == name) return true;
  return false;
}

// The order of the tests is the order of precedence: a process that is both a foreign owner's and
// a declared daemon is reported as ForeignTokenOwner. Facts about the pid come before tests on the
// image name.
std::optional<SpareClass> classify_spare(const ProtectionFacts& f, std::uint32_t pid,
                                         std::string_view image) {
  // An unknown kind answers no even if its set holds the pid.
  const auto yes = [&](int kind, const std::set<std::uint32_t>& set) {
    return !f.unknown_kinds.contains(kind) && set.contains(pid);
  };
  if (yes(kJobKind, f.outside_job)) return SpareClass::OutsideJobObject;
  if (yes(1, f.service_session)) return SpareClass::ServiceSession;
  if (yes(kSessionLeaderKind, f.session_leader)) return SpareClass::SessionLeader;
  if (yes(3, f.foreign_token_owner)) return SpareClass::ForeignTokenOwner;
  if (yes(4, f.declared_daemon)) return SpareClass::DeclaredDaemon;
  if (yes(5, f.listening_endpoint)) return SpareClass::ListeningEndpoint;
  if (yes(kDesktopShellKind, f.active_desktop_shell)) return SpareClass::ActiveDesktopShell;
  if (is_docker_desktop_image(image)) return SpareClass::DockerDesktopProcessFamily;
  if (matches_spare_list(f.spare_images, image)) return SpareClass::ConfiguredSpareList;
  return std::nullopt;
}

// Joins two views of /proc: the network tables give the inodes of listening sockets, and each
// process's descriptor links tell who holds them. Several processes can share a socket, and all
// those found holding it are returned.
std::set<std::uint32_t> listening_tcp_owner_pids(bool include_ipv6) {
  std::set<std::uint64_t> inodes;
  listening_inodes("/proc/net/tcp", inodes);
  if (include_ipv6) listening_inodes("/proc/net/tcp6", inodes);
  std::set<std::uint32_t> owners;
  // With no listeners the costly walk over all processes is skipped.
  if (inodes.empty()) return owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Process folders have purely numeric names; other entries of /proc leave unread characters at
    // end and are passed over.
    if (*end != '\0' || pid == 0) continue;
    const std::string fd_dir = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process: its sockets stay unseen
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      // readlink does not terminate its result, so one byte is held back for the zero set below.
      const auto n = ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      // "socket:[" and "]" take nine characters, so anything this short has no number inside.
      if (n <= 9) continue;
      target[n] = '\0';
      std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with("socket:[") || t.back() != ']') continue;
      // For "socket:[4242]", 13 characters long, this takes 13 - 9 = 4 characters from position 8:
      // "4242".
      const auto inode = std::strtoull(std::string(t.substr(8, t.size() - 9)).c_str(), nullptr, 10);
      if (inodes.contains(inode)) {
        owners.insert(static_cast<std::uint32_t>(pid));
        // One listening socket settles it for this process; its other descriptors need no look.
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

bool is_foreign_owner(std::uint32_t pid) {
  // Signal 0 delivers nothing and just tests for permission. EPERM means the process exists but
  // may not be signalled; a pid that is gone fails with a different error and does not count as
  // foreign.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM;
}

ProtectionFacts build_protection_facts(const std::vector<std::uint32_t>& ids,
                                       const std::set<std::uint32_t>& daemon_ids,
                                       std::vector<std::string> spare_images) {
  ProtectionFacts f;
  f.spare_images = std::move(spare_images);
  // No job membership is passed in here, so the job kind is unknown too, unlike in
  // build_job_protection_facts.
  f.unknown_kinds = {kJobKind, kSessionLeaderKind, kDesktopShellKind};
  std::vector<std::uint32_t> remaining;
  for (auto id : ids) {
    // Recorded before the owner test, so a foreign daemon lands in both sets.
    if (daemon_ids.contains(id)) f.declared_daemon.insert(id);
    if (is_foreign_owner(id))
      f.foreign_token_owner.insert(id);
    else
      remaining.push_back(id);
  }
  // Foreign processes are already protected, so the socket walk is worth doing only if others are
  // left.
  if (remaining.empty()) return f;
  const auto listeners = listening_tcp_owner_pids(true);
  for (auto id : remaining)
    if (listeners.contains(id)) f.listening_endpoint.insert(id);
  return f;
}

ProtectionFacts build_job_protection_facts(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& tracked,
    const std::set<std::uint32_t>& job_members, std::vector<std::string> spare_images,
    process_scan::DeclaredDaemonCache& cache) {
  ProtectionFacts f;
  f.spare_images = std::move(spare_images);
  f.unknown_kinds = {kSessionLeaderKind, kDesktopShellKind};
  std::vector<std::pair<std::uint32_t, std::uint64_t>> remaining;
  // Each process gets at most one of these two facts, the foreign owner first. Only own processes
  // inside the job go on to the daemon and listener checks.
  for (const auto& pair : tracked) {
    if (is_foreign_owner(pair.first))
      f.foreign_token_owner.insert(pair.first);
    else if (!job_members.contains(pair.first))
      f.outside_job.insert(pair.first);
    else
      remaining.push_back(pair);
  }
  if (remaining.empty()) return f;
  // The creation seconds go along with the pids here, while the owner and job tests above use the
  // pid alone.
  f.declared_daemon = process_scan::detect_declared_daemons(cache, remaining);
  // Only IPv4 listeners count here, as the job reaper has always looked.
  const auto listeners = listening_tcp_owner_pids(false);
  for (const auto& [id, start] : remaining)
    if (listeners.contains(id)) f.listening_endpoint.insert(id);
  return f;
}

}  // namespace dorv::orphan_reaper
