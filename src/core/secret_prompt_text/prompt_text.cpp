#include "core/secret_prompt_text/prompt_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>
#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::secret_prompt_text {
namespace {

constexpr std::array<std::string_view, 45> kGenericWords = {
    "please", "enter",      "provide",     "type",         "paste",  "your",     "the",
    "a",      "an",         "requested",   "request",      "dorv",   "password", "passwd",
    "secret", "credential", "credentials", "token",        "api",    "key",      "authentication",
    "auth",   "input",      "required",    "here",         "for",    "system",   "computer",
    "login",  "my",         "now",         "value",        "needed", "to",       "continue",
    "below",  "prompt",     "supply",      "authenticate", "access", "this",     "operation",
    "it",     "is",         "account"};

std::optional<char32_t> decode(std::string_view s, size_t& i) {
  return common::utf8::decode(s, i);
}

// White space other than ASCII, and the byte-order mark that pasted text often starts with.
bool is_unicode_space(char32_t c) {
  return c == 0xFEFF || (c >= 0x80 && common::utf8::is_white_space(c));
}

// Letters and digits. Outside ASCII the blocks of punctuation, symbols and spaces count as
// separators and every other character as part of a word: without a full Unicode table this errs
// towards treating unknown characters as specific, never towards refusing a real name.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return common::ascii::is_alnum(c);
  }
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xB2 || c == 0xB3 || c == 0xB9;
  if (c == 0xD7 || c == 0xF7) return false;
  if (is_unicode_space(c)) return false;
  if (c >= 0x2000 && c <= 0x2BFF) {
    // General punctuation through miscellaneous symbols; keep the letter-like and number forms.
    return (c >= 0x2070 && c <= 0x209F) || (c >= 0x2100 && c <= 0x218F) ||
           (c >= 0x2460 && c <= 0x24FF);
  }
  if (c >= 0x3000 && c <= 0x303F) return c == 0x3005 || c == 0x3006 || c == 0x3007;
  if (c >= 0xFE30 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji and pictographs
  return true;
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x212A) return 'k';  // KELVIN SIGN lower-cases to an ASCII k
  return c;
}

bool is_trim_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || is_unicode_space(c);
}

}  // namespace

common::Result<std::string> validate_prompt_text(std::string_view raw) {
  std::vector<std::pair<size_t, char32_t>> cps;  // byte offset, code point
  size_t i = 0;
  while (i < raw.size()) {
    size_t at = i;
    auto cp = decode(raw, i);
    if (!cp) return common::fail("invalid UTF-8");
    cps.emplace_back(at, *cp);
  }

  bool specific = false;
  std::string word;  // lower-cased, only kept while it can still equal an ASCII generic word
  bool word_ascii = true;
  bool in_word = false;
  auto finish_word = [&] {
    if (!in_word) return;
    bool generic = word_ascii && std::find(kGenericWords.begin(), kGenericWords.end(), word) !=
                                     kGenericWords.end();
    if (!generic) specific = true;
    word.clear();
    word_ascii = true;
    in_word = false;
  };
  for (auto [at, cp] : cps) {
    if (is_word_char(cp)) {
      in_word = true;
      char32_t l = lower(cp);
      if (l < 0x80) {
        word.push_back(static_cast<char>(l));
      } else {
        word_ascii = false;
      }
    } else {
      finish_word();
    }
  }
  finish_word();
  if (!specific) return common::fail(std::string(kGenericPromptMessage));

  size_t first = 0, last = cps.size();
  while (first < last && is_trim_space(cps[first].second)) ++first;
  while (last > first && is_trim_space(cps[last - 1].second)) --last;
  size_t begin = first < cps.size() ? cps[first].first : raw.size();
  size_t end = last < cps.size() ? cps[last].first : raw.size();
  return std::string(raw.substr(begin, end - begin));
}

}  // namespace dorv::secret_prompt_text
