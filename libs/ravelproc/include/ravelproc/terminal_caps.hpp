#pragma once
// What the controlling terminal can show, decided from the environment (and, when a caller has
// them, replies to terminal queries) without talking to the terminal.
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ravelproc::pty {

enum class GraphicsProtocol { Sixel, Kitty, Iterm2File };
enum class CapabilityStatus { Supported, Unsupported, Unknown, Blocked };
enum class CapabilitySource { Probe, StrongHostSignal, Terminfo, WeakEnv, UserOverride };

const char* to_string(GraphicsProtocol p);
const char* to_string(CapabilityStatus s);
const char* to_string(CapabilitySource s);

struct GraphicsCapability {
  GraphicsProtocol protocol;
  CapabilityStatus status;
  std::string evidence;
  CapabilitySource source;
  std::vector<std::string> risks;
  friend bool operator==(const GraphicsCapability&, const GraphicsCapability&) = default;
};

struct TerminalGraphicsCapabilities {
  std::vector<GraphicsCapability> protocols;
  std::optional<GraphicsProtocol> preferred;
  friend bool operator==(const TerminalGraphicsCapabilities&,
                         const TerminalGraphicsCapabilities&) = default;
};

struct TerminalCapabilities {
  std::optional<std::string> term;
  bool is_tty = false;
  std::optional<std::string> terminal_program;
  TerminalGraphicsCapabilities graphics;
  friend bool operator==(const TerminalCapabilities&, const TerminalCapabilities&) = default;
};

struct TerminalEnvironment {
  std::optional<std::string> xtsmgraphics_reply;
  std::optional<std::string> da1_reply;
  std::optional<std::string> kitty_graphics_reply;
  std::optional<std::string> iterm2_capabilities_reply;
  std::map<std::string, std::string> vars;  // names compared exactly, case-sensitively
  bool is_tty = false;
};

TerminalCapabilities detect_terminal_capabilities();
TerminalCapabilities detect_terminal_capabilities_from(TerminalEnvironment env);

void to_json(nlohmann::json& j, const TerminalCapabilities& c);
void from_json(const nlohmann::json& j, TerminalCapabilities& c);

}  // namespace ravelproc::pty
