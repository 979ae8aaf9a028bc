#include "ui/toast/statusline/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "ravelproc/native_process.hpp"
#include "ui/toast/statusline/ledger.hpp"

namespace dorv::toast::statusline {

namespace {

constexpr std::string_view kBlue = "\x1b[38;5;75m";
constexpr std::string_view kOrange = "\x1b[38;5;214m";
constexpr std::string_view kBoldOrange = "\x1b[1;38;5;214m";
constexpr std::string_view kBoldRed = "\x1b[1;38;5;203m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::uint64_t kFreshMs = 90000;
constexpr std::uint64_t kEffortWindowMs = 600000;
constexpr std::size_t kShownChars = 96;

std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

std::string coloured(std::string_view colour, std::string_view text) {
  std::string out(colour);
  out += text;
  out += kReset;
  return out;
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> search_path(std::string_view name, bool regular_only) {
  auto path = common::env::get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      if (regular_only ? regular_file_at(candidate) : ::access(candidate.c_str(), F_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The chained command's collected text: trailing line ends dropped, one line feed added.
std::optional<std::string> finish_collected(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  text += '\n';
  return text;
}

std::string_view severity_colour(Severity s) {
  switch (s) {
    case Severity::warn:
      return kOrange;
    case Severity::alert:
      return kBoldRed;
    case Severity::info:
      break;
  }
  return kBlue;
}

std::string_view effort_colour(std::optional<int> rank) {
  return rank && *rank >= 3 ? kBoldOrange : kBlue;
}

std::optional<std::string> trimmed_nonempty(std::string_view s) {
  const auto t = common::ascii::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string strip_control_chars(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (max_chars != 0 && kept == max_chars) break;
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = common::utf8::sequence_length(text, i);
    if (n == 0) {
      // Not UTF-8: the byte is dropped rather than passed to the terminal.
      ++i;
      continue;
    }
    const bool c0_or_del = n == 1 && (c < 0x20 || c == 0x7F);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c0_or_del && !c1) {
      out.append(text.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

std::optional<std::string> decode_chain_command(std::string_view text) {
  auto out = common::base64::decode(
      common::ascii::trim(text), {common::base64::Alphabet::url, common::base64::PadRule::refused,
                                  common::base64::Tail::canonical});
  if (!out || !common::utf8::valid(*out)) return std::nullopt;
  return std::move(*out);
}

std::optional<std::vector<std::string>> find_git_bash(const std::string& command) {
  std::optional<std::filesystem::path> bash;
  if (auto p = common::env::get_nonempty("CLAUDE_CODE_GIT_BASH_PATH"); p && regular_file_at(*p))
    bash = *p;
  if (!bash) {
    if (auto git = search_path("git", true)) {
      // A git in a Git installation's `cmd` folder leads to that installation's `bin`.
      const auto up1 = git->parent_path();
      const auto up2 = up1.parent_path();
      std::error_code ec;
      if (!up1.empty() && !up2.empty() && std::filesystem::is_directory(up1, ec) &&
          std::filesystem::is_directory(up2, ec)) {
        auto candidate = up2 / "bin" / "bash";
        if (regular_file_at(candidate)) bash = candidate;
      }
    }
  }
  if (!bash) {
    if (auto pf = common::env::get_nonempty("ProgramFiles")) {
      auto candidate = std::filesystem::path(*pf) / "Git" / "bin" / "bash";
      if (regular_file_at(candidate)) bash = candidate;
    }
  }
  if (!bash) bash = search_path("bash", false);
  if (!bash) return std::nullopt;
  return std::vector<std::string>{bash->string(), "-c", command};
}

std::optional<std::string> run_chained_command(const std::vector<std::string>& argv,
                                               std::string_view payload, int limit_secs) {
  using namespace std::chrono;
  ravelproc::ProcessConfig config;
  config.command = ravelproc::ProcessCommand::args(argv);
  config.capture = true;
  config.stderr_apart = true;  // its standard error is told apart and dropped
  config.stdin_mode = ravelproc::StdinMode::Piped;
  config.new_process_group = true;  // so the kill at the limit ends what it started too
  ravelproc::NativeProcess child(std::move(config));
  if (!child.start()) return std::nullopt;
  (void)child.write_stdin_and_close(payload);

  std::string collected;
  auto keep = [&](const std::string& line, ravelproc::StreamKind kind) {
    if (kind != ravelproc::StreamKind::Stdout) return;
    collected += line;
    collected += '\n';
  };
  const auto start = steady_clock::now();
  while (true) {
    auto got = child.read_combined(milliseconds(50));
    if (got.kind == ravelproc::ReadOutcome::Kind::Line) {
      keep(got.line, got.stream);
      continue;
    }
    if (got.kind == ravelproc::ReadOutcome::Kind::Closed) break;
    auto polled = child.poll();
    if (polled && *polled) break;
    if (duration_cast<seconds>(steady_clock::now() - start).count() >= limit_secs) {
      (void)child.kill();
      break;
    }
  }
  (void)child.wait(seconds(2));
  for (const auto& [line, kind] : child.drain_combined_lines()) keep(line, kind);
  return finish_collected(std::move(collected));
}

bool owner_running(const ProcessIdentity& owner) {
  const auto secs = process_scan::process_start_secs(owner.pid);
  if (!secs) return false;
  return *secs == owner.start_time || owner.start_time == 0 || *secs == 0;
}

bool state_is_live(const StatusState& s, std::uint64_t now_ms) {
  if (s.owner_identity) return owner_running(*s.owner_identity);
  return age(now_ms, s.updated_ms) <= kFreshMs;
}

std::optional<std::string> payload_model_name(std::string_view payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::nullopt;
  auto value = model->find("display_name");
  if (value == model->end()) value = model->find("id");
  if (value == model->end() || !value->is_string()) return std::nullopt;
  const auto& name = value->get_ref<const std::string&>();
  if (common::ascii::trim(name).empty()) return std::nullopt;
  return name;
}

std::string compact_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  std::uint64_t x;
  const char* unit;
  if (n < 1000000) {
    x = n / 100;
    unit = "K";
  } else if (n < 1000000000) {
    x = n / 100000;
    unit = "M";
  } else {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t tens = n > kMax / 10 ? kMax : n * 10;
    x = tens / 1000000000;
    unit = "B";
  }
  std::string out = std::to_string(x / 10);
  if (x % 10 != 0) {
    out += '.';
    out += static_cast<char>('0' + x % 10);
  }
  return out + unit;
}

std::string usage_line(const StatusUsage& u) {
  return strip_control_chars(u.model, kShownChars) + " - read " +
         compact_count(u.cached_input_tokens) + " cached / " +
         compact_count(u.uncached_input_tokens) + " uncached - write " +
         compact_count(u.output_tokens);
}

std::optional<int> effort_rank(std::string_view level) {
  constexpr std::array<std::string_view, 6> kLevels{"minimal", "low",   "medium",
                                                    "high",    "xhigh", "max"};
  for (std::size_t i = 0; i < kLevels.size(); ++i)
    if (kLevels[i] == level) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<std::string> effort_line(std::string_view payload,
                                       const std::vector<EffortEvent>& efforts,
                                       const std::optional<std::string>& effort_env,
                                       std::uint64_t now_ms) {
  std::optional<std::string> session;
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    if (auto e = doc.find("effort"); e != doc.end()) {
      const nlohmann::json* v = &*e;
      if (e->is_object())
        if (auto l = e->find("level"); l != e->end()) v = &*l;
      if (v->is_string())
        if (auto t = trimmed_nonempty(v->get_ref<const std::string&>()))
          session = strip_control_chars(*t, kShownChars);
    }
  }
  if (!session && effort_env)
    if (auto t = trimmed_nonempty(*effort_env)) session = strip_control_chars(*t, kShownChars);
  if (!session) {
    for (auto it = efforts.rbegin(); it != efforts.rend(); ++it) {
      if (!it->agent && age(now_ms, it->ms) <= kEffortWindowMs) {
        session = strip_control_chars(it->level, kShownChars);
        break;
      }
    }
  }
  const auto session_rank = session ? effort_rank(*session) : std::nullopt;

  std::vector<std::pair<std::string, std::uint64_t>> counted;  // first appearance order
  for (const auto& e : efforts) {
    if (!e.agent || age(now_ms, e.ms) > kEffortWindowMs) continue;
    const auto rank = effort_rank(e.level);
    if (!rank || (session_rank && *session_rank >= *rank)) continue;
    auto found = std::find_if(counted.begin(), counted.end(),
                              [&](const auto& c) { return c.first == e.level; });
    if (found == counted.end())
      counted.emplace_back(e.level, 1);
    else
      ++found->second;
  }
  if (!session && counted.empty()) return std::nullopt;
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
    return effort_rank(a.first).value_or(-1) > effort_rank(b.first).value_or(-1);
  });

  std::string line;
  if (session) line = coloured(effort_colour(session_rank), "effort: " + *session);
  if (!counted.empty()) {
    std::string items;
    for (const auto& [level, n] : counted) {
      if (!items.empty()) items += ", ";
      items += std::to_string(n) + "\u00D7" + level;
    }
    if (!line.empty()) line += " \u00B7 ";
    line += coloured(effort_colour(effort_rank(counted.front().first)), "agents: " + items);
  }
  return line;
}

std::optional<StatusToast> current_toast(const std::filesystem::path& path, std::uint64_t now_ms) {
  auto state = read_status_state(path);
  if (!state || age(now_ms, state->updated_ms) > kFreshMs || !state->toast) return std::nullopt;
  if (state->toast->expires_ms && now_ms >= *state->toast->expires_ms) return std::nullopt;
  return state->toast;
}

std::string toast_line(const StatusToast& t) {
  return coloured(severity_colour(t.severity), "dorv \u00B7 " + strip_control_chars(t.text));
}

std::optional<StatusUsage> overlay_usage(const std::filesystem::path& state_path,
                                         std::uint64_t now_ms) {
  auto state = read_status_state(state_path);
  if (!state || !state_is_live(*state, now_ms)) return std::nullopt;
  if (state->usage) return state->usage;
  if (auto snap = read_usage_snapshot(state_path, state->launch_nonce, now_ms)) return snap->usage;
  return std::nullopt;
}

std::string render_statusline(const StatuslineRun& args, std::string_view payload,
                              std::uint64_t now_ms, const std::optional<std::string>& effort_env) {
  std::string out;
  if (args.chain_b64) {
    if (auto command = decode_chain_command(*args.chain_b64)) {
      if (auto argv = find_git_bash(*command)) {
        if (auto text = run_chained_command(*argv, payload)) out += *text;
      } else {
        out += coloured(kOrange,
                        "dorv \u00B7 statusLine skipped: Git Bash not found; set "
                        "CLAUDE_CODE_GIT_BASH_PATH to Git's bin\\bash.exe");
        out += '\n';
      }
    }
  }
  const auto path = toast_file_path(args.state_dir, args.session_pid);
  auto state = read_status_state(path);
  const bool live = state && state_is_live(*state, now_ms);

  std::optional<StatusUsage> usage;
  if (live) {
    usage = state->usage;
    if (!usage)
      usage = ledger_usage(path, payload, payload_model_name(payload), state->launch_nonce,
                           state->provider_label, now_ms);
  }
  if (usage) {
    out += coloured(kBlue, usage_line(*usage)) + "\n";
  } else if (auto name = payload_model_name(payload)) {
    out += coloured(kBlue, strip_control_chars(*name, kShownChars)) + "\n";
  }
  if (live && state->redaction) {
    std::uint64_t sum = 0;
    for (const auto& [kind, n] : state->redaction->kinds)
      sum = n > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + n;
    out += "secrets tokenized: " + std::to_string(sum) +
           " \u00B7 unknown placeholders: " + std::to_string(state->redaction->unknown_tokens) +
           "\n";
  }
  static const std::vector<EffortEvent> kNone;
  if (auto line = effort_line(payload, live ? state->efforts : kNone, effort_env, now_ms))
    out += *line + "\n";
  if (auto toast = current_toast(path, now_ms)) out += toast_line(*toast) + "\n";
  return out;
}

std::string run_statusline(const StatuslineRun& args, std::string_view payload,
                           std::uint64_t now_ms) {
  auto env = common::env::get("CLAUDE_EFFORT");
  if (env && !common::utf8::valid(*env)) env.reset();
  return render_statusline(args, payload, now_ms, env);
}

}  // namespace dorv::toast::statusline
