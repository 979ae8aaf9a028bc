#pragma once
// `dorv grind-scripts`: finds the repository's own lint and test scripts at its root and renders
// the section of the grind procedure that names them, the files that tell their modes and the
// one question to ask the user.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::grind_scripts {
// Pieces between separators (whitespace, quotes, parentheses, ";" and the backtick); pieces may
// be empty.
std::vector<std::string_view> split_words(std::string_view text);
// The non-empty runs between Unicode white space.
std::vector<std::string_view> white_space_words(std::string_view text);

struct ScriptEntry {
  std::string name;
  std::optional<std::string> content;  // none when it cannot be read as UTF-8 text
  bool executable = false;
};
struct Detection {
  std::vector<ScriptEntry> entries;
  std::set<std::string> referenced;
  bool windows = true;
};
struct SelectedScript {
  std::string base;
  std::string name;
  std::string command;
  std::vector<std::string> files;
};

Detection detect_scripts(const std::filesystem::path& root, bool windows);
std::vector<std::string> referenced_files(std::string_view text);
std::optional<SelectedScript> select_script(const Detection& detection, std::string_view base);
std::string script_command(const ScriptEntry& entry, bool windows);
std::string render_scripts_section(const Detection& detection);
// Always 0: nothing here fails.
int run_grind_scripts_command();
}  // namespace dorv::grind_scripts
