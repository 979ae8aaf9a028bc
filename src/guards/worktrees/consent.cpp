/*
 * Reads user prompts for a verdict on git worktrees, stores it as the session's "worktrees" flag
 * and turns worktree creation away until that flag is true. A prompt is lowercased, cut into
 * sentences and judged by the words around each "worktree"; the first sentence with a verdict
 * decides. An allowing verdict is stored only after the /proc ancestry and standard input of this
 * process show that the agent started it as a hook. The check side reads the flag back through a
 * callback and answers a failed lookup with a refusal, so a lost daemon never opens the gate.
 */
#include "guards/worktrees/consent.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/log.hpp"
#include "core/state_paths.hpp"
#include "core/unicode_class.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// Full Unicode lower case; the right single quotation mark counts as an apostrophe, so "don’t"
// is the same negation as "don't".
std::u32string lower_codepoints(std::string_view text) {
  // Malformed bytes do not end the decoding: each becomes U+FFFD, which is no word character and
  // so separates words.
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      // utf8proc reports an error as a negative length; stepping one byte instead keeps the loop
      // moving forward.
      n = 1;
    }
    p += n;
    left -= n;
    if (cp == 0x2019) cp = '\'';
    out.push_back(static_cast<char32_t>(utf8proc_tolower(cp)));
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// The apostrophe belongs to the word, so "don't" reaches is_negation_word whole. A hyphen does
// not, so "sub-agent" becomes two words.
bool word_char(char32_t c) {
  return c == '\'' || unicode_class::is_alphanumeric(c);
}

// The search resumes behind the inserted text, so a replacement that contained the searched text
// could not loop forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

