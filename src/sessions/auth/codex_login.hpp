#pragma once
// The ChatGPT browser sign-in that creates dorv's own subscription login: an authorisation-code
// flow with PKCE (S256) whose redirect lands on a loopback listener, the code exchange, the
// identity token's nonce check, and the record written under the credential lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::auth {

// `count` random bytes as unpadded base64url; an error when the random source fails.
common::Result<std::string> random_urlsafe(std::size_t count);
std::string base64url(std::string_view bytes);
// The second white-space separated word of a request line.
std::optional<std::string> request_target(std::string_view first_line);
// The decoded value of the first pair with exactly this (undecoded) key.
std::optional<std::string> query_param(std::string_view query, std::string_view key);
// The authorisation code, or the callback's error text.
common::Result<std::string> parse_callback_target(std::string_view target,
                                                  std::string_view expected_state);

struct IdentityClaims {
  std::optional<std::string> email;
  std::optional<std::uint64_t> exp;
  std::optional<std::string> nonce;
  std::optional<std::string> account_id;  // <account claim>.chatgpt_account_id
};
std::optional<IdentityClaims> decode_id_token_claims(std::string_view token);

struct BrowserLoginOptions {
  std::filesystem::path home;
  bool no_browser = false;
  // The listener's ports in order of trial; the sign-in's own are 1455 then 1457.
  std::uint16_t first_port = 1455;
  std::uint16_t second_port = 1457;
  std::chrono::seconds callback_time_limit{600};
};

// 0 signed in, 1 failed after the listener was bound, 2 no port could be bound. The address goes
// to `out`, error lines "codex-auth: {text}" to standard error.
int run_browser_login(const BrowserLoginOptions& options, const std::atomic<bool>& cancelled,
                      std::FILE* out = stdout);

}  // namespace dorv::auth
