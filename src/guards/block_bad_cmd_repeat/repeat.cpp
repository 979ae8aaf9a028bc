/*
 * Recognizes two kinds of waste in a session's tool calls: the same call issued many times in a
 * row, and the same read-only query asked again and again with other calls in between.
 * check_repeat ties it together: it derives a call key from the tool and its canonical input,
 * derives a poll identity from the command when that is a query, and updates both counts in one
 * per-session Streak record under a lock. The counts are then held against limits from the
 * environment, the user settings or the defaults, giving allow, note or block. Where no state can
 * be located, the call is allowed.
 */
#include "guards/block_bad_cmd_repeat/repeat.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/path_text.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_repeat {

using namespace block_bad_cmd_state_files;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolder = "repeat-guard";
// Goes into the call keys, the poll identities and the state path, so changing it makes the counts
// kept so far unreachable.
constexpr std::string_view kVersion = "dorv-repeat-guard-v1";
// Identical calls in a row that still pass; the next one is refused. With 200, call 201 is the
// first refusal.
constexpr std::uint32_t kDefaultRepeatLimit = 200;
// The same rule for one query's count within its six-hour window: with 96, ask 97 is the first
// refusal.
constexpr std::uint32_t kDefaultPollLimit = 96;

constexpr auto poll_fields = [](auto& v, auto& o) {
  v("key", o.key);
  v("count", o.count);
  v("last", o.last);
};
constexpr strict_json::Fields kPoll{"struct PollEntry", poll_fields};

// Used for reading only. The names must agree with the ones encode_streak writes by hand and
// scan_streak expects, so a new field has to be added in all three places.
constexpr auto streak_fields = [](auto& v, auto& o) {
  v("key", o.key);
  v("count", o.count);
  v("last", o.last);
  v("steady", o.steady, strict_json::defaulted);
  v("steady_last", o.steady_last, strict_json::defaulted);
  v("polls", o.polls, strict_json::defaulted);
};
constexpr strict_json::Fields kStreak{"struct Streak", streak_fields};

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, PollEntry& p) {
  return kPoll.read(r, p);
}
strict_json::Status read_json(strict_json::Reader& r, Streak& s) {
  return kStreak.read(r, s);
}

namespace {

// `"key":…,"count":…,"last":…`, the members a streak and a poll entry begin with.
void append_key_count_last(std::string& out, const std::string& key, std::uint32_t count,
                           std::uint64_t last) {
  out += "\"key\":";
  strict_json::append_quoted(out, key);
  out += ",\"count\":";
  common::append_decimal(out, count);
  out += ",\"last\":";
  common::append_decimal(out, last);
}

// Expects the exact bytes append_key_count_last produces, in the same order and without white
// space; the chain stops at the first difference.
bool scan_key_count_last(StateScan& r, std::string& key, std::uint32_t& count,
                         std::uint64_t& last) {
  return r.literal("\"key\":") && r.string(key) && r.literal(",\"count\":") && r.number(count) &&
         r.literal(",\"last\":") && r.number(last);
}

// The written form, or false.
bool scan_streak(StateScan& r, Streak& s) {
  // On failure `s` may already be partly filled, so the caller must throw it away.
  return r.literal("{") && scan_key_count_last(r, s.key, s.count, s.last) &&
         r.literal(",\"steady\":") && r.number(s.steady) && r.literal(",\"steady_last\":") &&
         r.number(s.steady_last) && r.literal(",\"polls\":") && r.list([&] {
           PollEntry& p = s.polls.emplace_back();
           return r.literal("{") && scan_key_count_last(r, p.key, p.count, p.last) &&
                  r.literal("}");
         }) &&
         r.literal("}") && r.at_end();
}

}  // namespace

// Written straight into its one form, the general writer's bytes (the golden state files hold
// them).
std::string encode_streak(const Streak& s) {
  std::string out;
  // A rough size for the fixed members and for each poll entry, so that the text is usually built
  // without growing the buffer. It is no limit.
  out.reserve(160 + 96 * s.polls.size());
  out += '{';
  append_key_count_last(out, s.key, s.count, s.last);
  out += ",\"steady\":";
  common::append_decimal(out, s.steady);
  out += ",\"steady_last\":";
  common::append_decimal(out, s.steady_last);
  out += ",\"polls\":[";
  for (std::size_t i = 0; i < s.polls.size(); ++i) {
    out += i == 0 ? "{" : ",{";
    append_key_count_last(out, s.polls[i].key, s.polls[i].count, s.polls[i].last);
    out += '}';
  }
  out += "]}";
  return out;
}

