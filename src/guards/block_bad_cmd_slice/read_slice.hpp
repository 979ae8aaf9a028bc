#pragma once
// The read-slice and read-cat guard: one sed range over a large part of a big source file, or a
// cat of whole source files, prints 8 KiB or more into the transcript. It measures what the
// command would print (the files on disk and any head or cut -c stages after the read), counts
// such reads per session by kind, and past the limit within an hour refuses each new one once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "guards/block_bad_cmd_read_rules/read_rules.hpp"

namespace dorv::block_bad_cmd_slice {

inline constexpr std::string_view kAllowSliceBudget = "DORV_ALLOW_SLICE_BUDGET=1";

bool command_sets_allow_flag(std::string_view command);

struct PipelineLimits {
  std::optional<std::uint32_t> head;
  std::optional<std::uint32_t> cut;  // UINT32_MAX: unlimited
};
struct MeasuredSlice {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
struct CatReads {
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
};

std::optional<std::string> check_slice_budget(std::string_view tool_name,
                                              const nlohmann::ordered_json* tool_input,
                                              const std::optional<std::string>& session_id,
                                              std::string_view cwd);
std::optional<PipelineLimits> pipeline_output_limits(std::string_view segment);
std::optional<MeasuredSlice> find_single_sed_slice(std::string_view command, std::string_view cwd);
std::optional<MeasuredSlice> measure_sed_slice(const block_bad_cmd_read_rules::SedSlice& slice,
                                               const PipelineLimits& limits, std::string_view cwd);
std::optional<CatReads> measure_cat_reads(std::string_view command, std::string_view cwd);

struct SliceReport {
  MeasuredSlice slice;
  std::uint32_t slices = 0;
};
struct CatReport {
  CatReads reads;
  std::uint32_t cats = 0;
};
std::optional<SliceReport> record_sed_slice(const std::filesystem::path& state_dir,
                                            std::string_view session_id, const MeasuredSlice& s,
                                            std::uint64_t now, std::uint32_t limit);
std::optional<CatReport> record_cat_read(const std::filesystem::path& state_dir,
                                         std::string_view session_id, const CatReads& reads,
                                         std::uint64_t now, std::uint32_t limit);
std::string slice_message(const SliceReport& r, std::uint32_t limit);
std::string cat_message(const CatReport& r, std::uint32_t limit);

}  // namespace dorv::block_bad_cmd_slice
