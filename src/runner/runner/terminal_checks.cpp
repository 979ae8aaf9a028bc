/*
 * Answers questions about the user's terminal from isatty, environment variables, the locale and
 * an already gathered capability record. decide_graphics and describe_terminal work only on their
 * arguments and share the name helpers for their text, while the UTF-8 check and the mintty
 * warning read the process's own state. The warning also keeps a process-wide flag, so it is
 * considered once per process.
 */
#include "runner/runner/terminal_checks.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <langinfo.h>
#include <atomic>

#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::runner {
namespace {

using namespace ravelproc::pty;

// The empty string is for a value outside the enumerators, as in the two name functions below.
std::string_view status_name(CapabilityStatus s) {
  switch (s) {
    case CapabilityStatus::Supported:
      return "Supported";
    case CapabilityStatus::Unsupported:
      return "Unsupported";
    case CapabilityStatus::Unknown:
      return "Unknown";
    case CapabilityStatus::Blocked:
      return "Blocked";
  }
  return "";
}
std::string_view source_name(CapabilitySource s) {
  switch (s) {
    case CapabilitySource::Probe:
      return "Probe";
    case CapabilitySource::StrongHostSignal:
      return "StrongHostSignal";
    case CapabilitySource::Terminfo:
      return "Terminfo";
    case CapabilitySource::WeakEnv:
      return "WeakEnv";
    case CapabilitySource::UserOverride:
      return "UserOverride";
  }
  return "";
}
std::string_view protocol_name(GraphicsProtocol p) {
  switch (p) {
    case GraphicsProtocol::Sixel:
      return "Sixel";
    case GraphicsProtocol::Kitty:
      return "Kitty";
    case GraphicsProtocol::Iterm2File:
      return "Iterm2File";
  }
  return "";
}

// True only for a variable that is set, not empty and valid UTF-8.
bool text_set(const char* name) {
  auto v = common::env::get(name);
  return v && common::utf8::valid(*v) && !v->empty();
}

}  // namespace

bool console_supports_utf8() {
  // With both streams redirected there is no terminal to limit the output, so UTF-8 is accepted.
  // One terminal among the two is enough to go on to the checks below.
  if (!::isatty(STDOUT_FILENO) && !::isatty(STDERR_FILENO)) return true;
  if (common::env::get("WT_SESSION")) return true;
  // The terminal's code page here is the locale's character set.
  const char* cs = ::nl_langinfo(CODESET);
  // The match is exact, and nl_langinfo reports the locale currently in force, so the answer
  // depends on any setlocale call made before.
  return cs && std::string_view(cs) == "UTF-8";
}

void warn_mintty_without_console() {
  static std::atomic<bool> done{false};
  // The flag is set before the other conditions are tested, so a first call that prints nothing
  // also uses up the one chance. The exchange lets only one of several threads past.
  if (done.exchange(true)) return;
  if (common::env::get("DORV_NO_MINTTY_WARNING")) return;
  const auto term = common::env::get("TERM");
  // The TERM test must stay ahead of *term: it returns first when the variable is unset, so an
  // empty optional is not dereferenced.
  if (!text_set("MSYSTEM") || !text_set("TERM") || *term == "dumb") return;
  if (::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO)) return;
  constexpr std::string_view kText =
      "dorv: Git Bash/mintty detected without a Windows console; dorv cannot run an interactive "
      "session here and will use subprocess mode. Run dorv from Windows Terminal, or use `winpty "
      "dorv ...`. (Set DORV_NO_MINTTY_WARNING=1 to silence.)\n";
  (void)!::write(STDERR_FILENO, kText.data(), kText.size());
}

// The two explicit modes are settled before caps is looked at, so forced Sixel works even without
// a capability record. The rest is the automatic choice, which needs a terminal and a Sixel entry
// confirmed by a probe.
GraphicsDecision decide_graphics(launch_plan::GraphicsMode mode,
                                 const std::optional<TerminalCapabilities>& caps) {
  if (mode == launch_plan::GraphicsMode::Off)
    return {"graphics disabled by --graphics=off", false, false};
  if (mode == launch_plan::GraphicsMode::Sixel)
    return {"Sixel forced by --graphics=sixel", true, true};
  if (!caps) return {"graphics auto skipped: missing terminal capability metadata", false, false};
  if (!caps->is_tty) return {"graphics auto skipped: attached client is not a TTY", false, false};
  // The first Sixel entry decides, since both paths after the continue return; later Sixel entries
  // are not read.
  for (const auto& p : caps->graphics.protocols) {
    if (p.protocol != GraphicsProtocol::Sixel) continue;
    // Supported alone is not enough: an entry with source Terminfo or UserOverride, for example,
    // is skipped and its details go into the message.
    if (p.status == CapabilityStatus::Supported && p.source == CapabilitySource::Probe)
      return {fmt::format("graphics auto enabled: Sixel supported by probe from {}", p.evidence),
              true, false};
    std::string risks;
    // Joins with commas and no leading one: risks "a" and "b" become "a,b".
    for (const auto& r : p.risks) risks += (risks.empty() ? "" : ",") + r;
    return {fmt::format("graphics auto skipped: Sixel status={} evidence={} source={} risks={}",
                        status_name(p.status), p.evidence, source_name(p.source), risks),
            false, false};
  }
  return {"graphics auto skipped: no Sixel capability record", false, false};
}

// Builds a line such as "is_tty=true TERM=xterm Sixel:Supported/Probe/..." and leaves out the TERM
// and TERM_PROGRAM parts when they are absent.
std::string describe_terminal(const std::optional<TerminalCapabilities>& caps) {
  if (!caps) return "terminal=missing";
  std::string out = fmt::format("is_tty={}", caps->is_tty);
  if (caps->term) out += " TERM=" + *caps->term;
  if (caps->terminal_program) out += " TERM_PROGRAM=" + *caps->terminal_program;
  for (const auto& p : caps->graphics.protocols)
    out += fmt::format(" {}:{}/{}/{}", protocol_name(p.protocol), status_name(p.status),
                       source_name(p.source), p.evidence);
  return out;
}

}  // namespace dorv::runner
