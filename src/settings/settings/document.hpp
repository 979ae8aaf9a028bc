#pragma once
// What the user settings document holds: the defaults every write fills in, the layered view, and
// the small structural helpers the writers share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings/file.hpp"

namespace dorv::settings {

// Appends every missing default key; never changes a present value, whatever its type.
void fill_settings_defaults(Document& doc);
std::vector<std::string> default_codex_config_overrides();

// The object under `key`, made one first: a non-object `value` becomes {}, a missing key is
// appended as {}, a non-object member is replaced in its place by {}.
Document& ensure_section(Document& value, std::string_view key);

// The defaults with `first`, then `second`, laid over them; null members never replace anything.
Document merge_settings_layers(const Document& first, const Document* second = nullptr);

// The value at a dotted path of nested objects, or nullptr.
const Document* find_path(const Document& doc, std::initializer_list<std::string_view> path);

}  // namespace dorv::settings
