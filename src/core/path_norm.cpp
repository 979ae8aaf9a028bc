#include "core/path_norm.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::path_norm {

namespace {

// Lossy UTF-8 text of a path: every invalid byte becomes U+FFFD.
std::string lossy(const Path& p) {
  return common::utf8::lossy(p.native());
}

bool has_drive(std::string_view s) {
  return s.size() >= 2 && common::ascii::is_alpha(s[0]) && s[1] == ':';
}

bool windows_form(std::string_view s) {
  return has_drive(s) || s.find('\\') != std::string_view::npos;
}

enum class CompKind { Prefix, Root, CurDir, ParentDir, Normal };
// A component's text points into the path text it was split from.
struct Comp {
  CompKind kind;
  std::string_view text;
};

// Splits a path into components: the Windows grammar for Windows-spelled text, POSIX otherwise.
std::vector<Comp> components(std::string_view s) {
  std::vector<Comp> out;
  const bool win = windows_form(s);
  bool verbatim = false;
  std::size_t i = 0;
  auto is_sep = [&](char c) { return c == '\\' || (c == '/' && (!win || !verbatim)); };
  if (win) {
    auto take_until_sep = [&](std::size_t from) {
      std::size_t j = from;
      while (j < s.size() && s[j] != '\\' && (verbatim || s[j] != '/')) ++j;
      return j;
    };
    if (s.substr(0, 4) == "\\\\?\\") {
      verbatim = true;
      std::size_t j;
      if (s.substr(4, 4) == "UNC\\") {
        j = take_until_sep(8);                        // server
        if (j < s.size()) j = take_until_sep(j + 1);  // share
      } else if (s.size() >= 6 && has_drive(s.substr(4)) && (s.size() == 6 || s[6] == '\\')) {
        j = 6;
      } else {
        j = take_until_sep(4);
      }
      out.push_back({CompKind::Prefix, s.substr(0, j)});
      i = j;
    } else if (s.size() >= 4 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/') &&
               s[2] == '.' && (s[3] == '\\' || s[3] == '/')) {
      const std::size_t j = take_until_sep(4);
      out.push_back({CompKind::Prefix, s.substr(0, j)});
      i = j;
    } else if (s.size() >= 3 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/') &&
               s[2] != '\\' && s[2] != '/') {
      std::size_t j = take_until_sep(2);
      if (j < s.size()) j = take_until_sep(j + 1);
      out.push_back({CompKind::Prefix, s.substr(0, j)});
      i = j;
    } else if (has_drive(s)) {
      out.push_back({CompKind::Prefix, s.substr(0, 2)});
      i = 2;
    }
  }
  if (i < s.size() && is_sep(s[i])) {
    out.push_back({CompKind::Root, {}});
    ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    const std::string_view piece = s.substr(i, j - i);
    if (piece.empty()) {
    } else if (piece == ".") {
      if (first && out.empty()) out.push_back({CompKind::CurDir, "."});
    } else if (piece == "..") {
      out.push_back({CompKind::ParentDir, ".."});
    } else {
      out.push_back({CompKind::Normal, piece});
    }
    first = false;
    i = j + 1;
  }
  return out;
}

std::string rebuild(const std::vector<Comp>& comps, char sep) {
  std::string out;
  std::size_t need = 0;
  for (const auto& c : comps) need += c.text.size() + 1;
  out.reserve(need);
  bool need_sep = false;
  for (const auto& c : comps) {
    switch (c.kind) {
      case CompKind::Prefix:
        out += c.text;
        break;
      case CompKind::Root:
        out.push_back(sep);
        need_sep = false;
        continue;
      default:
        if (need_sep) out.push_back(sep);
        out += c.text;
        need_sep = true;
        continue;
    }
  }
  return out;
}

// display_path_slashes of a path whose text is `s` (valid UTF-8 already).
std::string display_slashes_text(std::string s) {
  if (s.size() >= 8 && s.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    s = "\\\\" + s.substr(8);
  } else if (s.size() >= 4 && s.compare(0, 4, "\\\\?\\") == 0) {
    s = s.substr(4);
  }
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

Path strip_verbatim_prefix(const Path& p) {
  const std::string s = lossy(p);
  if (s.size() >= 8 && s.compare(0, 8, "\\\\?\\UNC\\") == 0) return Path("\\\\" + s.substr(8));
  if (s.size() >= 6 && s.compare(0, 4, "\\\\?\\") == 0 &&
      has_drive(std::string_view(s).substr(4)) && (s.size() == 6 || s[6] == '\\')) {
    return Path(s.substr(4));
  }
  return p;
}

std::string to_forward_slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string display_path_slashes(const Path& p) {
  return display_slashes_text(lossy(p));
}

namespace {

// lexical_normalize of the lossy text of a path, as text.
std::string lexical_text(std::string_view s) {
  std::vector<Comp> kept;
  for (auto& c : components(s)) {
    if (c.kind == CompKind::CurDir) continue;
    if (c.kind == CompKind::ParentDir && !kept.empty() && kept.back().kind == CompKind::Normal) {
      kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  return rebuild(kept, windows_form(s) ? '\\' : '/');
}

}  // namespace

Path lexical_normalize(const Path& p) {
  return Path(lexical_text(lossy(p)));
}

std::string path_match_key(const Path& p) {
  const std::string s = lossy(p);
  // The text road of display_path_slashes(lexical_normalize(p)): a normalised text is valid UTF-8
  // already, so no path object is built in between.
  std::string key = display_slashes_text(lexical_text(s));
  if (windows_form(s)) key = common::ascii::lower(key);
  // A trailing separator names the same folder (`c:/repo/` and `C:\Repo`), except a bare root.
  while (key.size() > 1 && key.back() == '/' && !(key.size() == 3 && key[1] == ':')) key.pop_back();
  return key;
}

common::Result<Path, std::error_code> canonicalize(const Path& p) {
  std::error_code ec;
  Path c = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(ec);
  return strip_verbatim_prefix(c);
}

common::Result<Path, std::error_code> canonicalize_owned(Path p) {
  return canonicalize(p);
}

struct LenientMemo::Table {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The canonical text of each path asked about; none when it does not exist. Text, not path
  // objects: the walk up the folders asks after many prefixes and splits none of them.
  std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> canonical;
};

Step step_below_canonical(const std::string& path) {
  char one;
  if (::readlink(path.c_str(), &one, 1) >= 0) return Step::other;
  if (errno == EINVAL) return Step::plain;
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return Step::missing;
  return Step::other;
}

namespace {
thread_local LenientMemo::Table* memo_table = nullptr;

std::optional<Path> canonical_or_none(const Path& p) {
  // A relative path names another place after a change of folder: only absolute ones are kept.
  if (!memo_table || !p.is_absolute()) {
    auto c = canonicalize(p);
    return c ? std::optional<Path>(std::move(*c)) : std::nullopt;
  }
  auto [it, fresh] = memo_table->canonical.try_emplace(p.native());
  if (fresh) {
    if (auto c = canonicalize(p)) it->second = std::move(c->native());
  }
  if (!it->second) return std::nullopt;
  return Path(*it->second);
}

enum class Found { yes, no, unsure };

// realpath(3) of one prefix into `out`; apart, so that its path buffer is not a page of stack in
// every frame of the memo's walk up the folders.
[[gnu::noinline]] bool realpath_into(const std::string& prefix, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(prefix.c_str(), buf)) return false;
  out = buf;
  return true;
}

// realpath(3) of one prefix, remembered under a memo. `unsure` when the answer is not a plain
// missing or unreadable step (the general walk then decides).
Found real_prefix(std::string_view prefix, std::string& out) {
  if (memo_table) {
    if (auto it = memo_table->canonical.find(prefix); it != memo_table->canonical.end()) {
      if (!it->second) return Found::no;
      out = *it->second;
      return Found::yes;
    }
    // The folder above from the memo (or found the same way), then one readlink for the last
    // step: the folders every path of a decision shares are looked at once.
    const auto cut = prefix.rfind('/');
    std::string parent = "/";
    const Found above = cut == 0 ? Found::yes : real_prefix(prefix.substr(0, cut), parent);
    if (above == Found::no) {
      memo_table->canonical.emplace(prefix, std::nullopt);
      return Found::no;
    }
    if (above == Found::yes) {
      std::string candidate = parent == "/" ? std::string() : std::move(parent);
      candidate.append(prefix.substr(cut));
      const Step step = step_below_canonical(candidate);
      if (step == Step::plain) {
        memo_table->canonical.emplace(prefix, candidate);
        out = std::move(candidate);
        return Found::yes;
      }
      if (step == Step::missing) {
        memo_table->canonical.emplace(prefix, std::nullopt);
        return Found::no;
      }
      // A link: resolved whole below.
    }
  }
  if (realpath_into(std::string(prefix), out)) {
    // A resolved name with a backslash reads as Windows text to the lexical rules.
    if (out.find('\\') != std::string::npos || !common::utf8::valid(out)) return Found::unsure;
    if (memo_table) memo_table->canonical.emplace(prefix, out);
    return Found::yes;
  }
  if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) return Found::unsure;
  if (memo_table) memo_table->canonical.emplace(prefix, std::nullopt);
  return Found::no;
}

// The longest existing prefix of a plain path resolved once, the rest appended as it stands.
std::optional<std::string> lenient_plain(std::string_view s) {
  std::string_view prefix = s;
  std::string real;
  for (;;) {
    const Found f = real_prefix(prefix, real);
    if (f == Found::unsure) return std::nullopt;
    if (f == Found::yes) {
      if (prefix.size() == s.size()) return real;
      if (real != "/") real.push_back('/');
      real.append(s.substr(prefix.size() + 1));
      return real;
    }
    const auto cut = prefix.rfind('/');
    if (cut == 0) return std::nullopt;  // not even the first folder: the general rule decides
    prefix = prefix.substr(0, cut);
  }
}
}  // namespace

// The lexical steps of the general walk change nothing in a plain path, so the longest existing
// prefix can be found on the text.
namespace {

// The step check of both forms below; `ascii` tells whether the text had no byte over 0x7f.
bool plain_steps(std::string_view s, bool& ascii) {
  if (s.size() < 2 || s[0] != '/' || s.back() == '/') return false;
  ascii = true;
  std::size_t step = 1;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    const char c = i < s.size() ? s[i] : '/';
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c == '\\') return false;
    if (c != '/') continue;
    const std::string_view piece = s.substr(step, i - step);
    if (piece.empty() || piece == "." || piece == "..") return false;
    step = i + 1;
  }
  return true;
}

}  // namespace

