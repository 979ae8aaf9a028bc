#pragma once
// The rule that keeps credential prompts specific: a title or label made only of generic words
// ("enter your API key") could be shown by anything, so it is refused.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::secret_prompt_text {

inline constexpr std::string_view kGenericPromptMessage =
    "Supply a specific credential and service/host in --title, and explain why it is needed and "
    "where to find it in --label (or --message); generic credential prompts are unsafe.";

// The trimmed text, or an error: "invalid UTF-8" for malformed bytes, kGenericPromptMessage when
// no word lies outside the generic words (or there is no word at all).
common::Result<std::string> validate_prompt_text(std::string_view raw);

}  // namespace dorv::secret_prompt_text