Words split_words(const std::string& sentence) {
  Words out;
  std::u32string cur;
  for (char32_t c : lower_codepoints(sentence)) {
    if (word_char(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(to_utf8(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(to_utf8(cur));
  return out;
}

bool in(std::string_view w, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (w == x) return true;
  return false;
}

// Takes the words before "worktree" and accepts one fixed form of request: "please do this in a"
// loses "please" and leaves four matching words. "spawn a subagent to fix it in a" loses its first
// four words and matches the same way. The list is taken by value because it is cut down here.
bool request_pattern(Words before) {
  if (!before.empty() && before.front() == "please") before.erase(before.begin());
  auto starts = [&](std::initializer_list<std::string_view> seq) {
    if (before.size() < seq.size()) return false;
    std::size_t i = 0;
    for (auto s : seq) {
      // The first place takes "spawn" or "spawning", whatever the list holds there; the later
      // places must match exactly.
      if (i == 0 ? !in(before[0], {"spawn", "spawning"}) : before[i] != s) return false;
      ++i;
    }
    return true;
  };
  if (starts({"spawn", "a", "subagent", "to"}))
    before.erase(before.begin(), before.begin() + 4);
  else if (starts({"spawn", "a", "sub", "agent", "to"}))
    before.erase(before.begin(), before.begin() + 5);
  // The size must be exactly four, so extra words in front, as in "how do i do this in a", give no
  // match.
  return before.size() == 4 && in(before[0], {"do", "fix", "make", "implement"}) &&
         in(before[1], {"it", "this"}) && before[2] == "in" && before[3] == "a";
}

std::optional<PromptVerdict> classify_sentence(std::string sentence) {
  // Both spellings are joined before the split, which would otherwise break them into "work" and
  // "tree" and miss the mention.
  replace_all(sentence, "work-tree", "worktree");
  replace_all(sentence, "work tree", "worktree");
  auto words = split_words(sentence);
  // Goes from the last mention to the first, so the latest one with a verdict decides; a mention
  // without one passes the question to the mention before it.
  for (std::size_t i = words.size(); i-- > 0;) {
    if (!words[i].starts_with("worktree")) continue;
    // The window is six words before and three after. With the mention at index 8 of 20 words, lo
    // is 2 and hi is 12, so indexes 2 to 11 are looked at.
    std::size_t lo = i >= 6 ? i - 6 : 0, hi = std::min(words.size(), i + 4);
    // Negations are tried before the allowing words, so "don't use a worktree" is declined
    // although "use" stands in the same window.
    for (std::size_t k = lo; k < hi; ++k)
      if (k != i && is_negation_word(words[k])) return PromptVerdict::declined;
    for (std::size_t k = lo; k < i; ++k)
      if (in(words[k], {"use", "using", "allow", "allowed", "create", "enable"}))
        return PromptVerdict::allowed;
    for (std::size_t k = i + 1; k < hi; ++k)
      if (in(words[k], {"allowed", "enabled", "okay", "fine", "ok"})) return PromptVerdict::allowed;
    if (words[i] == "worktree" && request_pattern(Words(words.begin(), words.begin() + i)))
      return PromptVerdict::allowed;
  }
  return std::nullopt;
}

bool is_shell(std::string_view comm) {
  return in(comm, {"sh", "bash", "dash", "zsh", "ksh"});
}

bool valid_session_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The one placeholder takes the reason, which check_worktree_consent fills in.
constexpr std::string_view kRefusal =
    "Git worktrees are off for this session: {}. Work in this checkout; a feature branch (`git "
    "switch -c <branch>`) is fine. Only the user can allow worktrees, in their own words in a "
    "prompt of their own (or by launching with DORV_ALLOW_WORKTREES=1); a yes to your question, "
    "an AskUserQuestion answer, or anything you write yourself does not allow them.";

// The GNU build id of an ELF file, from its note segments; none for anything else.
std::optional<std::string> file_build_id(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Elf64_Ehdr eh{};
  if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256)
    return std::nullopt;
  std::vector<Elf64_Phdr> headers(eh.e_phnum);
  const auto size = headers.size() * sizeof(Elf64_Phdr);
  if (::pread(fd, headers.data(), size, static_cast<off_t>(eh.e_phoff)) !=
      static_cast<ssize_t>(size))
    return std::nullopt;
  for (const auto& h : headers) {
    if (h.p_type != PT_NOTE || h.p_filesz == 0 || h.p_filesz > 64 * 1024) continue;
    std::vector<char> notes(h.p_filesz);
    if (::pread(fd, notes.data(), notes.size(), static_cast<off_t>(h.p_offset)) !=
        static_cast<ssize_t>(notes.size()))
      continue;
    std::size_t at = 0;
    // Here at never passes notes.size(), because the loop breaks before stepping beyond it;
    // otherwise the unsigned difference would wrap to a huge number.
    while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
      Elf64_Nhdr nh{};
      std::memcpy(&nh, notes.data() + at, sizeof nh);
      const std::size_t name_at = at + sizeof nh;
      // Name and descriptor are each padded to four bytes. With a 4-byte name and a 20-byte id, a
      // note at 0 has its name at 12, its descriptor at 16 and the next note at 36.
      const std::size_t desc_at = name_at + ((std::size_t{nh.n_namesz} + 3) & ~std::size_t{3});
      const std::size_t next = desc_at + ((std::size_t{nh.n_descsz} + 3) & ~std::size_t{3});
      // The descriptor is measured without its padding, so a last note whose padding is cut off
      // still counts.
      if (desc_at > notes.size() || desc_at + nh.n_descsz > notes.size()) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && nh.n_descsz > 0 &&
          std::memcmp(notes.data() + name_at, "GNU", 4) == 0)
        return std::string(notes.data() + desc_at, nh.n_descsz);
      if (next > notes.size()) break;
      at = next;
    }
  }
  return std::nullopt;
}

}  // namespace

// stat follows links, so /proc/<pid>/exe is compared by the executable behind it. Different sizes
// settle the question before any ELF parsing, and a file without a build id matches nothing but
// itself.
bool same_program(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  const auto ia = file_build_id(a);
  return ia && ia == file_build_id(b);
}

namespace {

std::optional<ProcNode> read_proc(std::uint32_t pid) {
  auto base = fs::path("/proc") / std::to_string(pid);
  std::ifstream stat(base / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name in parentheses may itself hold spaces and parentheses, so it runs from the first "("
  // to the last ")": "42 (a) b) S 7" gives the name "a) b" and the parent 7. A process that is
  // gone leaves the text empty and gives none.
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcNode node;
  node.comm = text.substr(open + 1, close - open - 1);
  node.is_dorv = same_program("/proc/self/exe", base / "exe");
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state >> node.ppid;
  std::error_code ec;
  auto l = fs::read_symlink(base / "fd" / "0", ec);
  if (!ec) node.stdin_link = l.string();
  for (fs::directory_iterator it(base / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec);
    if (ec) {
      // A descriptor can close between the listing and this read; clearing the error keeps the
      // loop condition from ending the whole walk over it.
      ec.clear();
      continue;
    }
    std::ifstream info(base / "fdinfo" / it->path().filename());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints these flags in octal. Write-only and read-write descriptors both count
      // as write ends.
      auto flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) node.write_links.push_back(target.string());
      break;
    }
  }
  return node;
}

}  // namespace

