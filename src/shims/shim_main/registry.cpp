#include "shims/shim_main/registry.hpp"

#include <algorithm>
#include <iterator>

#include "common/ascii.hpp"
#include "entry/multicall/multicall.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::shim_main::registry {

const std::vector<ShimSpec>& shim_table() {
  static const std::vector<ShimSpec> table = {
      {"python",
       {kAbiKey, "DORV_PYTHON_SHIM_TARGET"},
       {Folder::shims},
       ShimKind::Python,
       ShimFallback::Passthrough},
      {"python3",
       {kAbiKey, "DORV_PYTHON_SHIM_TARGET"},
       {Folder::shims},
       ShimKind::Python,
       ShimFallback::Passthrough},
      {"gh",
       {kAbiKey, "DORV_GH_SHIM_TARGET", "DORV_GH_SHIM_FAIL_FAST", "DORV_GH_READ_BROKER"},
       {Folder::rm_shim},
       ShimKind::Gh,
       ShimFallback::Passthrough},
      {"git",
       {kAbiKey, "DORV_GIT_SHIM_TARGET"},
       {Folder::rm_shim},
       ShimKind::Git,
       ShimFallback::Passthrough},
      {"rm",
       {kAbiKey, kSessionDirKey},
       {Folder::shims, Folder::rm_shim},
       ShimKind::Rm,
       ShimFallback::Passthrough},
      {"safe-rm", {}, {Folder::shims, Folder::rm_shim}, ShimKind::SafeRm, ShimFallback::Native},
      {"safe-mktemp",
       {},
       {Folder::shims, Folder::rm_shim},
       ShimKind::SafeMktemp,
       ShimFallback::Native},
  };
  return table;
}

std::optional<ShimSpec> shim_spec_for(std::string_view path) {
  auto stem = multicall::command_stem(path);
  if (!stem) return std::nullopt;
  // Every start asks this of its own name: a name no shim bears (dorv's own) is answered without
  // building the table, whose entries allocate.
  static constexpr std::string_view kNames[] = {"python", "python3", "gh",         "git",
                                                "rm",     "safe-rm", "safe-mktemp"};
  if (std::none_of(std::begin(kNames), std::end(kNames),
                   [&](std::string_view n) { return common::ascii::iequals(n, *stem); }))
    return std::nullopt;
  for (const auto& s : shim_table())
    if (common::ascii::iequals(s.name, *stem)) return s;
  return std::nullopt;
}

std::vector<std::string> folder_aliases(Folder f) {
  std::vector<std::string> out;
  for (const auto& s : shim_table())
    for (auto g : s.folders)
      if (g == f) out.emplace_back(s.name);
  return out;
}

namespace {
void write_entry(strict_json::Writer& w, const ShimSpec& s) {
  w.begin_object();
  w.field("name", s.name);
  w.field("fallback", s.fallback == ShimFallback::Native ? "Native" : "Passthrough");
  w.key("session_keys");
  w.begin_array();
  for (auto k : s.session_keys) w.value(k);
  w.end_array();
  w.end_object();
}
}  // namespace

std::string registry_entry_json(const ShimSpec& spec) {
  strict_json::Writer w;
  write_entry(w, spec);
  return w.take();
}

std::string registry_document() {
  strict_json::Writer w;
  w.begin_object();
  w.field("abi_key", kAbiKey);
  w.field("abi", kAbi);
  w.field("session_dir_key", kSessionDirKey);
  w.key("shims");
  w.begin_array();
  for (const auto& s : shim_table()) write_entry(w, s);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace dorv::shim_main::registry
