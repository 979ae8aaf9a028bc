#pragma once
// The Codex client version the gateway announces to the Codex backend (its `version` and
// `User-Agent` headers): seeded once from the server settings' Codex compatibility section, and
// refreshed from the live settings document at most once a minute when the backend no longer
// knows the model under the version in use. One resolver serves every Codex upstream call.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dorv::codex_bridge {

class CodexClientVersion {
 public:
  using Seed = std::function<std::string()>;
  // The version of a live settings fetch, or none; it has its own cap and deadline.
  using Fetch = std::function<std::optional<std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Announce = std::function<void(const std::string& message)>;

  CodexClientVersion(Seed seed, Fetch fetch, Clock clock = std::chrono::steady_clock::now,
                     Announce announce = {});

  // The version in use. With `refresh`, when there was no refresh yet or the last one is more
  // than 59 whole seconds old, a live fetch may replace it first; a failed fetch keeps it and
  // still counts as the attempt. Concurrent refreshes run one at a time.
  std::string get(bool refresh);

 private:
  std::string current();

  Seed seed_;
  Fetch fetch_;
  Clock clock_;
  Announce announce_;
  std::once_flag seeded_;
  std::mutex version_mu_;
  std::string version_;
  std::mutex refresh_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

// The process-wide resolver over the server settings; safe from any thread.
std::string codex_client_version(bool refresh);

}  // namespace dorv::codex_bridge
