#include "runner/runner/antigravity_pick.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "runner/runner/captured_run.hpp"
#include "settings/antigravity_cli/history.hpp"

namespace dorv::runner {

namespace {

std::string strip_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    const auto cp = common::utf8::decode(text, at);
    if (!cp) {
      out.push_back(text[i++]);
      continue;
    }
    if (!(*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F))) out.append(text.substr(i, at - i));
    i = at;
  }
  return out;
}

std::optional<std::uint64_t> parse_choice(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (!common::ascii::is_digit(c)) return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

PickIo PickIo::current() {
  PickIo io;
  io.list_sessions = [](const std::string& program, const std::string& cwd,
                        std::uint32_t budget) -> common::Result<std::vector<AntigravitySession>> {
    auto listed = antigravity_cli::history::list_antigravity_sessions(
        program, cwd, std::chrono::seconds(budget));
    if (!listed) return std::unexpected(listed.error());
    std::vector<AntigravitySession> out;
    for (auto& s : *listed)
      out.push_back({std::move(s.session_id), std::move(s.title), std::move(s.updated_at)});
    return out;
  };
  io.list_through_cli =
      [](const std::string& program) -> common::Result<std::vector<AntigravitySession>> {
    auto run = run_captured_with_timeout(
        {program, "conversations", "list", "--sort", "age", "--limit", "0"},
        std::chrono::seconds(30));
    if (!run) return std::unexpected(run.error());
    if (run->error) return common::fail("could not list saved conversations: " + *run->error);
    if (run->exit_code != 0)
      return common::fail(fmt::format("could not list saved conversations ({}): {}", run->exit_code,
                                      common::ascii::trim(run->stderr_bytes)));
    // The rows of agy's listing belong to the Antigravity harness, which this build lacks.
    return common::fail(
        std::string("reading agy's conversation listing is not available in this build"));
  };
  io.stdin_tty = ::isatty(STDIN_FILENO);
  io.write_err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  io.read_line = []() -> std::optional<std::string> {
    // stdio rather than iostreams: a linked-in std::cin would initialise the stream library on
    // every start.
    char* buf = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, stdin);
    std::string line = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::free(buf);
    if (n < 0 && !std::feof(stdin)) return std::nullopt;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  io.cwd = []() -> std::optional<std::string> {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p.string();
  };
  return io;
}

std::vector<AntigravitySession> order_antigravity_sessions(std::vector<AntigravitySession> list) {
  auto key = [](const AntigravitySession& s) {
    std::string_view k = *s.updated;
    while (k.ends_with('Z')) k.remove_suffix(1);
    return k;
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const AntigravitySession& a, const AntigravitySession& b) {
                     if (!a.updated || !b.updated) return a.updated.has_value() && !b.updated;
                     return key(a) > key(b);
                   });
  std::vector<AntigravitySession> out;
  for (auto& s : list)
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.id == s.id; }))
      out.push_back(std::move(s));
  return out;
}

std::string conversation_display_text(const AntigravitySession& s) {
  std::string title = s.title.value_or("Untitled conversation");
  return s.updated ? *s.updated + "  " + title : title;
}

PickResult pick_antigravity_conversation(const ConversationRequest& options,
                                         const std::string& program, const PickIo& io) {
  const bool bare_resume = options.resume && !*options.resume;
  if (!options.continue_session && !bare_resume) {
    if (options.resume && *options.resume) return pick::Conversation{**options.resume};
    return pick::NoConversation{};
  }
  const auto n = options.continue_index;
  if (!n && !io.stdin_tty)
    return pick::Error{
        "history selection needs a terminal; use -c N for a non-interactive selection"};
  const auto cwd = io.cwd();
  if (!cwd) return pick::Error{"the current directory cannot be read"};
  auto listed = io.list_sessions(program, *cwd, 15);
  if (!listed) {
    auto fallback = io.list_through_cli(program);
    if (!fallback)
      return pick::Error{
          fmt::format("{}; {}", listed.error().message(), fallback.error().message())};
    listed = std::move(fallback);
  }
  const auto rows = order_antigravity_sessions(std::move(*listed));
  if (rows.empty()) return pick::Error{"no saved conversations found"};
  auto choose = [&](std::uint64_t i) -> PickResult {
    if (i < rows.size()) return pick::Conversation{rows[i].id};
    return pick::Error{fmt::format("history choice {} is out of range (0–{})", i, rows.size() - 1)};
  };
  if (n) return choose(*n);
  std::string menu = "Recent Antigravity conversations (newest first)\n";
  for (std::size_t i = 0; i < rows.size(); ++i)
    menu += fmt::format("  {}: {}  [{}]\n", i, strip_controls(conversation_display_text(rows[i])),
                        rows[i].id);
  menu += "Choose a conversation number (Enter to cancel): ";
  io.write_err(menu);
  auto line = io.read_line();
  if (!line) return pick::Error{"could not read the conversation number"};
  const auto answer = common::utf8::trim_white_space(*line);
  if (answer.empty()) return pick::Cancelled{};
  const auto choice = parse_choice(answer);
  if (!choice) return pick::Error{"enter a conversation number"};
  return choose(*choice);
}

void add_conversation_arg(launch_plan::LaunchPlan& plan, command::loop_task::LoopRecord* loop,
                          const std::string& id) {
  auto& cmd = plan.command;
  for (const auto& w : cmd)
    if (w == "--conversation" || w.starts_with("--conversation=")) return;
  if (cmd.empty()) return;
  cmd.insert(cmd.begin() + 1, {"--conversation", id});
  if (plan.loop_markers && loop) loop->prompt_index += 2;
}

std::string antigravity_overlay_label(const std::optional<std::string>& soul_banner) {
  if (soul_banner) return fmt::format("agy · {} · dorv ui", *soul_banner);
  return "agy · dorv ui";
}

}  // namespace dorv::runner
