/*
 * Works out from environment variables and captured terminal replies which of three image
 * protocols a terminal can show, and converts the result to and from JSON.
 * detect_terminal_capabilities collects the live state and hands it to
 * detect_terminal_capabilities_from, which does no I/O and can be run on fixed input. Hosts that
 * rule out graphics return early; otherwise each protocol is judged separately, with a probe reply
 * beating hints from variables, and a preferred one is picked last.
 */
#include "ravelproc/terminal_caps.hpp"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"

namespace ravelproc::pty {

namespace {

// Holds a reference, so the map must outlive it.
struct Env {
  const std::map<std::string, std::string>& vars;
  // Unset and empty are the same.
  std::optional<std::string> get(const char* name) const {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  bool set(const char* name) const { return get(name).has_value(); }
};

// Matches substrings regardless of case, so "kitty" is found in xterm-kitty. A missing value
// matches nothing.
bool contains_any(const std::optional<std::string>& v, std::initializer_list<const char*> words) {
  if (!v) return false;
  std::string lv = common::ascii::lower(*v);
  for (const char* w : words) {
    if (lv.find(common::ascii::lower(w)) != std::string::npos) return true;
  }
  return false;
}

// Picks the first name in list order that is set, which need not be the one that decided the
// verdict: with TERM=xterm and VTE_VERSION both set, the evidence reads TERM=xterm.
std::string name_value(const Env& e, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = e.get(n)) return std::string(n) + "=" + *v;
  }
  return "unknown";
}

// Looks for attribute 4 in a device attributes reply. ESC[?62;4;22c splits into 62, 4 and 22 and
// matches, while 64 does not, since whole fields are compared. Splitting at each ESC lets the
// buffer hold other replies before or after this one.
bool da1_reports_sixel(const std::string& reply) {
  std::size_t pos = 0;
  while (true) {
    auto esc = reply.find('\x1b', pos);
    std::string piece = reply.substr(pos, esc == std::string::npos ? std::string::npos : esc - pos);
    if (piece.rfind("[?", 0) == 0) {
      std::string body = piece.substr(2);
      body = body.substr(0, body.find('c'));
      std::size_t s = 0;
      while (true) {
        auto semi = body.find(';', s);
        if (body.substr(s, semi == std::string::npos ? std::string::npos : semi - s) == "4")
          return true;
        if (semi == std::string::npos) break;
        s = semi + 1;
      }
    }
    if (esc == std::string::npos) break;
    pos = esc + 1;
  }
  return false;
}

}  // namespace

// These words are also the JSON spelling, and parse_enum compares against them, so changing one
// makes JSON written earlier unreadable for that value.
const char* to_string(GraphicsProtocol p) {
  switch (p) {
    case GraphicsProtocol::Sixel:
      return "sixel";
    case GraphicsProtocol::Kitty:
      return "kitty";
    case GraphicsProtocol::Iterm2File:
      return "iterm2-file";
  }
  return "sixel";
}
const char* to_string(CapabilityStatus s) {
  switch (s) {
    case CapabilityStatus::Supported:
      return "supported";
    case CapabilityStatus::Unsupported:
      return "unsupported";
    case CapabilityStatus::Unknown:
      return "unknown";
    case CapabilityStatus::Blocked:
      return "blocked";
  }
  return "unknown";
}
const char* to_string(CapabilitySource s) {
  switch (s) {
    case CapabilitySource::Probe:
      return "probe";
    case CapabilitySource::StrongHostSignal:
      return "strong-host-signal";
    case CapabilitySource::Terminfo:
      return "terminfo";
    case CapabilitySource::WeakEnv:
      return "weak-env";
    case CapabilitySource::UserOverride:
      return "user-override";
  }
  return "weak-env";
}

