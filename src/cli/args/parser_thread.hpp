#pragma once
// Building and parsing the command line never runs on the caller's thread: the root command is
// deep, so the work runs on a dedicated thread with an 8 MiB stack, joined before returning.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"

namespace dorv::args {

inline constexpr size_t kParserStackBytes = 8u * 1024u * 1024u;
inline constexpr const char* kParserThreadName = "dorv-arg-parser";

// Runs `work` on a fresh `dorv-arg-parser` thread and waits for it.
void run_on_parser_thread(const std::function<void()>& work);

// `dorv --version` (or `-V`) and nothing else: the version answer the parser gives, made without
// building the command tree or a parser thread (this is most of what a bare start costs).
std::optional<cli::Error> lone_version_request(const std::vector<std::string>& args);

// The pre-scanning entry: usage errors, help and version come back as values for the caller to
// report (`report_parse_error`).
cli::Result<Args> parse_from_on_parser_thread(std::vector<std::string> args);
// The plain entry: no pre-scan; everything comes back as a value, nothing is printed.
cli::Result<Args> try_parse_from_on_parser_thread(std::vector<std::string> args);
// The root command, built on the parser thread.
cli::Command command_on_parser_thread();

}  // namespace dorv::args
