#pragma once
// Pruning the program's scanner hook out of one hook list, with the bookkeeping the migration of
// an agent's settings reports. Which entries are the scanner hook is the caller's test.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::scanner_hook_migration {

using Json = nlohmann::ordered_json;
using IsScannerEntry = std::function<bool(const Json& entry)>;

struct PruneState {
  bool removed = false;
  bool powershell_form = false;  // a removed command ended in "; exit $LASTEXITCODE"
  std::vector<std::string> recorded;
};

// Whether to keep one entry; a scanner entry is dropped and recorded (the caller's text once).
bool keep_hook_entry(const Json& entry, const IsScannerEntry& is_scanner, PruneState& state,
                     const std::string& record);
// Removes every scanner entry in place, keeping the order of the rest.
void prune_scanner_hooks(std::vector<Json>& entries, const IsScannerEntry& is_scanner);

}  // namespace dorv::scanner_hook_migration
