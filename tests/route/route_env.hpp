#pragma once
// Every route test runs offline: the model manifest is asked of a closed loopback port, the
// server settings document is switched off, and no `codex` is found on PATH, so the current
// Codex models are the built-in ones.
#include <stdlib.h>

namespace dorv::test {

inline const bool kOfflineRouteEnv = [] {
  ::setenv("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json", 1);
  ::setenv("DORV_SERVER_SETTINGS", "0", 1);
  ::setenv("PATH", "/nonexistent-dorv-test-path", 1);
  return true;
}();

}  // namespace dorv::test