// Tries the fast scan of the exact written form first and falls back to the general parser for a
// text laid out differently. The scan has its own `s` in its own scope, so a half-filled one
// cannot leak into the result. None means the caller starts a new streak.
std::optional<Streak> decode_streak(std::string_view text) {
  {
    Streak s;
    StateScan r(text);
    if (scan_streak(r, s)) return s;
  }
  auto s = strict_json::parse<Streak>(text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

namespace {

// Stays at the maximum instead of wrapping to 0, which would put an endless repeat back under its
// limit.
std::uint32_t sat_inc(std::uint32_t v) {
  return v == UINT32_MAX ? v : v + 1;
}

// Environment first, then `hooks.<member>` of the user settings, then the default.
std::uint32_t resolve_limit(std::string_view var, std::string_view member, std::uint32_t dflt,
                            UserSettings& lazy) {
  // A variable that is set but is not a number falls through to the settings. A valid one returns
  // at once, so the settings file is not read for it. The value 0 is a valid answer and switches
  // the check off.
  if (auto v = common::env::get(var))
    if (auto n = parse_u32_text(*v)) return *n;
  if (const nlohmann::json* settings = lazy.get(); settings && settings->is_object()) {
    auto hooks = settings->find("hooks");
    if (hooks != settings->end() && hooks->is_object()) {
      auto it = hooks->find(std::string(member));
      if (it != hooks->end()) {
        if (it->is_number_unsigned()) {
          auto n = it->get<std::uint64_t>();
          // A setting above the 32-bit range is clamped, not cut off: 4294967296 becomes
          // 4294967295, where a plain cast would give 0 and switch the check off. Negative numbers
          // and other types leave the default.
          return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
        }
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
          return static_cast<std::uint32_t>(
              std::min<std::int64_t>(it->get<std::int64_t>(), UINT32_MAX));
      }
    }
  }
  return dflt;
}

std::string trimmed_word(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  return std::string(w);
}

std::vector<std::string_view> words_of(std::string_view s) {
  return block_bad_cmd_read_rules::segment_words(s);
}

std::string prog_name(std::string_view w) {
  return shell_ast::command_words::unquoted_basename_lower(w);
}

bool in(std::initializer_list<std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Judges one segment from split_segments. It first steps over assignments, shell keywords and
// wrapper programs to find the real program: in `FOO=1 timeout 60 gh pr view 12` it passes
// `FOO=1`, then `timeout` with its duration, and lands on `gh`. Then each known program has its
// own test for what counts as only asking.
bool segment_is_query(std::string_view seg) {
  auto raw = words_of(seg);
  std::size_t i = 0;
  while (i < raw.size()) {
    std::string w = trimmed_word(raw[i]);
    // A word with `=` is stepped over as an assignment only when it has no slash or tab in it, so
    // a path or URL that contains `=` ends the prefix.
    if (w.find('=') != std::string::npos && w.find_first_of("\t /") == std::string::npos) {
      ++i;
      continue;
    }
    if (in({"do", "then", "else", "if", "while", "until", "time", "sudo", "command", "exec", "env",
            "nice", "nohup", "xargs", "watch"},
           w)) {
      ++i;
      continue;
    }
    if (w == "timeout") {
      // Steps over the option words and then over one more word, the duration.
      ++i;
      while (i < raw.size() && !raw[i].empty() && raw[i][0] == '-') ++i;
      ++i;
      continue;
    }
    break;
  }
  if (i >= raw.size()) return false;
  std::vector<std::string> w;
  for (std::size_t k = i; k < raw.size(); ++k) w.push_back(trimmed_word(raw[k]));
  // Gives an empty word past the end, so a bare `gh` simply fails the verb tests instead of
  // reading outside the list.
  auto at = [&](std::size_t k) { return k < w.size() ? w[k] : std::string(); };
  const std::string& prog = w[0];
  static const std::initializer_list<std::string_view> kVerbs = {
      "view", "list", "diff", "status", "search", "checks", "download"};
  if (prog == "gh") {
    // The verb is either the first word (`gh search`) or follows a group name (`gh pr view`). `gh
    // api` has no such verb and is a query only when no option sends data.
    if (in(kVerbs, at(1))) return true;
    if (in({"pr", "run", "issue", "label", "cache", "release", "workflow"}, at(1)) &&
        in(kVerbs, at(2)))
      return true;
    return at(1) == "api" && !has_mutating_option(raw);
  }
  if (prog == "uv") {
    if (at(1) != "run") return false;
    std::size_t k = 2;
    while (k < w.size()) {
      if (w[k].empty()) return false;
      // These options take their value as a separate word, so both are skipped: in `uv run -p 3.12
      // logs` index 2 moves to 4 and `logs` is tested. Other option words are skipped alone.
      if (in({"-p", "-C", "--with", "--python", "--project", "--package", "--env-file",
              "--directory"},
             w[k])) {
        k += 2;
        continue;
      }
      if (w[k][0] == '-') {
        ++k;
        continue;
      }
      break;
    }
    if (k >= w.size()) return false;
    return in({"ls", "ps", "log", "get", "logs", "list", "show", "view", "diff", "tail", "wait",
               "errors", "events", "status", "report", "results", "inspect", "describe"},
              w[k]) &&
           !has_mutating_option(raw);
  }
  if (prog == "git") return at(1) == "ls-remote";
  if (prog == "ssh") {
    // The remote command follows the host and an unknown number of options, so the query verb is
    // looked for at every position. The raw words are compared, with their quotes still on.
    for (std::size_t k = i; k < raw.size(); ++k)
      if (in({"ps", "show", "logs", "tail", "cat", "get", "status", "inspect", "describe",
              "is-active", "is-enabled", "journalctl"},
             raw[k]))
        return true;
    return false;
  }
  if (prog == "curl") return !has_mutating_option(raw);
  if (prog == "docker" || prog == "kubectl" || prog == "systemctl") {
    std::string v = at(1);
    // Without a verb the program still counts as a query.
    return v.empty() || in({"ps", "get", "cat", "show", "logs", "tail", "status", "inspect",
                            "describe", "is-active", "is-enabled"},
                           v);
  }
  return false;
}

// The commands that make up a query's identity. Sleeps, echoes and directory changes are left out,
// so `cd /src && gh pr view 12; sleep 30` gives the same list as `gh pr view 12`. The words are
// views into `command`, which must outlive the result.
std::vector<std::vector<std::string_view>> word_lists(std::string_view command) {
  std::vector<std::vector<std::string_view>> out;
  for (auto seg : split_segments(command)) {
    auto w = strip_timeout_wrapper(words_of(seg));
    if (w.empty() || is_inert_command(w) || prog_name(w[0]) == "cd") continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::string repeat_message(std::string_view tool, std::uint32_t count, std::uint32_t limit) {
  return fmt::format(
      "[dorv repeat-guard] this exact {} call has now been issued {} times in a row (limit {}). "
      "Stop repeating it: re-read the last result and make a fresh decision. Do not poll: to wait "
      "on something, run it once with `run_in_background` and act on its completion notice, or "
      "for a PR's CI run `dorv tool run github/pr_merge_watch.py <PR>` (#1894). Otherwise change "
      "the call. To allow one repeat deliberately, prefix the command with `DORV_ALLOW_REPEAT=1` "
      "(audited in the hook log).",
      tool, count, limit);
}

std::string poll_block_message(std::uint32_t count, std::uint32_t limit) {
  return fmt::format(
      "[dorv poll-guard] this same read-only query has now run {} times in this session (limit "
      "{}), and every repeat re-sent the whole conversation before the same answer came back. "
      "Stop polling and block once instead: `dorv tool run wait/until.py -- --cmd '<the same "
      "command>' --interval 120 --timeout 3600` runs it once as a baseline and returns as soon as "
      "its output changes. To re-read this identical command deliberately anyway, prefix it with "
      "`DORV_ALLOW_REPEAT=1` (audited in the hook log).",
      count, limit);
}

// The note names the poll limit in force; with polls never refused it says so instead of
// announcing a refusal that will not come.
std::string poll_note_message(std::uint32_t count, std::uint32_t poll_limit) {
  std::string tail =
      poll_limit == 0
          ? std::string(
                "This note is advisory; identical repeats are not refused in this session "
                "(poll limit 0).")
          : fmt::format(
                "This note is advisory; identical repeats stop being allowed past {} in a "
                "session.",
                poll_limit);
  return fmt::format(
      "[dorv poll-note] this same read-only query has now run {} times in this session, and "
      "every repeat re-sends the whole conversation before the same answer comes back. If you are "
      "waiting for external state, block once instead of polling: `dorv tool run wait/until.py -- "
      "--cmd '<the same command>' --interval 120 --timeout 3600` returns as soon as its output "
      "changes. If the answer has not changed, waiting will not change it: an empty `gh pr list "
      "--head <branch>` means the PR does not exist yet, and creating it is synchronous (`gh pr "
      "create`). Otherwise read the last answer and decide. {}",
      count, tail);
}

}  // namespace

// Defined in this file because destroying the owned settings document needs the complete JSON
// type, which is included above.
UserSettings::UserSettings() = default;
UserSettings::~UserSettings() = default;

// Loads on first use and remembers a failure too: the flag is set before the load, so a missing or
// broken file is tried once and gives null from then on. The pointer belongs to this object and
// ends with it.
const nlohmann::json* UserSettings::get() {
  if (!loaded_) {
    loaded_ = true;
    if (auto doc = load_hook_settings()) doc_ = std::make_unique<nlohmann::json>(std::move(*doc));
  }
  return doc_.get();
}

// check_repeat does not look at this flag itself, so a caller that honours it has to ask here.
bool command_sets_allow_repeat(std::string_view command) {
  return has_standalone_word(command, kAllowRepeat);
}

namespace {

using Serializer = nlohmann::detail::serializer<nlohmann::ordered_json>;
using Sink = nlohmann::detail::output_adapter_protocol<char>;

// The canonical text goes straight into the call key's digest.
class HashSink final : public Sink {
 public:
  // Keeps a reference, so the hasher must outlive the sink. The digest is complete only after the
  // last write.
  explicit HashSink(common::sha256::Hasher& h) : h_(h) {}
  void write_character(char c) override { h_.update(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t n) override { h_.update(std::string_view(s, n)); }

 private:
  common::sha256::Hasher& h_;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(c); }
  void write_characters(const char* s, std::size_t n) override { out_.append(s, n); }

 private:
  std::string& out_;
};

// A name the serializer writes as it is between its quotes: ASCII without control characters,
// quotes or backslashes.
bool plain_name(const std::string& name) {
  for (char c : name) {
    // Through unsigned char, a byte of 0x80 or more compares as large; a signed char would make it
    // negative.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact text of `value` with the members of every object in byte order of their names,
// as the map-ordered JSON type writes it, without copying the value into that type: the
// structure is written here and every scalar, and every name that needs escaping, by the
// serializer itself.
void write_canonical(Serializer& s, Sink& out, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    const auto& members = value.get_ref<const nlohmann::ordered_json::object_t&>();
    if (members.empty()) {
      out.write_characters("{}", 2);
      return;
    }
    // Sorts pointers to the members, so no value is copied. This makes the order of arguments
    // irrelevant: `{"b":1,"a":2}` and `{"a":2,"b":1}` both come out as `{"a":2,"b":1}`.
    std::vector<const nlohmann::ordered_json::object_t::value_type*> sorted;
    sorted.reserve(members.size());
    for (const auto& m : members) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out.write_character('{');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i != 0) out.write_character(',');
      const std::string& name = sorted[i]->first;
      if (plain_name(name)) {
        out.write_character('"');
        out.write_characters(name.data(), name.size());
        out.write_character('"');
      } else {
        // The serializer writes to the same sink as the lines around it, so the pieces arrive in
        // text order. The same holds for the scalars at the end of the function.
        s.dump(nlohmann::ordered_json(name), false, false, 0);
      }
      out.write_character(':');
      write_canonical(s, out, sorted[i]->second);
    }
    out.write_character('}');
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out.write_characters("[]", 2);
      return;
    }
    out.write_character('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) out.write_character(',');
      first = false;
      // Array elements keep their order, since there it is part of the meaning; only objects
      // inside them are sorted.
      write_canonical(s, out, e);
    }
    out.write_character(']');
    return;
  }
  s.dump(value, false, false, 0);
}

void write_canonical(const std::shared_ptr<Sink>& sink, const nlohmann::ordered_json& value) {
  // With `replace`, invalid UTF-8 in a string becomes the replacement character. The library's
  // default mode would throw, and such an input could then get no key.
  Serializer s(sink, ' ', nlohmann::ordered_json::error_handler_t::replace);
  write_canonical(s, *sink, value);
}

}  // namespace

// The same text that call_key digests, as a string.
std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_canonical(std::make_shared<StringSink>(out), value);
  return out;
}

// Two calls share a key when the tool name and the canonical input agree, whatever the member
// order of the input was.
std::string call_key(std::string_view tool_name, const nlohmann::ordered_json* tool_input) {
  // The digest of the version, the tool's name and the input's canonical text, joined with NUL
  // bytes (as digest_hex joins its parts).
  common::sha256::Hasher h;
  h.update(kVersion);
  // The length is given because a NUL literal without it would be measured as empty. The separator
  // keeps the parts apart, so that `ab` with `c` and `a` with `bc` cannot feed the digest the same
  // bytes.
  h.update(std::string_view("\0", 1));
  h.update(tool_name);
  h.update(std::string_view("\0", 1));
  if (tool_input)
    write_canonical(std::make_shared<HashSink>(h), *tool_input);
  else
    h.update("null");
  return common::sha256::to_hex(h.finish());
}

// A missing home folder, an unreadable file and broken JSON all give none, after which
// resolve_limit uses the defaults. The parser is told not to throw and marks a bad document as
// discarded. The read is capped at 16 MiB.
std::optional<nlohmann::json> load_hook_settings() {
  auto home = main::home_dir();
  if (!home) return std::nullopt;
  auto text = common::read_file(
      fs::path(block_bad_cmd::join_relative(home->native(), ".dorv/settings.json")), 16 << 20);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Quotes are not considered, so a `|` inside a quoted pattern cuts as well. Blank pieces are
// dropped, which is why `a && b` gives two pieces and not three. The pieces are views into `text`.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto separates = [](char c) {
    switch (c) {
      case ';':
      case '&':
      case '|':
      case '\n':
      case '(':
      case ')':
      case '{':
      case '}':
        return true;
      default:
        return false;
    }
  };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !separates(text[i])) continue;
    std::string_view piece = text.substr(start, i - start);
    if (!common::utf8::trim_white_space(piece).empty()) out.push_back(piece);
    start = i + 1;
  }
  return out;
}

