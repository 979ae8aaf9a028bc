// Arbitrary bytes through all three analysers: each must return, and what it returns must keep
// the model's invariants (every command has words, one source per word, bounded depth).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/shell_ast/words.hpp"

using namespace dorv::shell_ast;

namespace {

void check(const ParsedShellCommand& p) {
  for (const auto& c : p.commands) {
    if (c.words.empty() || c.words.size() != c.word_sources.size()) __builtin_trap();
    if (c.substitution_depth > 8) __builtin_trap();
    if (c.pipeline && (c.pipeline->stages < 2 || c.pipeline->stage >= c.pipeline->stages)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ShellEnvSeed seed{
      "/w", {{"HOME", "/h"}, {"USERPROFILE", "C:\\Users\\me"}, {"PATH", "/bin"}, {"X", "a b"}}};
  // The first byte picks the dialect: one analyser per run keeps each run short, and a mutation
  // of that byte moves an input to another analyser.
  if (size == 0) return 0;
  static constexpr ShellDialect kDialects[] = {ShellDialect::Bash, ShellDialect::PowerShell,
                                               ShellDialect::Cmd};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(words::analyze_command(text, kDialects[data[0] % 3], seed));
  return 0;
}