bool is_negation_word(std::string_view w) {
  if (in(w, {"no", "not", "nor", "dont", "stop", "never", "avoid", "don't", "without"}))
    return true;
  // Covers the contractions the list leaves out, such as "can't" and "shouldn't".
  return w.size() >= 3 && w.ends_with("n't");
}

PromptVerdict classify_prompt(std::string_view raw) {
  // Lowercasing comes first because the spellings joined in classify_sentence are matched in lower
  // case; "Work Tree" would be missed otherwise.
  const std::string lowered = to_utf8(lower_codepoints(raw));
  std::string_view prompt = lowered;
  std::string sentence;
  auto flush = [&]() -> std::optional<PromptVerdict> {
    auto v = classify_sentence(sentence);
    sentence.clear();
    return v;
  };
  for (char c : prompt) {
    // Cutting at single bytes cannot split a character, since ASCII bytes do not occur inside
    // longer UTF-8 sequences. A comma does not end a sentence, so a negation before it can still
    // reach the mention.
    if (c == '.' || c == '!' || c == '?' || c == ';' || c == '\n') {
      if (auto v = flush()) return *v;
    } else {
      sentence.push_back(c);
    }
  }
  if (auto v = flush()) return *v;
  return PromptVerdict::undecided;
}

// A null or non-object input counts as no request, except for "EnterWorktree", which needs no
// input to be one.
bool is_worktree_request(std::string_view tool, const nlohmann::ordered_json* input) {
  if (tool == "EnterWorktree") return true;
  if (tool != "Task" && tool != "Agent") return false;
  if (!input || !input->is_object()) return false;
  auto it = input->find("isolation");
  return it != input->end() && it->is_string() && it->get_ref<const std::string&>() == "worktree";
}

std::optional<std::string> check_worktree_consent(const std::optional<std::string>& session,
                                                  const FlagGet& get_flag) {
  // These settings lift the gate before the session or the daemon matters. Past this point nothing
  // but a stored true lets the call through.
  if (common::env::is_one("DORV_UNSAFE_MODE") || !common::env::is_one("DORV_WORKTREE_GATE") ||
      common::env::is_one("DORV_ALLOW_WORKTREES"))
    return std::nullopt;
  // A grind run's facts file is not asked: the agent can write it.
  if (!session || session->empty())
    return fmt::format(kRefusal, "the hook payload names no session");
  auto state = state_paths::state_dir();
  if (!state)
    return fmt::format(
        kRefusal, fmt::format("the dorv daemon could not be asked ({})", state.error().message()));
  if (!get_flag)
    return fmt::format(kRefusal, "the dorv daemon could not be asked (no daemon client)");
  auto flag = get_flag(state->string(), *session, "worktrees");
  if (!flag)
    return fmt::format(
        kRefusal, fmt::format("the dorv daemon could not be asked ({})", flag.error().message()));
  // The value must be a JSON boolean; a missing flag, the text "true" or the number 1 is refused.
  if (*flag && (*flag)->is_boolean() && (*flag)->get<bool>()) return std::nullopt;
  return fmt::format(kRefusal, "the user has not allowed them in this session");
}