bool plain_absolute_steps(std::string_view s) {
  bool ascii = true;
  return plain_steps(s, ascii);
}

bool plain_absolute(std::string_view s) {
  // One pass over the steps; the UTF-8 check only for text that is not ASCII.
  bool ascii = true;
  return plain_steps(s, ascii) && (ascii || common::utf8::valid(s));
}

LenientMemo::LenientMemo() : table_(new Table), outer_(memo_table) {
  memo_table = table_;
}

LenientMemo::~LenientMemo() {
  memo_table = outer_;
  delete table_;
}

std::optional<std::string> canonicalize_lenient_plain(std::string_view p) {
  if (!plain_absolute(p)) return std::nullopt;
  return lenient_plain(p);
}

Path canonicalize_lenient(const Path& p) {
  if (auto fast = canonicalize_lenient_plain(p.native())) return Path(std::move(*fast));
  std::vector<Path> set_aside;
  Path cur = p;
  while (true) {
    if (auto c = canonical_or_none(cur)) {
      Path out = std::move(*c);
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) out /= *it;
      return lexical_normalize(out);
    }
    const Path name = cur.filename();
    const Path parent = cur.parent_path();
    if (name.empty() || name == ".." || name == "." || parent.empty() || parent == cur) {
      return lexical_normalize(strip_verbatim_prefix(p));
    }
    set_aside.push_back(name);
    cur = parent;
  }
}

