/*
 * Reads one JSON value as the three-way block_cd setting, taking booleans directly and strings by
 * their folded text.
 */
#include "settings/settings/block_cd.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/settings/names.hpp"

namespace dorv::settings {

std::optional<BlockCdSetting> parse_block_cd(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? BlockCdSetting::On : BlockCdSetting::Off;
  // Numbers, null, arrays and objects stop here, so get_ref below meets only strings. " Strict "
  // is then folded to "strict" and gives On.
  if (!value.is_string()) return std::nullopt;
  auto text =
      common::ascii::lower(common::utf8::trim_white_space(value.get_ref<const std::string&>()));
  if (text == "auto") return BlockCdSetting::Auto;
  if (text == "true" || text == "always" || text == "strict") return BlockCdSetting::On;
  if (text == "false" || text == "off" || text == "never") return BlockCdSetting::Off;
  return std::nullopt;
}

}  // namespace dorv::settings
