#pragma once
// Secret detection and masking for logs and records. The detectors are RE2 patterns compiled once
// into one RE2::Set (a first pass tells which can match) plus one RE2 each (to find the spans).
// Masking never rejects a text, and masking a JSON text keeps it valid JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::secret_redaction {

// The detectors, in priority order (an earlier one wins a tie at the same position).
inline constexpr const char* kDetectorNames[] = {
    "openrouter", "anthropic", "openai", "github", "aws", "slack", "google", "stripe", "jwt"};
// What a redaction policy lists: the nine detectors, then "pem" and "vault".
inline constexpr const char* kPolicyPatternNames[] = {"openrouter", "anthropic", "openai", "github",
                                                      "aws",        "slack",     "google", "stripe",
                                                      "jwt",        "pem",       "vault"};

struct SecretMatch {
  std::size_t begin = 0, end = 0;  // byte offsets
  std::string_view pattern;        // one of kPolicyPatternNames
};

// Every secret of the policy patterns in `text`, left to right, not overlapping.
std::vector<SecretMatch> find_secrets(std::string_view text);

// "sk-" followed by 17 or more of A-Z a-z 0-9 _ - becomes "****" and the match's last four.
std::string mask_api_keys(std::string_view text);

// True when the upper-cased name contains API_KEY, TOKEN, SECRET, PASSWORD, CREDENTIAL or
// PRIVATE_KEY.
bool is_secret_env_name(std::string_view name);

// Free text with every detected secret replaced by "[REDACTED:<pattern>]" and the value of every
// secret assignment (NAME=value, "name": "value", Authorization: Bearer value) by "<redacted>".
std::string redact_text(std::string_view text);

// A "token=", "secret=", "password=", ... assignment (any case), or a text of 40 or more
// characters that are all base64 or URL-safe letters.
bool has_credential_assignment(std::string_view text);

// Each argument becomes "<redacted>" when it carries a credential assignment, else has its API
// keys masked and every other detected secret replaced.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

}  // namespace dorv::secret_redaction
