#pragma once
// Docker containers named "act-..." that bind-mount a folder below the GC's worktree roots which
// no longer exists: they serve nothing any more, so they go with their "-env" volume.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::gc::act_containers {

struct ActContainer {
  std::string name;                  // without leading "/"
  std::vector<std::string> sources;  // bind-mount sources
};

// The lines of `docker inspect --format "{{.Name}}\t{{json .Mounts}}"`; none when any line is not
// understood, so nothing is removed on a partial reading.
std::optional<std::vector<ActContainer>> parse_act_inspect(std::string_view output);
// Named "act-..." with a bind source strictly below a root that no longer exists.
bool is_stale_act_container(const ActContainer& c, const std::vector<std::filesystem::path>& roots);

// The managed worktrees root and the legacy <home>/.dorv/tmp-wt, where known.
std::vector<std::filesystem::path> container_cleanup_roots();

// Lists, inspects and removes the stale containers through `docker` on PATH (5, 10 and 30 second
// limits), each after its audit line; prints its own lines and never fails.
void remove_stale_act_containers(const std::vector<std::filesystem::path>& roots);

}  // namespace dorv::gc::act_containers