// These options can send data or choose the request method, so a call that carries one is not
// treated as a mere question. Quotes around the word are taken off before the comparison.
bool has_mutating_option(const std::vector<std::string_view>& words) {
  for (auto raw : words) {
    std::string w = trimmed_word(raw);
    if (in({"-X", "-d", "-F", "-T", "-D", "-f", "--data", "--field", "--input", "--method",
            "--raw-field", "--upload-file"},
           w))
      return true;
    if (w.rfind("--data-", 0) == 0 || w.rfind("--field=", 0) == 0 ||
        w.rfind("--raw-field=", 0) == 0)
      return true;
  }
  return false;
}

// Commands that say nothing about what is being polled. An empty list counts as inert, so callers
// may read `words[0]` after this test fails.
bool is_inert_command(const std::vector<std::string_view>& words) {
  if (words.empty()) return true;
  std::string p = prog_name(words[0]);
  if (in({":", "pwd", "true", "echo", "date", "sleep", "printf"}, p)) return true;
  if (in({"wc", "cat", "tail", "head", "less"}, p)) {
    // Reading the output file of a task counts as inert too: one word must hold both `/tasks/` and
    // `.output`, as in `tail /tmp/tasks/7.output`.
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i].find("/tasks/") != std::string_view::npos &&
          words[i].find(".output") != std::string_view::npos)
        return true;
  }
  return false;
}

