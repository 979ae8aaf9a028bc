/*
 * Looks for lint and test scripts at a repository root and prints instructions built from them.
 * Detection does the file system work: it reads the candidates and keeps those mentioned paths
 * that exist. Selection then takes one script per base name by suffix order, and rendering turns
 * the result into commands, a reading list and one question. Both later steps use only the
 * Detection value, so it must be filled first.
 */
#include "workflow/grind_scripts.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"

namespace dorv::grind_scripts {
// Text with n separators gives n + 1 pieces, so empty text gives one empty piece, and `a "b"`
// gives a, an empty piece, b and an empty piece. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
           c == '\'' || c == '(' || c == ')' || c == ';' || c == '`';
  };
  // Running one step past the end flushes the last piece without a second push after the loop.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || sep(text[i])) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
}  // namespace dorv::grind_scripts

namespace dorv::grind_scripts {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBases[] = {"lint", "test"};
// The order is the precedence in select_script. detect_scripts also walks this list on either
// platform, so it must keep containing the suffixes in kUnixSuffixes.
constexpr std::string_view kWindowsSuffixes[] = {".bat", ".ps1", "", ".sh"};
constexpr std::string_view kUnixSuffixes[] = {"", ".sh"};
constexpr std::string_view kExtensions[] = {".py",  ".sh", ".bash", ".bat",
                                            ".ps1", ".js", ".ts",   ".mjs"};
// A script is a small text; a bigger file is read as having no text.
constexpr std::size_t kMaxScriptBytes = common::kMiB;

// The error_code overload turns a failed lookup into false instead of an exception; a directory
// named `lint` is false too.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool module_name(std::string_view w) {
  if (w.empty()) return false;
  // The cast matters: passing a negative char to std::isalnum is undefined, and bytes of non-ASCII
  // text may be negative.
  for (char c : w)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return false;
  return true;
}

// The pointer goes into `d.entries` and is valid only while that vector is unchanged.
const ScriptEntry* find_entry(const Detection& d, const std::string& name) {
  for (const auto& e : d.entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

std::vector<std::string_view> white_space_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    // A length of 0 means no white space starts here; otherwise the whole multi-byte character is
    // skipped, so no part of it ends up in a word.
    if (std::size_t len = common::utf8::white_space_len(s, i)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Guesses paths from the words of a script, in order of first mention and without duplicates.
// Nothing is checked on disk here; callers filter the result.
std::vector<std::string> referenced_files(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const auto line = common::utf8::trim_white_space(text.substr(start, nl - start));
    start = nl + 1;
    // Comment lines are skipped, but a `#!` line is kept because it can name a file as well.
    if (!(line.starts_with('#') && !line.starts_with("#!"))) {
      const auto words = white_space_words(line);
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "-m") {
          if (i + 1 < words.size() && module_name(words[i + 1])) {
            std::string m(words[i + 1]);
            // A Python module can be a file or a package, so `-m tools.lint` adds both
            // tools/lint.py and tools/lint/__main__.py.
            std::replace(m.begin(), m.end(), '.', '/');
            add(m + ".py");
            add(m + "/__main__.py");
          }
          continue;
        }
        std::string w(words[i]);
        while (!w.empty() && (w.back() == '&' || w.back() == ',' || w.back() == '|')) w.pop_back();
        // Slashes are unified before the prefix test, so `.\ci\run.ps1,` loses its comma above and
        // ends as ci/run.ps1.
        w = path_norm::to_forward_slashes(w);
        if (w.starts_with("./")) w.erase(0, 2);
        // Drops comments, variables, options and absolute paths; the next test drops parent paths,
        // URLs, assignments and drive letters. What stays is meant to be relative to the root.
        if (w.empty() || w[0] == '#' || w[0] == '$' || w[0] == '-' || w[0] == '/') continue;
        if (w.find("..") != std::string::npos || w.find("://") != std::string::npos ||
            w.find('=') != std::string::npos || w.find(':') != std::string::npos)
          continue;
        // A bare word needs a known extension: `check.py` counts, `pytest` does not, and
        // `src/tests` counts for its slash.
        bool counts = w.find('/') != std::string::npos;
        for (auto ext : kExtensions) counts = counts || w.ends_with(ext);
        if (counts) add(std::move(w));
      }
    }
    if (nl == text.size()) break;
  }
  return out;
}

