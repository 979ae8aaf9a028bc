#pragma once
// Small terminal choices: options, a cursor, the list view drawn for them, and the launch setup
// scope prompt; the one rule for yes/no answers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/selector/selector.hpp"

namespace dorv::preference {

struct ChoiceOption {
  std::string label;
  std::string description;
  std::uint8_t value = 0;
};

struct ChoicePrompt {
  std::vector<ChoiceOption> options;  // never empty
  std::size_t cursor = 0;
  std::uint8_t escape_value = 0;
};

inline constexpr std::uint8_t kScopeSessionOnly = 0;
inline constexpr std::uint8_t kScopeGlobal = 1;

ChoicePrompt launch_scope_prompt();
selector::ListView launch_scope_view(const ChoicePrompt& prompt);
std::vector<selector::ListEntry> option_entries(const ChoicePrompt& prompt);
// The value after `current`, wrapping; an unknown value counts as the first option.
std::uint8_t next_choice(const std::vector<ChoiceOption>& options, std::uint8_t current);

// Runs the prompt on the terminal: keys from `in`, drawing on `out` (standard error).
common::Result<std::uint8_t, common::IoError> prompt_launch_preference(int in, int out,
                                                                       ChoicePrompt& prompt);

// "y"/"yes" in any ASCII case are yes; blank is the default; everything else is no.
bool parse_yes_no_answer(std::string_view line, bool default_is_no);

}  // namespace dorv::preference
