#pragma once
// The payload rules document's records and their readers, and the rules engine over a parsed
// JSON body. The records hold JSON values (match objects, parameters) as they are.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "settings/payload_query.hpp"
#include "settings/payload_rules/payload_rules.hpp"

namespace dorv::payload_rules {

using payload_query::PathSegment;

inline constexpr std::uintmax_t kMaxRulesFileBytes = 262144;

struct ModelMatch {
  std::string name;
  std::optional<std::string> protocol;
  std::optional<std::string> from_protocol;
  std::map<std::string, std::string> headers;
  std::vector<std::map<std::string, Json>> match;
  std::vector<std::map<std::string, Json>> not_match;
  std::vector<std::string> exist;
  std::vector<std::string> not_exist;
};

struct SetRule {
  std::vector<ModelMatch> models;
  Json params = Json::object();  // path -> value, in document order
};

struct RawSetRule {
  std::vector<ModelMatch> models;
  std::map<std::string, std::string> params;  // path -> JSON text, in byte order
};

struct FilterRule {
  std::vector<ModelMatch> models;
  std::vector<std::string> params;
};

struct PayloadRules {
  std::vector<SetRule> defaults;
  std::vector<RawSetRule> default_raw;
  std::vector<SetRule> overrides;
  std::vector<RawSetRule> override_raw;
  std::vector<FilterRule> filter;
  bool empty() const {
    return defaults.empty() && default_raw.empty() && overrides.empty() && override_raw.empty() &&
           filter.empty();
  }
};

struct RequestFacts {
  std::string model;
  std::string protocol;
  std::string from_protocol;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The path splitter: segments at "." outside strings and selectors, then each segment read.
common::Result<std::vector<PathSegment>> parse_path(std::string_view path);

// Reads a value (already parsed) as the document; the reader's error text on failure.
common::Result<PayloadRules> read_payload_rules(std::string_view json_text);
// Text of a rules file: JSON, an object, readable records, and valid selectors and paths.
common::Result<PayloadRules> parse_rules_document(std::string_view text);
common::Result<PayloadRules> load_rules_file(const std::filesystem::path& path);
// `requests.payload` of a settings document: nothing when absent or null.
common::Result<std::optional<PayloadRules>> rules_from_settings(const Json& settings);

std::string normalize_protocol(std::string_view text);
bool glob_match(std::string_view pattern, std::string_view text);
bool path_present(std::string_view path, const Json& body);
bool rule_applies(const std::vector<ModelMatch>& models, const RequestFacts& facts,
                  const Json& body, std::vector<std::string>& problems, std::string_view kind);
std::uint64_t apply_set_rules(const std::vector<SetRule>& rules, std::string_view kind,
                              bool default_mode, const RequestFacts& facts, Json& body,
                              std::vector<std::string>& problems);
std::uint64_t apply_raw_set_rules(const std::vector<RawSetRule>& rules, std::string_view kind,
                                  bool default_mode, const RequestFacts& facts, Json& body,
                                  std::vector<std::string>& problems);
ApplyOutcome apply_rules(const PayloadRules& rules, const RequestFacts& facts, Json& body);

}  // namespace dorv::payload_rules
