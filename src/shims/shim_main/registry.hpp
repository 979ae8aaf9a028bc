#pragma once
// The shim table: every shim is the one executable under another name, so the name is the whole
// configuration. Each row names the command, the session variables that configure it, the shim
// folders it is installed in, and what it does without a session.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shim_main::registry {

enum class ShimKind { Python, Gh, Git, Rm, SafeRm, SafeMktemp };
enum class ShimFallback { Passthrough, Native };
enum class Folder { shims = 0, rm_shim = 1 };

struct ShimSpec {
  std::string_view name;
  std::vector<std::string_view> session_keys;
  std::vector<Folder> folders;
  ShimKind kind;
  ShimFallback fallback;
};

inline constexpr std::string_view kAbiKey = "DORV_SHIM_ABI";
inline constexpr std::string_view kAbi = "1";
inline constexpr std::string_view kSessionDirKey = "DORV_RM_SHIM_DIR";

const std::vector<ShimSpec>& shim_table();
// The row whose name equals the command stem of `path`, ignoring ASCII case.
std::optional<ShimSpec> shim_spec_for(std::string_view path);
// The alias names of one folder, in table order.
std::vector<std::string> folder_aliases(Folder f);
std::string registry_entry_json(const ShimSpec& spec);
// One compact line: {"abi_key":...,"abi":"1","session_dir_key":...,"shims":[...]}.
std::string registry_document();

}  // namespace dorv::shim_main::registry
