/*
 * Classifies and cleans up written paths by their characters alone, without asking the file
 * system. normalize_path first picks the separator, lets already_normal return early for a path
 * that needs no change, and otherwise splits off the root or drive and rebuilds the rest step by
 * step. Both must agree on what a clean path is.
 */
#include "shell/shell_ast/paths.hpp"

#include <vector>

#include "common/ascii.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::shell_ast::paths {

namespace {
bool has_drive(std::string_view p) {
  return p.size() >= 2 && common::ascii::is_alpha(p[0]) && p[1] == ':';
}
bool is_sep(char c) {
  return c == '/' || c == '\\';
}
}  // namespace

// A drive letter is enough, so `C:a` counts as absolute although no separator follows the colon.
bool is_absolute_written(std::string_view p) {
  return (!p.empty() && is_sep(p[0])) || has_drive(p);
}

std::optional<std::string> expand_tilde(std::string_view t,
                                        const std::optional<std::string>& home) {
  if (!home || t.empty()) return std::nullopt;
  if (t == "~") return *home;
  // The separator is cut off with the tilde, so `~/a` passes on `a`. A form such as `~bob` falls
  // through to nothing.
  if (t.size() >= 2 && t[0] == '~' && is_sep(t[1])) {
    return command_words::resolve_against_cwd(*home, t.substr(2));
  }
  return std::nullopt;
}

namespace {

// True when the clean-up would give the text back as it is: no empty, "." or ".." step, and every
// separator already the one the result uses. Most paths the guards ask about are such.
bool already_normal(std::string_view p, char sep) {
  // An empty path is not normal, because its cleaned form is ".".
  if (p.empty()) return false;
  std::size_t i = 0;
  if (has_drive(p)) {
    if (p.size() == 2) return true;
    i = 2;
    if (is_sep(p[2])) {
      if (p[2] != sep) return false;
      i = 3;
    }
  } else if (is_sep(p[0])) {
    if (p[0] != sep) return false;
    i = 1;
  }
  if (i == p.size()) return true;
  std::size_t start = i;
  // j runs one past the end so that the last piece is tested too. A trailing separator leaves an
  // empty piece there, so `a/` is not normal.
  for (std::size_t j = i; j <= p.size(); ++j) {
    if (j < p.size() && !is_sep(p[j])) continue;
    if (j < p.size() && p[j] != sep) return false;
    const std::string_view piece = p.substr(start, j - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = j + 1;
  }
  return true;
}

}  // namespace

// Works on a stack of kept steps: `/a/./b/../c` keeps a, pushes b, pops it at `..`, pushes c and
// gives `/a/c`.
std::string normalize_path(std::string_view p) {
  const char sep = (has_drive(p) || p.find('\\') != std::string_view::npos) ? '\\' : '/';
  if (already_normal(p, sep)) return std::string(p);
  std::string prefix;
  std::string_view rest;
  if (has_drive(p)) {
    if (p.size() == 2) {
      return std::string(p);
    } else if (is_sep(p[2])) {
      prefix = std::string(p.substr(0, 2)) + "\\";
      rest = p.substr(3);
    } else {
      prefix = std::string(p.substr(0, 2));
      rest = p.substr(2);
    }
  } else if (!p.empty() && is_sep(p[0])) {
    // The root keeps the separator it was written with, even when sep is the other one.
    prefix = std::string(1, p[0]);
    rest = p.substr(1);
  } else {
    rest = p;
  }
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    const std::string_view piece = rest.substr(i, j - i);
    if (piece.empty() || piece == ".") {
      // dropped
    } else if (piece == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (prefix.empty()) {
        // A relative path must keep its leading `..`, so `../../x` stays as it is, while after a
        // root or drive the step is dropped and `/../x` becomes `/x`.
        kept.push_back(piece);
      }
    } else {
      kept.push_back(piece);
    }
    i = j + 1;
  }
  if (prefix.empty() && kept.empty()) return ".";
  std::string out = prefix;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(kept[k]);
  }
  return out;
}

}  // namespace dorv::shell_ast::paths
