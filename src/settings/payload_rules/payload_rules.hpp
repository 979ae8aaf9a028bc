#pragma once
// Payload rules: values the gateway writes into (`default`, `override`) or removes from
// (`filter`) the JSON bodies it forwards upstream, each rule limited to the requests its model
// selectors pick. The document's records, their readers, the gateway's cached loader, the rules
// engine and the `__apply-payload-rules` command.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "common/error.hpp"

#include "settings/payload_query.hpp"

namespace dorv::cli {
struct PayloadRulesArgs;
}

namespace dorv::payload_rules {

using Json = nlohmann::ordered_json;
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

struct ApplyOutcome {
  std::vector<std::string> problems;
  std::uint64_t defaulted = 0;
  std::uint64_t overridden = 0;
  std::uint64_t filtered = 0;
  bool changed() const { return defaulted + overridden + filtered != 0; }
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
// The rules to apply to the current request (DORV_PAYLOAD_RULES, else the user settings),
// cached by source, path, size and modification time. Problems are warned about, never raised.
std::shared_ptr<const PayloadRules> load_gateway_rules();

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
// The gateway's entry: the bytes to send upstream (unchanged unless a rule changed the body).
std::pair<std::string, ApplyOutcome> apply_to_upstream_request(
    std::string_view model, std::string_view protocol, std::string_view from_protocol,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body_bytes,
    Json& body);

// `dorv __apply-payload-rules`: one JSON document in, one line out; 0, or 2 on any error.
int run_apply_command(const cli::PayloadRulesArgs& args);

}  // namespace dorv::payload_rules
