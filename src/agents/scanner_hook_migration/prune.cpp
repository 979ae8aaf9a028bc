#include "agents/scanner_hook_migration/prune.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace dorv::scanner_hook_migration {

bool keep_hook_entry(const Json& entry, const IsScannerEntry& is_scanner, PruneState& state,
                     const std::string& record) {
  if (!is_scanner(entry)) return true;
  state.removed = true;
  static constexpr std::string_view kSuffix = "; exit $LASTEXITCODE";
  if (entry.is_object())
    if (auto c = entry.find("command"); c != entry.end() && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      if (text.size() > 19 && text.ends_with(kSuffix)) state.powershell_form = true;
    }
  if (std::find(state.recorded.begin(), state.recorded.end(), record) == state.recorded.end())
    state.recorded.push_back(record);
  return false;
}

void prune_scanner_hooks(std::vector<Json>& entries, const IsScannerEntry& is_scanner) {
  std::erase_if(entries, [&](const Json& e) { return is_scanner(e); });
}

}  // namespace dorv::scanner_hook_migration
