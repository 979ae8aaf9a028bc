#pragma once
// Payload rules: values the gateway writes into (`default`, `override`) or removes from
// (`filter`) the JSON bodies it forwards upstream, each rule limited to the requests its model
// selectors pick. What the gateway and the command line call; the document's records, their
// readers and the rules engine are in payload_rules/records.hpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::cli {
struct PayloadRulesArgs;
}

namespace dorv::payload_rules {

using Json = nlohmann::ordered_json;

struct PayloadRules;

struct ApplyOutcome {
  std::vector<std::string> problems;
  std::uint64_t defaulted = 0;
  std::uint64_t overridden = 0;
  std::uint64_t filtered = 0;
  bool changed() const { return defaulted + overridden + filtered != 0; }
};

// The rules to apply to the current request (DORV_PAYLOAD_RULES, else the user settings),
// cached by source, path, size and modification time. Problems are warned about, never raised.
std::shared_ptr<const PayloadRules> load_gateway_rules();

// The gateway's entry: the bytes to send upstream (unchanged unless a rule changed the body).
std::pair<std::string, ApplyOutcome> apply_to_upstream_request(
    std::string_view model, std::string_view protocol, std::string_view from_protocol,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body_bytes,
    Json& body);

// `dorv __apply-payload-rules`: one JSON document in, one line out; 0, or 2 on any error.
int run_apply_command(const cli::PayloadRulesArgs& args);

}  // namespace dorv::payload_rules
