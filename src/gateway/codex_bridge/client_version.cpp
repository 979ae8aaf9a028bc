#include "gateway/codex_bridge/client_version.hpp"

#include "route/server_settings/load.hpp"

namespace dorv::codex_bridge {

CodexClientVersion::CodexClientVersion(Seed seed, Fetch fetch, Clock clock, Announce announce)
    : seed_(std::move(seed)),
      fetch_(std::move(fetch)),
      clock_(std::move(clock)),
      announce_(std::move(announce)) {}

std::string CodexClientVersion::current() {
  // The seed may load the settings document: once, outside the version lock.
  std::call_once(seeded_, [this] {
    std::string seeded = seed_ ? seed_() : std::string();
    std::lock_guard lock(version_mu_);
    version_ = std::move(seeded);
  });
  std::lock_guard lock(version_mu_);
  return version_;
}

std::string CodexClientVersion::get(bool refresh) {
  if (!refresh) return current();
  current();
  {
    std::lock_guard lock(refresh_mu_);
    const auto now = clock_();
    if (!last_refresh_ ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_refresh_).count() > 59) {
      last_refresh_ = now;
      if (auto fresh = fetch_ ? fetch_() : std::nullopt; fresh && !fresh->empty()) {
        if (announce_) announce_("refreshed Codex subscription client version to " + *fresh);
        std::lock_guard lock(version_mu_);
        version_ = std::move(*fresh);
      }
    }
  }
  return current();
}

std::string codex_client_version(bool refresh) {
  static CodexClientVersion resolver(
      [] { return server_settings::codex_compatibility().client_version; },
      [] { return server_settings::fetch_codex_client_version(); }, std::chrono::steady_clock::now,
      [](const std::string& message) { server_settings::log_verbose(message); });
  return resolver.get(refresh);
}

}  // namespace dorv::codex_bridge
