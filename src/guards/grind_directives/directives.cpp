/*
 * Appends numbered rules to a per-session JSON-lines file and turns the ones an agent has not seen
 * into a refusal message for its tool call. record_directive writes under the session lock;
 * pending_directive_message compares rule numbers with the agent's receipt files, creates a new
 * receipt and only then returns the text. The two sides share state on disk alone, through names
 * built from session id, agent key and rule number, so the writing, reading, reporting and
 * removing code must agree on those names.
 */
#include "guards/grind_directives/directives.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/main/home.hpp"
#include "guards/grind_facts/grind_facts.hpp"

namespace dorv::grind_directives {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxFileBytes = 4u << 20;  // 32 rules of 2000 characters fit many times
// Age is measured from the file's last write, so appending one rule makes the older ones current
// again.
constexpr auto kStale = std::chrono::seconds(grind_facts::kStaleSeconds);

// One line: exactly the three members as integers and a string, white space after it only.
std::optional<Directive> parse_line(std::string_view line) {
  while (!line.empty() &&
         (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(line);
    // Three members in total plus the three lookups below leave no room for an extra key; looking
    // up an absent one throws and lands in the catch.
    if (!j.is_object() || j.size() != 3) return std::nullopt;
    const auto &seq = j.at("seq"), &at = j.at("at_ms"), &text = j.at("text");
    if (!seq.is_number_unsigned() || !at.is_number_unsigned() || !text.is_string())
      return std::nullopt;
    return Directive{seq.get<std::uint64_t>(), at.get<std::uint64_t>(), text.get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A last line without a newline is still parsed, since substr with npos takes the rest.
std::vector<Directive> parse_file(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (auto d = parse_line(line)) out.push_back(std::move(*d));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The number after "<key>-" in a receipt name ("+" allowed before it); none otherwise.
std::optional<std::uint64_t> receipt_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars must consume the whole text: "7" gives 7, while "2fb-7", the tail of another
  // agent's receipt, stops at the "f" and gives none, as does a number too large for 64 bits.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// A folder that is missing or cannot be opened gives an empty list, which callers read as nothing
// delivered yet; the order is whatever the file system yields.
std::vector<std::string> receipt_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

}  // namespace

bool is_grind_agent_type(std::string_view t) {
  for (std::string_view r : {"grind-gate", "grind-editor", "grind-lander", "grind-worker",
                             "grind-planner", "grind-prework", "grind-reviewer", "grind-chaperone",
                             "grind-integrator", "grind-orchestrator"})
    if (t == r) return true;
  return false;
}

std::optional<fs::path> grind_dir() {
  auto home = main::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "tmp" / "grind";
}

// "a/b" becomes "a-2fb" and "a:b" becomes "a-3ab"; an empty id becomes "-". A longer key is cut to
// 79 characters plus "-h" and 15 of the digest, 96 in all. Changing this form orphans receipts
// already on disk, so their agents would be shown old rules again.
std::string agent_key(std::string_view agent_id) {
  // Letters, digits and "_" stay; every other byte becomes "-" and two hex digits, so two agent ids
  // never share a key (a/b and a:b stay apart) and a key followed by "-" and a number never reads
  // as another agent's receipt.
  std::string key;
  for (unsigned char c : agent_id) {
    if (std::isalnum(c) || c == '_')
      key += static_cast<char>(c);
    else
      key += fmt::format("-{:02x}", c);
  }
  if (key.empty()) return "-";
  if (key.size() > 96) {
    // A long id keeps its start and gains a digest of the whole, so ids that differ late still
    // get keys of their own.
    key = key.substr(0, 79) + "-h" + common::sha256::hex(agent_id).substr(0, 15);
  }
  return key;
}

fs::path directives_path(const fs::path& dir, std::string_view session) {
  return dir / (std::string(session) + ".directives.jsonl");
}

fs::path receipts_dir(const fs::path& dir, std::string_view session) {
  return dir / (std::string(session) + ".delivered");
}

std::vector<Directive> read_directives(const fs::path& dir, std::string_view session) {
  if (!grind_facts::is_valid_session_id(session)) return {};
  auto text = common::read_file(directives_path(dir, session), kMaxFileBytes);
  if (!text) return {};
  return parse_file(*text);
}

std::vector<Directive> pending_directives(const fs::path& dir, std::string_view session,
                                          std::string_view agent_id, fs::file_time_type now) {
  if (!grind_facts::is_valid_session_id(session)) return {};
  const fs::path file = directives_path(dir, session);
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  // A modification time in the future, or one that cannot be read, counts as current.
  if (!ec && mtime < now && now - mtime > kStale) return {};
  auto text = common::read_file(file, kMaxFileBytes);
  if (!text) return {};
  const std::string key = agent_key(agent_id);
  std::uint64_t shown = 0;
  // The highest receipt number speaks for every lower one: with rules 1 to 6 and receipts "a1-2"
  // and "a1-5" for key "a1", shown becomes 5 and only rule 6 is pending. A key of "a" skips both
  // names, since the character after it is not a dash.
  for (const auto& name : receipt_names(receipts_dir(dir, session)))
    if (name.size() > key.size() + 1 && name.compare(0, key.size(), key) == 0 &&
        name[key.size()] == '-')
      if (auto n = receipt_number(std::string_view(name).substr(key.size() + 1)))
        shown = std::max(shown, *n);
  std::vector<Directive> pending;
  for (auto& d : parse_file(*text))
    if (d.seq > shown) pending.push_back(std::move(d));
  return pending;
}

// The "of" figure is the number of the last pending rule, not how many are listed: rules 4 and 5
// read "Directive 4 (of 5)" and "Directive 5 (of 5)".
std::string format_directive_message(const std::vector<Directive>& pending) {
  std::string out =
      "[dorv grind directive] The user added a rule to this run after you started. This tool "
      "call was NOT run.\n";
  const std::uint64_t last = pending.empty() ? 0 : pending.back().seq;
  for (const auto& d : pending)
    out += fmt::format("\nDirective {} (of {}): {}\n", d.seq, last, d.text);
  out +=
      "\nApply every directive to all work in this task, including work you already committed or "
      "pushed (fix forward with a new commit). Then repeat this call if it is still correct. The "
      "directives stay in force until your task ends. Name each one you applied in your final "
      "report.";
  return out;
}

namespace {

// Only a grind agent other than the gate, in a session, is ever handed a directive.
bool may_receive_directives(const block_bad_cmd::HookToolCall& call) {
  return call.agent_id && call.agent_type && call.session_id &&
         is_grind_agent_type(*call.agent_type) && *call.agent_type != "grind-gate";
}

}  // namespace

std::optional<std::string> pending_directive_message(const block_bad_cmd::HookToolCall& call,
                                                     const fs::path& dir) {
  if (!may_receive_directives(call)) return std::nullopt;
  auto pending =
      pending_directives(dir, *call.session_id, *call.agent_id, fs::file_time_type::clock::now());
  if (pending.empty()) return std::nullopt;
  // Parallel tool calls of one agent: the exclusive receipt lets exactly one of them deliver.
  const fs::path receipts = receipts_dir(dir, *call.session_id);
  std::error_code ec;
  fs::create_directories(receipts, ec);
  // One receipt named for the last pending rule covers the whole batch, because pending_directives
  // takes the highest number. O_EXCL makes the open fail if the name exists, so a parallel call
  // holding the same batch gets no message and is not refused here.
  const fs::path receipt =
      receipts / fmt::format("{}-{}", agent_key(*call.agent_id), pending.back().seq);
  int fd = ::open(receipt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Without a receipt the same directives would refuse every later call of the agent: a receipt
  // that cannot be written delivers nothing now, and the directives stay pending.
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return format_directive_message(pending);
}

std::optional<std::string> pending_directive_message(const block_bad_cmd::HookToolCall& call) {
  // Every tool call of every agent asks: the folder is looked up only for one that can receive.
  if (!may_receive_directives(call)) return std::nullopt;
  auto dir = grind_dir();
  if (!dir) return std::nullopt;
  return pending_directive_message(call, *dir);
}

nlohmann::ordered_json directives_report(const fs::path& dir, std::string_view session) {
  auto names = receipt_names(receipts_dir(dir, session));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : read_directives(dir, session)) {
    std::set<std::string> keys;
    for (const auto& name : names) {
      // The last dash splits key from number even when the key holds dashes: "a-2fb-7" gives key
      // "a-2fb" and number 7, which counts as delivery of rules 1 to 7. The set merges an agent's
      // several receipts.
      auto dash = name.rfind('-');
      if (dash == std::string::npos) continue;
      if (auto n = receipt_number(std::string_view(name).substr(dash + 1)); n && *n >= d.seq)
        keys.insert(name.substr(0, dash));
    }
    list.push_back({{"seq", d.seq},
                    {"at_ms", d.at_ms},
                    {"text", d.text},
                    {"delivered_to", std::vector<std::string>(keys.begin(), keys.end())}});
  }
  return {{"directives", list}};
}

std::string DirectiveError::message() const {
  switch (kind) {
    case Kind::SessionMissing:
      return "CLAUDE_CODE_SESSION_ID is missing or invalid; run this from a Claude Code session's "
             "shell";
    case Kind::NoRun:
      return "no grind run is active in this session; put the rule in the plan instead";
    case Kind::Empty:
      return "the directive text is empty";
    case Kind::TooLong:
      return fmt::format("the directive is {} characters; the limit is {}", count,
                         kMaxDirectiveChars);
    case Kind::TooMany:
      return fmt::format(
          "this run already has {} directives, the limit; finish the run and put the rules in the "
          "next plan",
          kMaxDirectives);
    case Kind::Io:
      break;
  }
  return io;
}

common::Result<Directive, DirectiveError> record_directive(
    const fs::path& dir, const std::optional<std::string>& session, std::string_view raw,
    std::chrono::system_clock::time_point now) {
  using K = DirectiveError::Kind;
  if (!session || !grind_facts::is_valid_session_id(*session))
    return std::unexpected(DirectiveError{K::SessionMissing});
  std::error_code ec;
  // Dereferenced without a test, so the session check above must stay ahead of it.
  const auto facts = *grind_facts::facts_path(dir, *session);
  if (!fs::is_regular_file(facts, ec)) return std::unexpected(DirectiveError{K::NoRun});
  const std::string text(common::utf8::trim_white_space(raw));
  if (text.empty()) return std::unexpected(DirectiveError{K::Empty});
  // The limit counts decoded characters, not bytes, so 2000 two-byte letters still fit.
  const std::size_t chars = common::utf8::decode_all(text).size();
  if (chars > kMaxDirectiveChars) return std::unexpected(DirectiveError{K::TooLong, chars});
  fs::path lock_path = facts;
  lock_path.replace_extension("lock");
  // The lock is held from the read to the append; without it two writers could both read rule 3 as
  // the last and both write rule 4.
  auto lock = grind_facts::lock_session(lock_path);
  if (!lock) return std::unexpected(DirectiveError{K::Io, 0, lock.error().message()});
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{*lock};
  const fs::path file = directives_path(dir, *session);
  std::string existing;
  if (auto read = common::read_file(file, kMaxFileBytes)) {
    existing = std::move(*read);
  } else if (read.error().code != ENOENT) {
    return std::unexpected(DirectiveError{
        K::Io, 0, fmt::format("read {}: {}", file.string(), std::strerror(read.error().code))});
  }
  const auto on_file = parse_file(existing);
  if (on_file.size() >= kMaxDirectives) return std::unexpected(DirectiveError{K::TooMany});
  Directive d;
  // One above the last number rather than the count plus one: if rules 1, 2 and 4 are readable,
  // the next is 5, while the count would give 4 a second time.
  d.seq = on_file.empty() ? 1 : on_file.back().seq + 1;
  d.at_ms = common::whole_ms(now.time_since_epoch());
  d.text = text;
  nlohmann::ordered_json line;
  line["seq"] = d.seq;
  line["at_ms"] = d.at_ms;
  line["text"] = d.text;
  // dump escapes newlines inside the text, so a rule stays on one line for parse_file; the replace
  // handler substitutes invalid UTF-8 where the default one would throw.
  const std::string bytes =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || !common::write_all(fd, bytes)) {
    // Copied before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::unexpected(
        DirectiveError{K::Io, 0, fmt::format("write {}: {}", file.string(), why)});
  }
  ::close(fd);
  return d;
}

common::Result<void> remove_session_directives(const fs::path& dir, std::string_view session) {
  // An invalid id counts as success and touches nothing, so no path is built from it.
  if (!grind_facts::is_valid_session_id(session)) return {};
  std::error_code ec;
  const fs::path file = directives_path(dir, session);
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return common::fail(fmt::format("remove {}: {}", file.string(), ec.message()));
  const fs::path receipts = receipts_dir(dir, session);
  // The receipts must go with the file: the next rule of this session starts at 1 again, and a
  // leftover receipt "a1-5" would hide rules 1 to 5 from that agent.
  fs::remove_all(receipts, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return common::fail(fmt::format("remove {}: {}", receipts.string(), ec.message()));
  return {};
}

}  // namespace dorv::grind_directives