Detection detect_scripts(const fs::path& root, bool windows) {
  Detection d;
  d.windows = windows;
  for (auto base : kBases)
    for (auto suffix : kWindowsSuffixes) {
      const std::string name = std::string(base) + std::string(suffix);
      const auto path = root / name;
      if (!regular_file(path)) continue;
      ScriptEntry e{name, std::nullopt, false};
      // On a failed read or invalid UTF-8 the entry stays without content, so the script can still
      // be selected but contributes no references.
      if (auto text = common::read_file(path, kMaxScriptBytes); text && common::utf8::valid(*text))
        e.content = std::move(*text);
      d.entries.push_back(std::move(e));
    }
  // Only the scripts' own text is searched, not the files they mention. The returned strings own
  // their data, so the temporary from value_or may end before the loop body runs.
  for (const auto& e : d.entries)
    for (auto& p : referenced_files(e.content.value_or("")))
      if (regular_file(root / p)) d.referenced.insert(std::move(p));
  return d;
}

// The extension alone decides. A name without one runs through bash, so `lint` gives `bash
// ./lint`.
std::string script_command(const ScriptEntry& e, bool) {
  if (e.name.ends_with(".bat")) return "cmd /c " + e.name;
  if (e.name.ends_with(".ps1")) return "pwsh -File " + e.name;
  return "bash ./" + e.name;
}

// The first suffix with an entry wins: with both `test.bat` and `test` present, the Windows order
// picks `test.bat` and the Unix order picks `test`.
std::optional<SelectedScript> select_script(const Detection& d, std::string_view base) {
  const auto* suffixes = d.windows ? std::begin(kWindowsSuffixes) : std::begin(kUnixSuffixes);
  const auto* end = d.windows ? std::end(kWindowsSuffixes) : std::end(kUnixSuffixes);
  for (; suffixes != end; ++suffixes) {
    const std::string name = std::string(base) + std::string(*suffixes);
    const auto* e = find_entry(d, name);
    if (!e) continue;
    // The script itself leads the file list, so the list is never empty and a script that mentions
    // itself is not listed twice.
    SelectedScript s{std::string(base), name, script_command(*e, d.windows), {name}};
    for (auto& p : referenced_files(e->content.value_or("")))
      if (d.referenced.contains(p) && std::find(s.files.begin(), s.files.end(), p) == s.files.end())
        s.files.push_back(std::move(p));
    return s;
  }
  return std::nullopt;
}

std::string render_scripts_section(const Detection& d) {
  std::string out = "## Lint and test scripts (rendered by `dorv grind-scripts`)\n\n";
  std::vector<SelectedScript> found;
  for (auto base : kBases)
    if (auto s = select_script(d, base)) found.push_back(std::move(*s));
  if (found.empty())
    return out +
           "No ./lint or ./test detected at the repo root. Skip the scripts question; the "
           "planner's verify commands stand.\n";
  // Lint and test may mention the same helper, so the lists are merged with each path kept once.
  std::vector<std::string> files;
  for (const auto& s : found) {
    out += "- " + s.base + ": `" + s.command + "`\n";
    for (const auto& f : s.files)
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  }
  out += "- read for modes: ";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? ", `" : "`") + files[i] + "`";
  out +=
      "\n\nRead each listed file to find the scripts' user-facing modes: flags the script accepts "
      "that change what runs, such as `--integration` or `--full`. Ignore flags a script passes to "
      "its own tools (`uv`, `cargo`, `pip`, `pytest` options). Offer at most four modes, each with "
      "a short description from the script's help text or comments. Never execute the scripts to "
      "discover modes.\n\n";
  std::string names;
  for (std::size_t i = 0; i < found.size(); ++i)
    names += (i ? " and `./" : "`./") + found[i].name + "`";
  out += "Ask the user exactly once per run, as one combined question:\n\n> Found " + names +
         (found.size() == 1 ? ". Run it before each push?\n" : ". Run them before each push?\n");
  const std::string modes = " `<mode>` (one option per mode found, with its description)";
  // kBases has two names and the empty case has returned, so the other branch means exactly one
  // script. A third base would need new wording here.
  if (found.size() == 2) {
    out += "> - Lint and test\n> - Lint and test" + modes + "\n> - Lint only / Test only\n";
  } else {
    const std::string label = found[0].base == "lint" ? "Lint" : "Test";
    out += "> - " + label + "\n> - " + label + modes + "\n";
  }
  return out + "> - Neither (use the planner's verify commands)\n";
}

int run_grind_scripts_command() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const auto section = render_scripts_section(detect_scripts(path_norm::find_git_root(cwd), true));
  std::fwrite(section.data(), 1, section.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace dorv::grind_scripts
