#pragma once
// `top`: the daemon's snapshot of the processes this system started, as per-cohort trees or one
// flat sorted table, text or JSON, once or refreshed until q.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "daemon/wire/proc_snapshot.hpp"

namespace dorv::daemon::top {

enum class SortKey { Cpu, Mem, Rss, Age };

struct ViewSettings {
  SortKey sort = SortKey::Cpu;
  bool flat = false;
  std::uint64_t limit = 20;
  std::optional<std::string> originator;
  bool json = false;
};

common::Result<std::optional<std::uint64_t>> parse_since(const std::optional<std::string>& value);
std::string truncate_with_ellipsis(const std::string& s, std::size_t n = 88);
std::string format_size(std::uint64_t bytes);
wire::ProcTreeSnapshot build_top_view(wire::ProcTreeSnapshot s, const ViewSettings& v);
std::string render_top_table(const wire::ProcTreeSnapshot& s, const ViewSettings& v);
int render_top_once(const wire::ProcTreeSnapshot& s, const ViewSettings& v);

}  // namespace dorv::daemon::top
