// Argument vectors (NUL-separated words, as a shell or a hook hands them over) through the
// command-line parser with dorv's real root command. Each parse must return a record or an error
// with a text, and an error must render.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/args.hpp"
#include "fuzz_support.hpp"

using dorv::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once: the root command is the same for every input.
  static const dorv::cli::Command root = dorv::args::root_command();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words{"dorv"};
  for (std::size_t start = 0; start < text.size();) {
    const auto nul = text.find('\0', start);
    words.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  auto m = dorv::cli::try_get_matches(root, words);
  if (!m) {
    if (m.error().render().empty()) broken("a parse error renders as nothing");
    return 0;
  }
  auto args = dorv::args::from_arg_matches(*m);
  if (!args && args.error().render().empty()) broken("an argument error renders as nothing");
  return 0;
}