TerminalCapabilities detect_terminal_capabilities_from(TerminalEnvironment te) {
  Env e{te.vars};
  TerminalCapabilities out;
  out.term = e.get("TERM");
  out.terminal_program = e.get("TERM_PROGRAM");
  out.is_tty = te.is_tty;
  auto term = out.term;
  auto prog = out.terminal_program;

  // Risks are notes attached to the verdicts and do not change them: a protocol can be Supported
  // inside tmux or over ssh.
  std::vector<std::string> risks;
  if (e.set("TMUX") || (term && term->find("tmux") != std::string::npos)) risks.push_back("tmux");
  if (e.set("SSH_CONNECTION") || e.set("SSH_TTY")) risks.push_back("ssh");

  const GraphicsProtocol all[] = {GraphicsProtocol::Sixel, GraphicsProtocol::Kitty,
                                  GraphicsProtocol::Iterm2File};
  // Still lists all three protocols, so a reader of the result sees why each is ruled out. Just
  // the given risk is attached, not those collected above, and preferred stays unset.
  auto block_all = [&](const char* evidence, const char* risk) {
    for (auto p : all) {
      out.graphics.protocols.push_back(
          {p, CapabilityStatus::Blocked, evidence, CapabilitySource::StrongHostSignal, {risk}});
    }
    return out;
  };
  if (!te.is_tty) return block_all("non_tty", "non_tty");
  // A prefix test, so screen-256color is caught too. A tmux session that sets such a TERM also
  // ends here, before any probe reply is looked at.
  if (term && term->rfind("screen", 0) == 0) return block_all("TERM=screen", "screen");
  if (term && *term == "linux") return block_all("TERM=linux", "linux_console");

  auto term_missing = [&] { return term ? "TERM=" + *term : std::string("TERM missing"); };
  using S = CapabilityStatus;
  using Src = CapabilitySource;

  // Sixel.
  GraphicsCapability sixel{GraphicsProtocol::Sixel, S::Unknown, term_missing(), Src::WeakEnv,
                           risks};
  auto strong3 = [&] { return name_value(e, {"TERM", "TERM_PROGRAM", "VTE_VERSION"}); };
  // The order of the branches is the ranking. A reply from the terminal wins even over a name that
  // would block: TERM=xterm-kitty with a DA1 reply listing 4 is Supported.
  if (te.xtsmgraphics_reply && te.xtsmgraphics_reply->find("\x1b[?") != std::string::npos &&
      te.xtsmgraphics_reply->find('S') != std::string::npos) {
    sixel = {GraphicsProtocol::Sixel, S::Supported, "XTSMGRAPHICS", Src::Probe, risks};
  } else if (te.da1_reply && da1_reports_sixel(*te.da1_reply)) {
    sixel = {GraphicsProtocol::Sixel, S::Supported, "DA1", Src::Probe, risks};
  } else if (contains_any(term, {"alacritty", "kitty", "ghostty"}) ||
             contains_any(prog, {"Alacritty", "kitty", "Ghostty"}) || e.set("VTE_VERSION") ||
             contains_any(prog, {"gnome-terminal"}) || contains_any(term, {"vte"})) {
    // Comes before the WT_SESSION test, so a session with both VTE_VERSION and WT_SESSION set is
    // Blocked.
    sixel = {GraphicsProtocol::Sixel, S::Blocked, strong3(), Src::StrongHostSignal, risks};
  } else if (e.set("WT_SESSION")) {
    // Works on a copy, because the version note concerns Sixel alone and must not reach the Kitty
    // and iTerm2 entries built from risks below.
    auto r = risks;
    r.push_back("requires_windows_terminal_1_22");
    sixel = {GraphicsProtocol::Sixel, S::Supported, "WT_SESSION", Src::StrongHostSignal, r};
  } else if ((term && *term == "foot") || e.set("KONSOLE_VERSION") ||
             contains_any(prog, {"WezTerm", "mintty"}) || e.set("WEZTERM_PANE")) {
    sixel = {GraphicsProtocol::Sixel, S::Supported,
             name_value(e, {"TERM", "TERM_PROGRAM", "KONSOLE_VERSION", "WEZTERM_PANE"}),
             Src::StrongHostSignal, risks};
  }

  // Kitty graphics.
  GraphicsCapability kitty{GraphicsProtocol::Kitty, S::Unknown, term_missing(), Src::WeakEnv,
                           risks};
  if (te.kitty_graphics_reply && (te.kitty_graphics_reply->find("_G") != std::string::npos ||
                                  te.kitty_graphics_reply->find("OK") != std::string::npos)) {
    kitty = {GraphicsProtocol::Kitty, S::Supported, "kitty-query", Src::Probe, risks};
  } else if (contains_any(term, {"kitty", "ghostty"}) ||
             contains_any(prog, {"kitty", "Ghostty", "WezTerm"}) || e.set("WEZTERM_PANE")) {
    kitty = {GraphicsProtocol::Kitty, S::Supported,
             name_value(e, {"TERM", "TERM_PROGRAM", "WEZTERM_PANE"}), Src::StrongHostSignal, risks};
  }

  // iTerm2 inline files.
  GraphicsCapability iterm{GraphicsProtocol::Iterm2File, S::Unknown,
                           prog ? "TERM_PROGRAM=" + *prog : std::string("TERM_PROGRAM missing"),
                           Src::WeakEnv, risks};
  if (te.iterm2_capabilities_reply &&
      (te.iterm2_capabilities_reply->find("Capabilities=") != std::string::npos ||
       te.iterm2_capabilities_reply->find("File=") != std::string::npos)) {
    iterm = {GraphicsProtocol::Iterm2File, S::Supported, "OSC 1337;Capabilities", Src::Probe,
             risks};
  } else if (contains_any(prog, {"iTerm.app", "WezTerm", "mintty"})) {
    // prog holds a value here, since contains_any returns false for an empty optional.
    iterm = {GraphicsProtocol::Iterm2File, S::Supported, "TERM_PROGRAM=" + *prog,
             Src::StrongHostSignal, risks};
  }

  // This order breaks ties in both loops below: Sixel before Kitty before iTerm2 files.
  out.graphics.protocols = {sixel, kitty, iterm};
  // A probed protocol is preferred over one inferred from names. With TERM_PROGRAM=WezTerm and
  // TERM=xterm-256color all three are Supported; a Kitty reply makes Kitty preferred, and without
  // any reply Sixel is taken.
  for (const auto& c : out.graphics.protocols) {
    if (c.status == S::Supported && c.source == Src::Probe) {
      out.graphics.preferred = c.protocol;
      return out;
    }
  }
  for (const auto& c : out.graphics.protocols) {
    if (c.status == S::Supported) {
      out.graphics.preferred = c.protocol;
      break;
    }
  }
  // With nothing Supported, preferred remains unset, which to_json writes as null.
  return out;
}

