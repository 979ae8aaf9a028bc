#pragma once
// `dorv serve`: the unified gateway as a standing loopback service for outside API clients. It
// gathers the provider keys the flags ask for and the client token, starts the gateway in
// client-token mode, prints where it listens and serves until interrupted.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace dorv::serve_command {

struct ServeFlags {
  std::uint16_t port = 8317;
  bool claude = false;
  bool codex = false;
  bool openrouter = false;
  bool deepseek = false;
  bool kimi = false;
};

// The client token of this run: DORV_SERVE_CLIENT_TOKEN when not blank, else the stored
// "dorv-serve" / "client-token" entry; never made here.
common::Result<std::string> resolve_client_token();
// The stored client token, made (32 random bytes, URL-safe base64) when there is none.
common::Result<std::string> load_or_create_client_token();

// Runs until `interrupt` is set; the exit code (2 for a refused start, 1 for a failed stop).
int run_serve(const ServeFlags& flags, const std::atomic<bool>& interrupt);

}  // namespace dorv::serve_command
