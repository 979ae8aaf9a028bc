#pragma once
// The one reader of environment variables. Children never inherit a process-wide setenv: they get
// an explicit environment built from a snapshot, so reads here never race a writer.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common::env {

// The variable's value, or nullopt when unset.
std::optional<std::string> get(std::string_view name);
// The value, or nullopt when unset or empty (most DORV_ variables treat empty as unset).
std::optional<std::string> get_nonempty(std::string_view name);
// True when the variable is exactly "1".
bool is_one(std::string_view name);
// A copy of the whole environment, sorted by name.
std::map<std::string, std::string> snapshot();

}  // namespace common::env