bool same_path(const Path& a, const Path& b) {
  return path_match_key(canonicalize_lenient(a)) == path_match_key(canonicalize_lenient(b));
}

Path strip_stream_and_trailing_dots(const Path& p) {
  const std::string s = lossy(p);
  const auto sep = s.find_last_of("\\/");
  std::string head;
  std::string name;
  if (sep != std::string::npos) {
    head = s.substr(0, sep + 1);
    name = s.substr(sep + 1);
  } else if (has_drive(s)) {
    head = s.substr(0, 2);
    name = s.substr(2);
  } else {
    name = s;
  }
  const auto colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return Path(s);
  return Path(head + name);
}

std::optional<std::string> program_stem(std::string_view t) {
  std::string_view last;
  std::size_t i = 0;
  while (i <= t.size()) {
    std::size_t j = i;
    while (j < t.size() && t[j] != '/' && t[j] != '\\') ++j;
    if (j > i) last = t.substr(i, j - i);
    i = j + 1;
  }
  if (has_drive(last) && last.size() == 2) return std::nullopt;
  if (has_drive(last) && t.size() == last.size()) last.remove_prefix(2);  // `C:foo`
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::filesystem::path find_git_root(const std::filesystem::path& start) {
  for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(dir / ".git", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return start;
}

}  // namespace dorv::path_norm