// Programs that only reshape what another command printed. query_text drops them next to a real
// command, and file_poll_key accepts them without a path.
bool is_filter_command(const std::vector<std::string_view>& words) {
  if (words.empty()) return true;
  return in({"grep", "egrep", "fgrep", "rg", "sed", "awk", "cut", "tr", "sort", "uniq", "head",
             "tail", "wc", "jq", "fold", "fmt", "column", "less", "more"},
            prog_name(words[0]));
}

// Turns `timeout 60 gh pr view` into `gh pr view`, so that wrapped and plain calls are judged
// alike. The option words are skipped first, then one word for the duration. An empty list comes
// back when nothing follows, and callers must test for that.
std::vector<std::string_view> strip_timeout_wrapper(std::vector<std::string_view> words) {
  if (words.empty() || prog_name(words[0]) != "timeout") return words;
  std::size_t i = 1;
  while (i < words.size() && !words[i].empty() && words[i][0] == '-') ++i;
  ++i;
  if (i >= words.size()) return {};
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

// Makes word order and field order irrelevant. `gh pr view 12 --json title,state` first has its
// fields sorted to `state,title` and then all words, giving `--json 12 gh pr state,title view`.
// The result serves as an identity and is no longer a command to run.
std::string normalize_query_words(std::string_view text) {
  std::vector<std::string> w;
  for (auto x : words_of(text)) w.emplace_back(x);
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] != "--json") continue;
    std::vector<std::string> parts;
    std::size_t s = 0;
    const std::string& v = w[i + 1];
    while (true) {
      std::size_t c = v.find(',', s);
      parts.push_back(v.substr(s, c == std::string::npos ? std::string::npos : c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    std::sort(parts.begin(), parts.end());
    std::string joined;
    // Tests the position as well as the emptiness, because an empty first field leaves `joined`
    // empty while the second field still needs its comma.
    for (const auto& p : parts) joined += (joined.empty() && &p == &parts.front() ? "" : ",") + p;
    w[i + 1] = joined;
    // Steps over the field list just rewritten, so it is not itself examined as an option.
    ++i;
  }
  std::sort(w.begin(), w.end());
  std::string out;
  for (const auto& x : w) {
    if (!out.empty()) out.push_back(' ');
    out += x;
  }
  return out;
}

// Reduces a command to what it asks. `gh pr list | head -5` and `gh pr list | grep fix` both give
// `gh list pr`, since changing the filter does not change the question. When there are only
// filters they are kept, for otherwise nothing would identify the command.
std::string query_text(std::string_view command) {
  auto lists = word_lists(command);
  bool any_non_filter =
      std::any_of(lists.begin(), lists.end(), [](const auto& l) { return !is_filter_command(l); });
  std::vector<std::string> parts;
  for (const auto& l : lists) {
    if (any_non_filter && is_filter_command(l)) continue;
    std::string joined;
    for (auto w : l) {
      if (!joined.empty()) joined.push_back(' ');
      joined += w;
    }
    std::string n = normalize_query_words(joined);
    if (!n.empty()) parts.push_back(std::move(n));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// Only digits and `&` may stand before the `>`: `2>/tmp/x` gives `/tmp/x`, `>&2` gives `&2`, and
// `a>b` gives none. A bare `>` or `>>` gives an empty text, which tells the caller that the target
// is the next word.
std::optional<std::string> redirect_target(std::string_view word) {
  std::string w = trimmed_word(word);
  std::size_t gt = w.find('>');
  if (gt == std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < gt; ++i)
    if (!((w[i] >= '0' && w[i] <= '9') || w[i] == '&')) return std::nullopt;
  std::size_t k = gt;
  while (k < w.size() && w[k] == '>') ++k;
  return w.substr(k);
}

// Only absolute paths and `~/` paths are taken, because the working directory is not known here
// and a relative word could name different files in different calls.
std::optional<std::string> operand_path(std::string_view word) {
  std::string w = trimmed_word(word);
  if (w.empty() || w[0] == '-') return std::nullopt;
  if (w.rfind("~/", 0) == 0) {
    auto home = common::env::get("HOME");
    if (!home) return std::nullopt;
    return common::utf8::lossy((fs::path(*home) / w.substr(2)).native());
  }
  if (w[0] == '/' || fs::path(w).is_absolute()) return w;
  return std::nullopt;
}

// Identifies a command that does nothing but read files by the state of those files. Each segment
// must be a known reader with path operands or a filter without any; one segment that may write or
// do something else gives none for the whole command. Sizes and modification times are part of the
// key, so reading a file again after it changed starts a new count.
std::optional<std::string> file_poll_key(std::string_view command) {
  // A key needs a path operand, and every one holds a "/".
  if (command.find('/') == std::string_view::npos) return std::nullopt;
  // Each stream merge becomes one space (rebuilt rather than replaced in place, which GCC's
  // release build misreads as an overlapping copy).
  std::string text(command);
  for (std::string_view from : {"2>&1", "1>&2"}) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, at)) {
      out.append(text, at, p - at);
      out.push_back(' ');
      at = p + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  // split_segments cuts at braces, which would tear `awk '{print $1}' /var/log/x` apart and
  // separate the path from its reader. As spaces they keep the segment whole.
  for (char& c : text)
    if (c == '{' || c == '}') c = ' ';
  static constexpr std::array<std::string_view, 24> kReaders = {
      "nl",   "jq",   "rg",   "tr",   "wc",   "ls",    "du",    "cat",
      "bat",  "sed",  "awk",  "cut",  "head", "tail",  "less",  "more",
      "grep", "sort", "uniq", "stat", "file", "egrep", "fgrep", "sha256sum"};
  std::vector<std::string> paths;
  for (auto seg : split_segments(text)) {
    auto words = strip_timeout_wrapper(words_of(seg));
    if (words.empty() || is_inert_command(words) || prog_name(words[0]) == "cd") continue;
    std::vector<std::string> found;
    std::vector<std::string> targets;
    bool missing_target = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (auto t = redirect_target(words[i])) {
        if (t->empty()) {
          // A lone `>` takes the following word as its target, and that word is skipped so that it
          // is not counted as a file being read.
          if (i + 1 < words.size()) {
            targets.push_back(trimmed_word(words[i + 1]));
            ++i;
          } else {
            missing_target = true;
          }
        } else {
          targets.push_back(*t);
        }
        continue;
      }
      if (auto p = operand_path(words[i])) found.push_back(*p);
    }
    if (!found.empty()) {
      if (std::find(kReaders.begin(), kReaders.end(), prog_name(words[0])) == kReaders.end())
        return std::nullopt;
      // Options that make a reader write: `sed -i` changes its input and `sort -o` names an output
      // file.
      for (auto w : words)
        if (in({"--in-place", "--inplace", "-i", "-o"}, trimmed_word(w))) return std::nullopt;
      if (missing_target) return std::nullopt;
      // Only stream numbers and /dev/null are accepted as targets; a redirect into a real file
      // makes the command more than a read.
      for (const auto& t : targets)
        if (!(t.empty() || t == "&1" || t == "&2" || t == "1" || t == "2" ||
              t.rfind("/dev/null", 0) == 0))
          return std::nullopt;
      paths.insert(paths.end(), found.begin(), found.end());
    } else if (!is_filter_command(words)) {
      return std::nullopt;
    }
  }
  if (paths.empty()) return std::nullopt;
  // Sorting makes `cat /a /b` and `cat /b /a` equal, and it must come before `unique`, which
  // removes only adjacent duplicates.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::string out;
  for (const auto& p : paths) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // The time is read only if the size was, since a successful second call would clear the error
    // of the first. A path that cannot be read is written as `path:-`, so waiting for a file to
    // appear counts as one poll until it does.
    auto mtime = ec ? fs::file_time_type{} : fs::last_write_time(p, ec);
    if (ec) {
      out += p + ":-\n";
      continue;
    }
    // The file clock may have an epoch of its own, so the time is converted to the system clock.
    // For /tmp/a with 12 bytes and 5000000007 ns the line is `/tmp/a:12:5.7`.
    const auto ns = common::whole_ns(fs::file_time_type::clock::to_sys(mtime).time_since_epoch());
    out += fmt::format("{}:{}:{}.{}\n", p, size, ns / 1000000000, ns % 1000000000);
  }
  return out;
}

