#pragma once
// Masking of API keys inside free text, and redaction of argument lists and logged JSON texts.
// The key shapes known here are the providers' published prefixes; a text is never rejected.
#include <string>
#include <string_view>
#include <vector>

namespace dorv::secret_redaction {

// The text with every API key in it masked: the key's prefix stays, the rest becomes "***".
std::string mask_api_keys(std::string_view text);

// A "token=", "secret=", "password=", ... assignment (any case), or a text of 40 or more
// characters that are all base64 or URL-safe letters.
bool has_credential_assignment(std::string_view text);

// Each argument becomes "<redacted>" when it carries a credential assignment, else has its API
// keys masked.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

}  // namespace dorv::secret_redaction
