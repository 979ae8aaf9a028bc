// The editor-command splitter (VISUAL, EDITOR, --editor) and the configuration TOML reader on
// outside text. The first byte picks: split a command (and quote its words back: the quoted line
// splits into the same words), quote NUL-separated words and split them again, or read a TOML
// configuration. Each must return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "vantor_api/config.hpp"

namespace config = vantor_api::config;

using dorv::fuzz::broken;

namespace {

void requote(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += config::quote_argument(w);
  }
  auto [again, open] = config::split_arguments(line);
  if (open) broken("quoted words leave a quote open");
  if (again != words) broken("quoted words do not split back into themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto words = config::parse_argument_source(text);
      if (words) requote(*words);
      break;
    }
    case 1: {
      std::vector<std::string> words;
      for (std::size_t start = 0; start <= text.size();) {
        const auto nul = text.find('\0', start);
        words.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
      }
      requote(words);
      break;
    }
    default:
      (void)config::parse_configuration(text);
      (void)vantor_api::toml_reader::parse_document(text);
  }
  return 0;
}
