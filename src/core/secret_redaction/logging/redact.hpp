#pragma once
// Redaction of texts bound for logs and records: JSON texts are parsed, the values under secret
// keys and the secrets inside every string are masked, and the result is serialised again, so a
// masked JSON record is still valid JSON.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::secret_redaction::logging {

// A JSON text (object or array) is parsed, the values under secret keys become "<redacted>", every
// other string goes through redact_text, and the result is serialised compactly; any other text
// goes through redact_text.
std::string redact_for_log(std::string_view text);

// A parsed JSON value, in place, by the same rule.
void redact_json_for_log(nlohmann::ordered_json& value);

// For each listed member of `object` that is a text, or a list (whose texts are taken), replaces
// the text by redact_for_log of it; other members stay as they are.
void redact_json_strings(nlohmann::ordered_json& object, const std::vector<std::string>& members);

}  // namespace dorv::secret_redaction::logging
