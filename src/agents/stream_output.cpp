/*
 * Edits a harness command line in place so that a print run can stream JSON events. One function
 * adds the full set of flags when the user chose no format, the other adds only the verbose flag
 * when the user asked for stream-json. For the same backend_args at most one of them inserts,
 * since any `--output-format` stops the first and the second needs it.
 */
#include "agents/stream_output.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace dorv::stream_output {

bool add_stream_output_flags(std::vector<std::string>& argv, launch_plan::HarnessKind harness,
                             const std::vector<std::string>& backend_args) {
  static constexpr std::array<std::string_view, 7> kUserFormats = {
      "--output-format", "--json",         "--experimental-json", "--output-last-message", "-o",
      "--json-schema",   "--output-schema"};
  // Matches the bare name or `name=value`; the `=` test keeps a longer flag such as `--jsonx` from
  // counting as `--json`.
  for (const auto& arg : backend_args)
    for (auto name : kUserFormats)
      if (arg == name ||
          (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '='))
        return false;
  using H = launch_plan::HarnessKind;
  if (harness == H::Codex) {
    auto it = std::find(argv.begin(), argv.end(), "exec");
    if (it == argv.end()) return false;
    argv.insert(it + 1, "--json");
    return true;
  }
  if (harness == H::Claude) {
    auto it = std::find_if(argv.begin(), argv.end(),
                           [](const std::string& a) { return a == "--print" || a == "-p"; });
    if (it == argv.end()) return false;
    // Inserting before the print flag leaves whatever follows it, such as a prompt, in place.
    argv.insert(it, {"--output-format", "stream-json", "--verbose", "--include-partial-messages"});
    return true;
  }
  return false;
}

bool keep_stream_json_verbose(std::vector<std::string>& argv, launch_plan::HarnessKind harness,
                              const std::vector<std::string>& backend_args) {
  if (harness != launch_plan::HarnessKind::Claude) return false;
  bool stream_json = false;
  for (std::size_t i = 0; i < backend_args.size(); ++i) {
    const auto& arg = backend_args[i];
    // One found anywhere is enough, even after the format flag.
    if (arg == "--verbose") return false;
    stream_json = stream_json || arg == "--output-format=stream-json" ||
                  (arg == "--output-format" && i + 1 < backend_args.size() &&
                   backend_args[i + 1] == "stream-json");
  }
  if (!stream_json) return false;
  auto it = std::find_if(argv.begin(), argv.end(),
                         [](const std::string& a) { return a == "--print" || a == "-p"; });
  if (it == argv.end()) return false;
  argv.insert(it, "--verbose");
  return true;
}

}  // namespace dorv::stream_output