// Sends no query and fills in no reply, so its verdicts rest on the environment alone. Input and
// output must both be terminals, or everything is reported as Blocked.
TerminalCapabilities detect_terminal_capabilities() {
  TerminalEnvironment te;
  te.is_tty = ::isatty(1) && ::isatty(0);
  te.vars = common::env::snapshot();
  return detect_terminal_capabilities_from(std::move(te));
}

namespace {
// Leaves *out untouched when no word matches. from_json relies on this to keep its defaults.
template <class E, std::size_t N>
bool parse_enum(const std::string& s, const E (&values)[N], E* out) {
  for (E v : values) {
    if (s == to_string(v)) {
      *out = v;
      return true;
    }
  }
  return false;
}
}  // namespace

void to_json(nlohmann::json& j, const TerminalCapabilities& c) {
  nlohmann::json protocols = nlohmann::json::array();
  for (const auto& p : c.graphics.protocols) {
    protocols.push_back({{"protocol", to_string(p.protocol)},
                         {"status", to_string(p.status)},
                         {"evidence", p.evidence},
                         {"source", to_string(p.source)},
                         {"risks", p.risks}});
  }
  j = nlohmann::json{
      {"term", c.term ? nlohmann::json(*c.term) : nlohmann::json(nullptr)},
      {"is_tty", c.is_tty},
      {"terminal_program",
       c.terminal_program ? nlohmann::json(*c.terminal_program) : nlohmann::json(nullptr)},
      {"graphics",
       {{"protocols", protocols},
        {"preferred", c.graphics.preferred ? nlohmann::json(to_string(*c.graphics.preferred))
                                           : nlohmann::json(nullptr)}}}};
}

void from_json(const nlohmann::json& j, TerminalCapabilities& c) {
  static const GraphicsProtocol kP[] = {GraphicsProtocol::Sixel, GraphicsProtocol::Kitty,
                                        GraphicsProtocol::Iterm2File};
  static const CapabilityStatus kS[] = {CapabilityStatus::Supported, CapabilityStatus::Unsupported,
                                        CapabilityStatus::Unknown, CapabilityStatus::Blocked};
  static const CapabilitySource kSrc[] = {
      CapabilitySource::Probe, CapabilitySource::StrongHostSignal, CapabilitySource::Terminfo,
      CapabilitySource::WeakEnv, CapabilitySource::UserOverride};
  // Starting from a fresh value keeps old contents from showing through where keys are absent.
  c = TerminalCapabilities{};
  if (j.contains("term") && j["term"].is_string()) c.term = j["term"].get<std::string>();
  c.is_tty = j.value("is_tty", false);
  if (j.contains("terminal_program") && j["terminal_program"].is_string()) {
    c.terminal_program = j["terminal_program"].get<std::string>();
  }
  if (!j.contains("graphics") || !j["graphics"].is_object()) return;
  const auto& g = j["graphics"];
  if (g.contains("protocols") && g["protocols"].is_array()) {
    for (const auto& p : g["protocols"]) {
      // An unrecognised status or source falls back to these defaults, Unknown and WeakEnv.
      GraphicsCapability cap{
          GraphicsProtocol::Sixel, CapabilityStatus::Unknown, {}, CapabilitySource::WeakEnv, {}};
      // An entry whose protocol is not recognised is dropped, as the Sixel placeholder would
      // otherwise pass for a real verdict.
      if (!parse_enum(p.value("protocol", std::string()), kP, &cap.protocol)) continue;
      parse_enum(p.value("status", std::string()), kS, &cap.status);
      parse_enum(p.value("source", std::string()), kSrc, &cap.source);
      cap.evidence = p.value("evidence", std::string());
      if (p.contains("risks") && p["risks"].is_array()) {
        for (const auto& r : p["risks"]) {
          if (r.is_string()) cap.risks.push_back(r.get<std::string>());
        }
      }
      c.graphics.protocols.push_back(std::move(cap));
    }
  }
  if (g.contains("preferred") && g["preferred"].is_string()) {
    GraphicsProtocol p;
    // p has no initial value, so it may be read only after a successful parse. An unrecognised
    // word leaves preferred unset.
    if (parse_enum(g["preferred"].get<std::string>(), kP, &p)) c.graphics.preferred = p;
  }
}

}  // namespace ravelproc::pty
