#pragma once
// The argument pre-scan: sorts a user's command line into dorv's own words and the backend
// harness's words before the parser sees it, and completes the record afterwards.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args/args.hpp"
#include "common/error.hpp"

namespace dorv::args {

// The prefix with which the supported providers' secret API keys begin.
inline constexpr std::string_view kApiKeyPrefix = "sk-";

// True for a text that looks like a provider API key (see kApiKeyPrefix).
bool looks_like_api_key(std::string_view text);
// Splits at runs of Unicode white space, dropping empty pieces.
void push_whitespace_pieces(std::vector<std::string>& out, std::string_view text);
bool has_whitespace(std::string_view text);

bool command_knows_long(const cli::Command& cmd, std::string_view name);
const cli::Arg* find_root_option(const std::vector<cli::Arg>& options, std::string_view long_name);
std::set<std::string> collect_long_spellings(const std::vector<cli::Arg>& options);
void collect_visible_subcommand_names(const std::vector<cli::Command>& subs,
                                      std::set<std::string>& out);
void collect_long_option_spellings(const std::vector<cli::Arg>& options,
                                   std::set<std::string>& out);
void move_api_key_from_backend_args(Args& a);

// Antigravity translation: (own list, Antigravity list) or a message.
struct AntigravitySplit {
  std::vector<std::string> own, agy;
};
bool is_antigravity_word(std::string_view text);
common::Result<AntigravitySplit> translate_antigravity_args(const std::vector<std::string>& args);

// The pre-scan and parse; errors (usage, help, version) come back as values, already rendered
// against the root command.
cli::Result<Args> try_parse_with_prescan(const std::vector<std::string>& args);
// Reports the error like the command line does (usage on standard error, help and version on
// standard output, both flushed) and gives the exit code: 2, or 0 for help/version.
int report_parse_error(const cli::Error& e);

// The pre-scan's two tables of root options: those that take a value and those that stand alone.
// Every root option is in one of them, or the pre-scan would sort its words wrongly.
const std::vector<std::string_view>& prescan_value_flags();
const std::vector<std::string_view>& prescan_boolean_flags();

// POSIX shell quoting of one word, as the misplaced-global message shows it.
std::string shell_quote(std::string_view word);

}  // namespace dorv::args
