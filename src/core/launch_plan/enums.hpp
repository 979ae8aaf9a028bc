#pragma once
// Closed value sets of the launch records and their exact wire spellings. Every spelling is part
// of the JSON format shared by the client, the daemon, the worker and the files they keep, so the
// tables below are the one place they are written down.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dorv::launch_plan {

// The harness a launch was prepared for / actually runs. Its spellings are capitalised, unlike
// every other enumeration here.
enum class HarnessKind : std::uint8_t { Claude, Codex, DeepSeek, OpenCode, Antigravity };
// The harness that a launch asked for.
enum class HarnessChoice : std::uint8_t { Default, Claude, Codex, DeepSeek, OpenCode, Antigravity };
enum class ModelProvider : std::uint8_t { Claude, Codex, DeepSeek, Kimi, OpenRouter };
enum class SettingSource : std::uint8_t {
  Cli,
  GlobalSetting,
  ProviderSetting,
  CredentialFallback,
  BuiltInDefault
};
enum class RoutingMode : std::uint8_t { Direct, Unified };
enum class GraphicsMode : std::uint8_t { Auto, Off, Sixel };
enum class LaunchMode : std::uint8_t { Subprocess, Pty };
enum class RouteBackend : std::uint8_t {
  Native,
  Direct,
  Unified,
  CodexBridge,
  DeepSeekNative,
  OpenCodeNative
};
enum class ConversationRoute : std::uint8_t { Claude, Codex, DeepSeek, Kimi, OpenRouter };
enum class ScrubMode : std::uint8_t { AnyCase, OsSemantics, Prefix };
enum class ModelSelectionSource : std::uint8_t {
  Cli,
  LegacyModelSuffix,
  ProviderSetting,
  ServerDefault,
  CatalogDefault
};
enum class EffortLevel : std::uint8_t { None, Low, Medium, High, XHigh, Max };
// Where a context limit of a launch-context record came from.
enum class Source : std::uint8_t { Ambient, Catalog, Served, Unset, Unknown };
enum class LaunchContextRoute : std::uint8_t { Direct, UnifiedGateway, CodexBridge, Native };

// Enumerations of other subsystems' records whose wire strings are fixed with the launch records.
enum class CtrlCEventKind : std::uint8_t { Direct, Attach, Centralized };
enum class CtrlCPressKind : std::uint8_t { FirstSoft, SecondExit };
enum class GraphicsProtocol : std::uint8_t { Sixel, Kitty, Iterm2File };
enum class GraphicsStatus : std::uint8_t { Supported, Unsupported, Unknown, Blocked };
enum class ToastSeverity : std::uint8_t { Info, Warn, Alert };
enum class DriverSource : std::uint8_t { Override, Managed };
enum class DriverPermissionMode : std::uint8_t { Unrestricted, Standard };
enum class ProcTier : std::uint8_t { Hot, Warm, Cold, Frozen };
enum class CreatedEntryKind : std::uint8_t { Dir, File };

// Spellings of each enumeration in declaration order (the order an unknown-variant error lists).
template <class E>
struct EnumTable;

#define DORV_ENUM_TABLE(E, ...)                                                   \
  template <>                                                                     \
  struct EnumTable<E> {                                                           \
    static constexpr std::string_view type_name = #E;                             \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

DORV_ENUM_TABLE(HarnessKind, "Claude", "Codex", "DeepSeek", "OpenCode", "Antigravity");
DORV_ENUM_TABLE(HarnessChoice, "default", "claude", "codex", "deepseek", "opencode", "antigravity");
DORV_ENUM_TABLE(ModelProvider, "claude", "codex", "deepseek", "kimi", "openrouter");
DORV_ENUM_TABLE(SettingSource, "cli", "global_setting", "provider_setting", "credential_fallback",
                "built_in_default");
DORV_ENUM_TABLE(RoutingMode, "direct", "unified");
DORV_ENUM_TABLE(GraphicsMode, "auto", "off", "sixel");
DORV_ENUM_TABLE(LaunchMode, "subprocess", "pty");
DORV_ENUM_TABLE(RouteBackend, "native", "direct", "unified", "codex_bridge", "deep_seek_native",
                "open_code_native");
DORV_ENUM_TABLE(ConversationRoute, "claude", "codex", "deep_seek", "kimi", "open_router");
DORV_ENUM_TABLE(ScrubMode, "any_case", "os_semantics", "prefix");
DORV_ENUM_TABLE(ModelSelectionSource, "cli", "legacy_model_suffix", "provider_setting",
                "server_default", "catalog_default");
DORV_ENUM_TABLE(EffortLevel, "none", "low", "medium", "high", "xhigh", "max");
DORV_ENUM_TABLE(Source, "ambient", "catalog", "served", "unset", "unknown");
DORV_ENUM_TABLE(LaunchContextRoute, "direct", "unified_gateway", "codex_bridge", "native");
DORV_ENUM_TABLE(CtrlCEventKind, "direct", "attach", "centralized");
DORV_ENUM_TABLE(CtrlCPressKind, "first_soft", "second_exit");
DORV_ENUM_TABLE(GraphicsProtocol, "sixel", "kitty", "iterm2-file");
DORV_ENUM_TABLE(GraphicsStatus, "supported", "unsupported", "unknown", "blocked");
DORV_ENUM_TABLE(ToastSeverity, "info", "warn", "alert");
DORV_ENUM_TABLE(DriverSource, "override", "managed");
DORV_ENUM_TABLE(DriverPermissionMode, "unrestricted", "standard");
DORV_ENUM_TABLE(ProcTier, "hot", "warm", "cold", "frozen");
DORV_ENUM_TABLE(CreatedEntryKind, "dir", "file");

#undef DORV_ENUM_TABLE

template <class E>
concept WireEnum = requires {
  EnumTable<E>::names;
};

// The wire spelling of a value; total.
template <WireEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumTable<E>::names[static_cast<std::size_t>(value)];
}

// The value spelled exactly `text` (case-sensitive, no second spelling), or none.
template <WireEnum E>
constexpr std::optional<E> enum_from_name(std::string_view text) {
  const auto& names = EnumTable<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == text.size() && names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <WireEnum E>
constexpr std::span<const std::string_view> enum_names() {
  return EnumTable<E>::names;
}

// Named spellings that other modules call by these names.
std::string_view scrub_mode_name(ScrubMode mode);
std::string_view conversation_route_name(ConversationRoute route);
std::string_view launch_route_name(LaunchContextRoute route);
std::string_view context_source_name(Source source);
std::string_view effort_level_name(EffortLevel level);
std::string_view model_source_name(ModelSelectionSource source);
std::string_view setting_source_name(SettingSource source);

// The harness's program word, as launch records and session snapshots write it:
// "claude", "codex", "dsh", "opencode", "agy".
std::string_view harness_backend_name(HarnessKind harness);

// Whether an environment variable name matches a scrub key under `mode`. Names here are
// case-sensitive, so the operating-system comparison is exact.
bool scrub_key_matches(std::string_view key, ScrubMode mode, std::string_view name);

// Tag values of other subsystems' unions whose tag sits beside the variant's own keys; these
// tags are read as JSON strings only.
inline constexpr std::array<std::string_view, 3> kSessionFlagRequestTags = {"set", "get",
                                                                            "loop_plan_mode"};
inline constexpr std::array<std::string_view, 2> kSessionFlagReplyTags = {"set", "get"};
inline constexpr std::array<std::string_view, 2> kVerdictTags = {"complete", "incomplete"};

}  // namespace dorv::launch_plan
