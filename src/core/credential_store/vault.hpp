#pragma once
// The native credential vault: the desktop's Secret Service, reached through libsecret, which is
// opened on the first vault call only so that no start of dorv pays for GLib. Where no session
// bus or no Secret Service answers (a server, CI), every call fails and the store falls back.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::credential_store {

// Absent: no vault on this machine (no session bus, no library, no Secret Service on the bus),
// so nothing can be kept there; Failed: a vault is there but the call did not succeed.
enum class VaultStatus : std::uint8_t { Ok, NotFound, Absent, Failed };

struct VaultRead {
  VaultStatus status = VaultStatus::Absent;
  std::string secret;  // set when status is Ok
};

// The largest secret offered to the vault; a longer one counts as a failed write, so it lands in
// the fallback file and stays readable there.
inline constexpr std::size_t kVaultBlobCap = 16 * 1024;

// How long one vault call may take before it is cancelled and counts as failed (a locked
// keyring waiting on an unlock prompt must not block a launch, a hook or the gateway).
inline constexpr std::chrono::seconds kVaultCallDeadline{5};

// Each entry carries the attributes service and account; its label is "<service>/<account>".
VaultRead vault_read(std::string_view service, std::string_view account);
VaultStatus vault_write(std::string_view service, std::string_view account,
                        std::string_view secret);
VaultStatus vault_delete(std::string_view service, std::string_view account);

}  // namespace dorv::credential_store
