/*
 * Finds known terminal queries in a stream of output and returns fixed replies to them.
 * answer_queries puts the carried bytes before the new chunk, looks up kTable at each ESC, then
 * carries over a tail that could still grow into a query.
 */
#include "runner/terminal_queries/answer.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dorv::terminal_queries {
namespace {

constexpr std::string_view kFg = "\x1b]10;rgb:ffff/ffff/ffff\x1b\\";
constexpr std::string_view kBg = "\x1b]11;rgb:0000/0000/0000\x1b\\";

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
    {"\x1b[6n", "\x1b[1;1R"},
    {"\x1b[c", "\x1b[?1;2c"},
    {"\x1b[0c", "\x1b[?1;2c"},
    {"\x1b[>c", "\x1b[>0;0;0c"},
    {"\x1b[>0c", "\x1b[>0;0;0c"},
    {"\x1b[?u", "\x1b[?0u"},
    {"\x1b]10;?\x07", kFg},
    {"\x1b]10;?\x1b\\", kFg},
    {"\x1b]11;?\x07", kBg},
    {"\x1b]11;?\x1b\\", kBg},
}};

// The longest query has 8 bytes, so an unfinished one has at most 7.
constexpr std::size_t kMaxCarry = 7;

}  // namespace

std::string answer_queries(TerminalQueryResponder& responder, std::string_view chunk) {
  const std::size_t k = responder.carry.size();
  std::string b = std::move(responder.carry);
  responder.carry.clear();
  b.append(chunk);
  std::string out;
  const std::string_view all(b);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\x1b') continue;
    for (const auto& [query, answer] : kTable) {
      // A query wholly inside the carry was answered with the chunk that brought it.
      if (all.substr(i).starts_with(query) && i + query.size() > k) {
        out += answer;
        break;
      }
    }
  }
  const std::size_t from = all.size() > kMaxCarry ? all.size() - kMaxCarry : 0;
  // The scan runs forwards so the earliest ESC wins: for a colour query cut inside its ESC
  // backslash ending, the whole query start is carried, not just the last ESC.
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i] != '\x1b') continue;
    const std::string_view rest = all.substr(i);
    const bool prefix = std::any_of(kTable.begin(), kTable.end(), [&](const auto& q) {
      return q.first.size() > rest.size() && q.first.starts_with(rest);
    });
    if (prefix) {
      responder.carry.assign(rest);
      break;
    }
  }
  return out;
}

}  // namespace dorv::terminal_queries
