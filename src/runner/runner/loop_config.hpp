#pragma once
// The settings of a `loop` run kept in a JSON file: <repo>/loop.json (or --config) read and
// checked, the command line merged over it, the effective settings saved as .dorv/loop/loop.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/work_args.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"

namespace dorv::runner {

struct LoopConfig {
  std::uint32_t schema_version = 1;
  std::optional<std::string> task;
  std::optional<std::uint32_t> loop_count;
  std::optional<std::uint32_t> min_iterations;
  std::optional<std::string> done;
  std::optional<bool> no_done;
  std::optional<std::string> repeat;
  std::optional<std::string> interval;
  std::optional<bool> refresh;
  std::optional<std::string> message;
  friend bool operator==(const LoopConfig&, const LoopConfig&) = default;
};

struct LoopConfigError {
  std::string text;
  std::string message() const { return text; }
};

struct LoadedLoopConfig {
  LoopConfig config;
  std::filesystem::path path;
};

// Nothing when there is no explicit path and <repo>/loop.json is not a regular file.
common::Result<std::optional<LoadedLoopConfig>, LoopConfigError> load_loop_config(
    const std::filesystem::path& repo, const std::optional<std::filesystem::path>& explicit_path);
// The file form: pretty JSON, two-space indent, table order, absent keys left out, a final line
// feed.
std::string loop_config_text(const LoopConfig& config);
common::Result<LoopConfig> parse_loop_config(std::string_view text);
// `argv`: the raw process arguments, which tell whether --loop-count was given at all.
LoopConfig loop_config_from_args(const std::vector<std::string>& argv, const cli::LoopArgs& args);
LoopConfig merge_loop_config(const LoopConfig& file, const LoopConfig& cli);
common::Result<void, common::IoError> write_loop_config(const LoopConfig& config,
                                                        const std::filesystem::path& repo);

}  // namespace dorv::runner
