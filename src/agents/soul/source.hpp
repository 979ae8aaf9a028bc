#pragma once
// Where a soul comes from: the text a user gives (a git remote, one markdown file over HTTP, a
// local folder or file) turned into its normal form and kind, or refused with one message line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::soul {

enum class SoulSourceKind : std::uint8_t { git = 0, http_file = 1, local_dir = 2, local_file = 3 };

// "git", "http_file", "local_dir" or "local_file".
std::string_view source_kind_name(SoulSourceKind kind);
// The kind of a JSON name; anything else is an error naming the four accepted names.
common::Result<SoulSourceKind> source_kind_from_name(std::string_view name);

struct ParsedSoulSource {
  std::string source;
  SoulSourceKind kind = SoulSourceKind::git;
};

// A relative local path resolves against `base`, never the process's current folder.
common::Result<ParsedSoulSource> parse_soul_source(std::string_view input,
                                                   const std::filesystem::path& base);

bool looks_like_scp_remote(std::string_view text);
bool is_valid_scp_remote(std::string_view text);
// Refuses a URL with a password in it (the message shows it masked); a user name alone is kept.
common::Result<void> validate_remote_url(std::string_view text,
                                         std::span<const std::string_view> schemes);
common::Result<SoulSourceKind> classify_http_source(std::string_view text);
common::Result<std::filesystem::path> expand_tilde(std::string_view text);

// The text with the password of a URL's user info replaced by "***": what is shown or logged.
std::string redact_source(std::string_view text);

}  // namespace dorv::soul
