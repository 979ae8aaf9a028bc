#pragma once
// handover-registry.json: originator pids whose processes the periodic orphan sweep spares.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include "common/error.hpp"

namespace dorv::daemon::handover_registry {

std::set<std::uint32_t> load(const std::filesystem::path& state);
common::Result<void, std::error_code> save(const std::filesystem::path& state,
                                           const std::set<std::uint32_t>& ids);
void register_pid(const std::filesystem::path& state, std::uint32_t pid);
void retain(const std::filesystem::path& state, const std::set<std::uint32_t>& live);

}  // namespace dorv::daemon::handover_registry
