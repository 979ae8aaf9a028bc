#pragma once
// Masking of API keys inside free text, and redaction of argument lists and logged JSON texts.
// The key shapes known here are the providers' published prefixes; a text is never rejected.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::secret_redaction {

// The text with every API key in it masked: the key's prefix stays, the rest becomes "***".
std::string mask_api_keys(std::string_view text);

// Each argument becomes "<redacted>" when it carries a credential assignment
// (crash_report::has_credential_assignment), else has its API keys masked.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

}  // namespace dorv::secret_redaction

namespace dorv::secret_redaction::logging {

// For each listed member of `object` that is a text, or a list (whose texts are taken), replaces
// the text by its redacted form (redact_args' rule); other members stay as they are.
void redact_json_strings(nlohmann::ordered_json& object, const std::vector<std::string>& members);

}  // namespace dorv::secret_redaction::logging