// For a hook 50 under a shell 40, an agent 30 and a dorv launch 20, the first climb from 50 gives
// 30 and the second climb from 30 gives 20. A link absent from the table ends the climb without an
// answer, which means false.
bool is_agent_hook_process(const std::map<std::uint32_t, ProcNode>& table, std::uint32_t pid) {
  auto self = table.find(pid);
  if (self == table.end() || !self->second.stdin_link) return false;
  const std::string& input = *self->second.stdin_link;
  // Up through the shells the agent runs hook commands with, to the agent itself.
  auto up_past_shells = [&](std::uint32_t from) -> const std::pair<const std::uint32_t, ProcNode>* {
    auto it = table.find(from);
    // The hop limit ends the climb even if the parent entries form a circle.
    for (int hops = 0; it != table.end() && hops < 16; ++hops) {
      auto parent = table.find(it->second.ppid);
      if (parent == table.end()) return nullptr;
      if (!is_shell(parent->second.comm)) return &*parent;
      it = parent;
    }
    return nullptr;
  };
  auto agent = up_past_shells(pid);
  if (!agent || agent->second.is_dorv) return false;
  auto launcher = up_past_shells(agent->first);
  if (!launcher || !launcher->second.is_dorv) return false;
  if (input.starts_with("socket:")) return true;
  if (input.starts_with("pipe:")) {
    // Both ends of a pipe show the same "pipe:[N]" text, so an equal entry proves that the agent
    // holds a write end of this input.
    for (const auto& w : agent->second.write_links)
      if (w == input) return true;
  }
  return false;
}

bool is_agent_hook_process(std::uint32_t pid) {
  std::map<std::uint32_t, ProcNode> table;
  // Collects the ancestors up to, but not including, process 1, at most 40 of them. An unreadable
  // process ends the table early, which can only make the check fail.
  for (std::uint32_t p = pid; p > 1 && table.size() < 40;) {
    auto node = read_proc(p);
    if (!node) break;
    auto next = node->ppid;
    table.emplace(p, std::move(*node));
    p = next;
  }
  return is_agent_hook_process(table, pid);
}

void record_consent_in(const fs::path& state, std::string_view payload, const FlagSet& set_flag,
                       const std::function<bool()>& from_agent_hook) {
  // Parsing without exceptions lets a malformed payload end here quietly.
  auto doc = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  std::string prompt;
  for (auto key : {"prompt", "lastUserInput"})
    if (auto it = doc.find(key); it != doc.end()) {
      if (it->is_string()) prompt = it->get<std::string>();
      // The first key present decides even when its value is not a string; the later names are not
      // tried then.
      break;
    }
  std::optional<std::string> session;
  for (auto key : {"session_id", "sessionId", "conversationId"})
    if (auto it = doc.find(key); it != doc.end()) {
      if (it->is_string()) session = it->get<std::string>();
      break;
    }
  if (!session || !valid_session_id(*session)) return;
  auto verdict = classify_prompt(prompt);
  // An undecided prompt leaves the stored flag as it was, so an earlier verdict lasts until
  // another one replaces it.
  if (verdict == PromptVerdict::undecided) return;
  // A payload piped in by anything but the agent's own hook decides nothing; a decline is
  // recorded from any source, since it can only take an allowance away.
  if (verdict == PromptVerdict::allowed && !(from_agent_hook && from_agent_hook())) return;
  if (!set_flag) return;
  if (auto r = set_flag(state.string(), *session, "worktrees",
                        nlohmann::ordered_json(verdict == PromptVerdict::allowed));
      !r)
    common::log::write_prefixed("[dorv worktrees] ", common::log::Level::plain,
                                "could not record consent: " + r.error().message());
}

void record_consent(std::string_view payload, const FlagSet& set_flag) {
  auto state = state_paths::state_dir();
  if (!state) {
    common::log::write_prefixed("[dorv worktrees] ", common::log::Level::plain,
                                "could not record consent: " + state.error().message());
    return;
  }
  record_consent_in(*state, payload, set_flag,
                    [] { return is_agent_hook_process(static_cast<std::uint32_t>(::getpid())); });
}

}  // namespace dorv::worktrees
