#pragma once
// `bash.block_cd`: whether a stray `cd` in a bash command may move the session. Kept apart from
// the layer reader so the user-settings accessors can share it without depending on the layers.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace dorv::settings {

enum class BlockCdSetting : std::uint8_t { Auto, On, Off };

// true / "true" / "always" / "strict" are On; false / "false" / "off" / "never" are Off; "auto" is
// Auto (texts trimmed, ASCII case folded); anything else is unrecognised.
std::optional<BlockCdSetting> parse_block_cd(const nlohmann::ordered_json& value);

}  // namespace dorv::settings
