#pragma once
// The secret redactor of a unified gateway: the upstream API keys it must never let travel, and
// the 32 random bytes its placeholders are keyed with. How it redacts and restores is the
// redaction road's business; this is what it is built from.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace dorv::openrouter_catalog {

struct SecretRedactor {
  std::vector<std::string> secrets;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t redacted = 0;
  std::uint64_t restored = 0;
};

// Draws the key from the system's random source; on failure the secrets are dropped.
common::Result<std::shared_ptr<SecretRedactor>, std::error_code> new_secret_redactor(
    std::vector<std::string> secrets);

}  // namespace dorv::openrouter_catalog
