#pragma once
// Command and pipeline rules of the configuration layers: validation of each JSON entry with its
// exact message, and the pattern language (glob or regular expression, anchored, case-insensitive).
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace re2 {
class RE2;
}

namespace dorv::config {

using Json = nlohmann::ordered_json;

enum class MatchMode : std::uint8_t { glob, regex };

struct RulePattern {
  std::string match;
  MatchMode match_mode = MatchMode::glob;
  friend bool operator==(const RulePattern&, const RulePattern&) = default;
};

struct ArgumentsPredicate {
  std::vector<RulePattern> prefix, ordered, contiguous, any, all, none;
  std::vector<char32_t> short_flags_any, short_flags_all;
  std::vector<ArgumentsPredicate> any_of;
  friend bool operator==(const ArgumentsPredicate&, const ArgumentsPredicate&) = default;
};

struct BadCommandRule {
  std::optional<std::string> id;
  std::string match;
  MatchMode match_mode = MatchMode::glob;
  std::string replacement;
  std::string reason;
  std::vector<std::string> passthrough_prefixes;
  bool allow_override = false;
  std::vector<std::string> through_wrappers;
  std::optional<ArgumentsPredicate> arguments;
  std::optional<std::string> source_path;
  std::optional<std::string> source_layer;
  std::size_t position = 0;
  friend bool operator==(const BadCommandRule&, const BadCommandRule&) = default;
};

struct PipelineStage {
  std::string match;
  MatchMode match_mode = MatchMode::glob;
  std::vector<std::string> through_wrappers;
  std::optional<ArgumentsPredicate> arguments;
  friend bool operator==(const PipelineStage&, const PipelineStage&) = default;
};

struct BadPipelineRule {
  std::optional<std::string> id;
  std::vector<PipelineStage> stages;
  std::string replacement;
  std::string reason;
  bool allow_override = false;
  friend bool operator==(const BadPipelineRule&, const BadPipelineRule&) = default;
};

inline constexpr int kMaxArgumentsNesting = 8;
// Patterns come from repository files: the compiled program's memory is bounded.
inline constexpr std::int64_t kPatternMemoryLimit = 1 << 20;

// "(?i)^(?:" + body + ")$"; a glob is translated first. The error is the compiler's text.
common::Result<std::shared_ptr<const re2::RE2>> compile_glob_pattern(std::string_view pattern,
                                                                     bool is_regex);
// The expression text compile_glob_pattern hands to the engine.
common::Result<std::string> pattern_expression(std::string_view pattern, bool is_regex);

// Arrays: malformed entries are dropped with a "dorv: skipping malformed ..." line; a value that
// is not an array is the layer's error.
common::Result<std::vector<BadCommandRule>> read_bad_commands(const Json& value);
common::Result<std::vector<BadPipelineRule>> read_bad_pipelines(const Json& value);

common::Result<BadCommandRule> parse_bad_command_rule(const Json& entry, std::size_t position);
common::Result<BadPipelineRule> parse_bad_pipeline_rule(const Json& entry);
common::Result<PipelineStage> parse_pipeline_stage(const Json& stage, const std::string& label);
common::Result<ArgumentsPredicate> parse_arguments_predicate(const Json& value, int depth);
common::Result<std::vector<RulePattern>> parse_pattern_list(const Json& args,
                                                            const std::string& key);
common::Result<RulePattern> parse_pattern_entry(const Json& entry, const std::string& label);
common::Result<std::vector<char32_t>> parse_short_flag_list(const Json& args,
                                                            const std::string& key);
common::Result<std::vector<std::string>> parse_through_wrappers(const Json* value);

std::vector<BadCommandRule> clone_command_rules(const std::vector<BadCommandRule>& rules);
std::vector<BadPipelineRule> clone_pipeline_rules(const std::vector<BadPipelineRule>& rules);

// JSON-style quoting used inside the messages.
std::string json_quote(std::string_view text);

}  // namespace dorv::config