namespace {

// What a read-only query segment must hold (see segment_is_query): the program it runs, or for
// git the one query verb. The words are pieces of the segment's text, so a command that holds
// none of these has no query segment.
bool mentions_query_program(std::string_view command) {
  for (std::string_view p :
       {"gh", "uv", "ls-remote", "ssh", "curl", "docker", "kubectl", "systemctl"})
    if (command.find(p) != std::string_view::npos) return true;
  return false;
}

// The substring test is the cheap way out for the many commands that name no query program. One
// query segment is enough to make the whole command a query.
bool has_query_segment(std::string_view command) {
  if (!mentions_query_program(command)) return false;
  for (auto seg : split_segments(command))
    if (segment_is_query(seg)) return true;
  return false;
}

}  // namespace

bool is_read_only_query(std::string_view command) {
  return has_query_segment(command) || file_poll_key(command).has_value();
}

// For a caller without settings at hand: they are loaded for this call alone, and only if a limit
// needs them. The other overload lets several checks share one loaded document.
RepeatOutcome check_repeat(std::string_view tool_name, const nlohmann::ordered_json* tool_input,
                           const std::optional<std::string>& session_id) {
  UserSettings settings;
  return check_repeat(tool_name, tool_input, session_id, settings);
}

// Works in three steps: derive the keys, update the record under the lock, then judge. The count
// is stored before the judgement, so refused calls count too and the refusal holds while the
// repeats go on.
RepeatOutcome check_repeat(std::string_view tool_name, const nlohmann::ordered_json* tool_input,
                           const std::optional<std::string>& session_id, UserSettings& settings) {
  if (!session_id) return RepeatAllow{};
  const std::uint32_t repeat_limit =
      resolve_limit("DORV_REPEAT_CALL_LIMIT", "repeat_call_limit", kDefaultRepeatLimit, settings);
  // A repeat limit of 0 ends the whole check, the poll count included. A poll limit of 0 stops
  // only the poll refusals; the counting and the notes stay.
  if (repeat_limit == 0) return RepeatAllow{};
  auto state = state_paths::state_dir();
  if (!state) return RepeatAllow{};
  const std::string key = call_key(tool_name, tool_input);
  std::string command;
  if (tool_input && tool_input->is_object()) {
    auto it = tool_input->find("command");
    if (it != tool_input->end() && it->is_string()) command = it->get<std::string>();
  }
  // The file poll key is read once, and the poll identity made only for a query: nothing else
  // reads it.
  const std::optional<std::string> fp = file_poll_key(command);
  const bool query = fp.has_value() || has_query_segment(command);
  std::string poll_id;
  // The words `filepoll` and `poll` keep the two kinds of identity apart even if their texts were
  // equal. Reading files takes precedence over a query program in the same command.
  if (fp) {
    poll_id = digest_hex({kVersion, "filepoll", tool_name, *fp});
  } else if (query) {
    const std::string q = query_text(command);
    // A command whose text reduces to nothing is identified by its exact call key instead, so
    // unrelated ones do not share a count.
    poll_id = q.empty() ? key : digest_hex({kVersion, "poll", tool_name, q});
  }
  const std::uint32_t poll_limit =
      resolve_limit("DORV_POLL_CALL_LIMIT", "poll_call_limit", kDefaultPollLimit, settings);
  const std::uint64_t now = unix_seconds(std::chrono::system_clock::now());
  if (session_id->empty()) return RepeatAllow{};

  const fs::path file = session_state_path(*state, kFolder, kVersion, *session_id);
  // Held under the file's own lock from the read to the write, so overlapping calls of one
  // session take turns instead of the last write winning.
  StateUpdate update(file, StateLock::own);
  const bool is_new = update.is_new();
  std::optional<Streak> prev;
  if (update.text()) prev = decode_streak(*update.text());
  std::uint32_t repeat = 1;
  // The run goes on only if the previous call had the same key and came at most 120 seconds ago.
  // Any other call in between, or a longer pause, starts again at 1. A clock that went back counts
  // as no pause.
  if (prev && prev->key == key && (now > prev->last ? now - prev->last : 0) <= 120)
    repeat = sat_inc(prev->count);

  Streak next;
  next.key = key;
  next.count = repeat;
  next.last = now;
  if (query) {
    std::vector<PollEntry> polls = prev ? prev->polls : std::vector<PollEntry>{};
    // The streak's own `steady` count can be ahead of the poll list, or the list can be empty. For
    // the same call the higher count is carried into the list, so the polls already made are not
    // forgotten.
    if (prev && prev->key == key && prev->steady != 0) {
      if (polls.empty()) {
        polls.push_back({poll_id, prev->steady, std::max(prev->steady_last, prev->last)});
      } else {
        auto it = std::find_if(polls.begin(), polls.end(),
                               [&](const PollEntry& p) { return p.key == poll_id; });
        if (it != polls.end() && it->count < prev->steady) {
          it->count = prev->steady;
          it->last = std::max(it->last, prev->steady_last);
        }
      }
    }
    auto age = [&](const PollEntry& p) { return now > p.last ? now - p.last : 0; };
    std::optional<std::uint32_t> best;
    // Takes the highest count stored for this query within the last 21600 seconds, six hours. A
    // stored 0 is read as 1, since an entry exists only for a query that was asked. With no match
    // the count starts at 1.
    for (const auto& p : polls)
      if (p.key == poll_id && age(p) <= 21600)
        best = std::max(best.value_or(0), std::max<std::uint32_t>(p.count, 1));
    std::uint32_t poll_count = best ? sat_inc(*best) : 1;
    std::vector<PollEntry> fresh;
    // Rebuilds the list without this query's old entry and without expired ones, so that each pass
    // leaves exactly one entry for the current query.
    for (const auto& p : polls)
      if (p.key != poll_id && age(p) <= 21600) fresh.push_back(p);
    fresh.push_back({poll_id, poll_count, now});
    // Newest first, so that cutting to 8 drops the queries asked longest ago. This bounds the size
    // of the state file.
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const PollEntry& a, const PollEntry& b) { return a.last > b.last; });
    if (fresh.size() > 8) fresh.resize(8);
    next.polls = std::move(fresh);
    next.steady = poll_count;
    next.steady_last = now;
  } else if (prev) {
    // A call that is no query leaves the poll counts alone, so doing other work between two polls
    // does not reset them. `steady` stays 0 here, which keeps the poll tests below from firing.
    next.polls = prev->polls;
  }

  const bool written = update.rewrite(encode_streak(next)).has_value();
  // The state folder is pruned only when a session's file was first created, since only then does
  // the number of files grow.
  if (written && is_new) prune_state_dir(file.parent_path(), std::chrono::system_clock::now());

  // The repeat block comes first and does not depend on the write. The poll results do: a count
  // that was not stored is not acted on.
  if (repeat > repeat_limit) return RepeatBlock{repeat_message(tool_name, repeat, repeat_limit)};
  if (written && poll_limit != 0 && next.steady > poll_limit)
    return PollBlock{poll_block_message(next.steady, poll_limit)};
  // Exact values and not a threshold, so a growing count shows each note once, at 6 and at 24. A
  // lower poll limit wins: with limit 5 the sixth ask is already refused above.
  if (written && (next.steady == 6 || next.steady == 24))
    return PollNote{poll_note_message(next.steady, poll_limit)};
  return RepeatAllow{};
}

}  // namespace dorv::block_bad_cmd_repeat
