#pragma once
// `dorv gate <lane>`: the repository's own format, lint and test tools in one fixed order, each
// tool's output kept in a log, and one JSON report of what passed and what failed first.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "cli/cli/tool_args.hpp"

namespace dorv::gate {

struct GateElement {
  std::string id;    // "fmt", "clippy", "nextest", "cargo-test", "ruff", "pytest", ...
  std::string kind;  // "lint" or "test"
  std::vector<std::string> argv;
};

// The elements for a repository folder, lint elements first.
std::vector<GateElement> gate_elements(const std::filesystem::path& repo);
// The first line of a failed element's output that names an error, cut to 240 characters.
std::optional<std::string> first_error(std::string_view output);

// The report (keys in their fixed order), or an error whose message the caller prints.
common::Result<nlohmann::ordered_json> run(const cli::GateArgs& args);

}  // namespace dorv::gate
