#pragma once
// The dashboard's souls view: the configured souls and the organisation souls the cache holds
// from discovery, each with its persona file, staleness and skills. Reads only; never fails.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agents/soul/config.hpp"

namespace dorv::soul {

// One SoulStatusRow: scope, org (when present), name, source, soul_path (when on disk),
// auto_discovered, stale, skills (when any).
nlohmann::ordered_json configured_soul_row(const std::filesystem::path& home,
                                           const std::string& scope,
                                           const std::optional<std::string>& org,
                                           const SoulBinding& binding);
nlohmann::ordered_json collect_soul_status(const std::filesystem::path& home);

}  // namespace dorv::soul
