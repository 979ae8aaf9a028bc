#pragma once
// Redaction of one text before it is written to a log: JSON texts have the API keys in their
// strings masked and are written back compactly; any other text is masked by pattern.
#include <string>
#include <string_view>

namespace dorv::secret_redaction::logging {

std::string redact_for_log(std::string_view text);

}  // namespace dorv::secret_redaction::logging
