/*
 * Turns model names typed by users, saved in settings or sent by a server into one checked
 * selection of provider, wire model, effort and context window. The lookups read one constant
 * table and return pointers into it, so a found row stays valid for the whole run.
 * resolve_model_selection_with does the parsing and conflict checks.
 * resolve_launch_model_selection_with first picks which source supplies each value, calls it, then
 * corrects the recorded sources and fills in catalog defaults. Expected failures come back as
 * ModelSelectionError values, and an empty optional inside a successful result means there was
 * nothing to select.
 */
#include "core/provider_catalog.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::provider_catalog {
namespace {

using E = EffortLevel;
using P = ModelProvider;

// These arrays need static storage because the table rows and provider_capabilities hold spans
// into them rather than copies. Only kAllSix offers None, so asking for effort none on a row with
// kFive or kKimi is rejected.
constexpr EffortLevel kAllSix[] = {E::None, E::Low, E::Medium, E::High, E::XHigh, E::Max};
constexpr EffortLevel kFive[] = {E::Low, E::Medium, E::High, E::XHigh, E::Max};
constexpr EffortLevel kKimi[] = {E::Low, E::High, E::Max};
constexpr std::string_view kAuto[] = {"auto"};
constexpr std::string_view kAuto1m[] = {"auto", "1m"};

constexpr std::string_view kSol[] = {"sol"};
constexpr std::string_view kTerra[] = {"terra"};
constexpr std::string_view kLuna[] = {"luna"};
constexpr std::string_view kSol61[] = {"sol-6.1"};
constexpr std::string_view kTerra61[] = {"terra-6.1"};
constexpr std::string_view kV4Pro[] = {"deepseek-v4-pro[1m]", "dorv-claude-deepseek-v4-pro"};
constexpr std::string_view kFlash[] = {"deepseek-flash[1m]", "deepseek-v4-flash",
                                       "dorv-claude-deepseek-v4-flash"};
constexpr std::string_view kK3[] = {"kimi-k3[1m]"};
constexpr std::string_view kOpus[] = {"opus"};
constexpr std::string_view kSonnet[] = {"sonnet"};
constexpr std::string_view kHaiku[] = {"haiku"};

// Order matters: find_model returns the first row that matches, so a name repeated in a later row
// would never reach that row. At most one row per provider sets provider_default. The Claude rows
// set none, and they have no default effort either. Rows whose default context window is 1m also
// carry the [1m] suffix in wire_model; keep the two in step, because a default window filled in at
// launch does not rewrite the wire model.
const CatalogModel kTable[] = {
    {"codex-sol", P::Codex, "gpt-6-sol", "Codex Sol (OpenAI)", kSol, kAllSix, kAuto, E::Low,
     std::nullopt, "dorv-claude-codex-sol", 1050000, std::nullopt, true, true},
    {"codex-terra", P::Codex, "gpt-5.6-terra", "Codex Terra (OpenAI)", kTerra, kAllSix, kAuto,
     E::Medium, std::nullopt, "dorv-claude-codex-terra", 1050000, std::nullopt, false, true},
    {"codex-luna", P::Codex, "gpt-6-luna", "Codex Luna (OpenAI)", kLuna, kAllSix, kAuto, E::Medium,
     std::nullopt, "dorv-claude-codex-luna", 1050000, std::nullopt, false, true},
    {"codex-sol-6.1", P::Codex, "gpt-6.1-sol", "Codex Sol 6.1 (OpenAI)", kSol61, kFive, kAuto,
     E::Low, std::nullopt, "dorv-claude-codex-sol-6-1", 1050000, std::nullopt, false, true},
    {"codex-terra-6.1", P::Codex, "gpt-6.1-terra", "Codex Terra 6.1 (OpenAI)", kTerra61, kFive,
     kAuto, E::Medium, std::nullopt, "dorv-claude-codex-terra-6-1", 1050000, std::nullopt, false,
     true},
    {"deepseek-v4-pro", P::DeepSeek, "deepseek-v4-pro[1m]", "DeepSeek V4 Pro 0813", kV4Pro, kFive,
     kAuto1m, E::Low, "1m", "dorv-claude-deepseek-v4-pro-0813", std::nullopt, 786432, false, false},
    {"deepseek-flash", P::DeepSeek, "deepseek-flash[1m]", "DeepSeek V4.1 Flash", kFlash, kFive,
     kAuto1m, E::Low, "1m", "dorv-claude-deepseek-flash", std::nullopt, 786432, true, true},
    {"kimi-k3", P::Kimi, "kimi-k3[1m]", "Kimi K3", kK3, kKimi, kAuto1m, E::Low, "1m",
     "dorv-claude-kimi-k3", std::nullopt, 1048576, true, true},
    {"openrouter-claude-sonnet",
     P::OpenRouter,
     "~anthropic/claude-sonnet-latest",
     "Claude Sonnet via OpenRouter",
     {},
     kFive,
     kAuto,
     E::Low,
     std::nullopt,
     "dorv-claude-openrouter-sonnet",
     std::nullopt,
     std::nullopt,
     true,
     true},
    {"claude-opus", P::Claude, "opus", "Claude Opus", kOpus, kFive, kAuto, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true},
    {"claude-sonnet", P::Claude, "sonnet", "Claude Sonnet", kSonnet, kFive, kAuto, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true},
    {"claude-haiku", P::Claude, "haiku", "Claude Haiku", kHaiku, kFive, kAuto, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true},
};

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
// The size test has to come first: the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

// The OpenRouter wire name "~anthropic/claude-sonnet-latest" gives nullopt, so the caller needs an
// explicit provider, while the id "openrouter-claude-sonnet" does imply OpenRouter. The id test
// keeps that true even for a row whose id and wire model are the same.
std::optional<ModelProvider> CatalogModel::provider_for_spec(std::string_view name) const {
  if (provider == P::OpenRouter && common::ascii::iequals(name, wire_model) &&
      !common::ascii::iequals(name, id))
    return std::nullopt;
  return provider;
}

std::span<const CatalogModel> models() {
  return kTable;
}

// Does not trim or strip a qualifier, so callers do both first. Null means no row has the name; it
// says nothing about whether a provider could still accept it.
const CatalogModel* find_model(std::string_view name) {
  using common::ascii::iequals;
  for (const auto& row : kTable) {
    if (iequals(row.id, name) || iequals(row.wire_model, name) ||
        (row.slot_name && iequals(*row.slot_name, name)))
      return &row;
    for (auto a : row.aliases)
      if (iequals(a, name)) return &row;
  }
  return nullptr;
}

const CatalogModel* find_by_id(std::string_view id) {
  for (const auto& row : kTable)
    if (row.id == id) return &row;
  return nullptr;
}

// Compares exactly, unlike find_model, and looks at no other name of the row. It is meant for wire
// names already produced by the selection code, not for typed text.
const CatalogModel* find_by_wire_model(std::string_view wire) {
  for (const auto& row : kTable)
    if (row.wire_model == wire) return &row;
  return nullptr;
}

// A guess for names outside the table, made from the prefix alone: "gpt-7-test" gives Codex even
// though no row lists it. OpenRouter has no prefix, so it is never the answer here.
std::optional<ModelProvider> provider_from_model_prefix(std::string_view name) {
  if (name.size() <= 3) return std::nullopt;
  std::string lower = common::ascii::lower(name);
  if (starts_with(lower, "claude-")) return P::Claude;
  if (starts_with(lower, "gpt-") || starts_with(lower, "codex-")) return P::Codex;
  if (starts_with(lower, "deepseek-")) return P::DeepSeek;
  if (starts_with(lower, "kimi-")) return P::Kimi;
  return std::nullopt;
}

// Unwraps the text in the same order as the full selection: trim, split off the qualifier, then
// drop "[1m]". For "kimi-k3[1m](high)" the base becomes "kimi-k3[1m]" and then "kimi-k3", which
// matches a row id. If the row implies no provider, the prefix still gets a chance.
std::optional<ModelProvider> provider_for_model(std::string_view text) {
  std::string base = split_model_qualifier(common::utf8::trim_white_space(text)).base;
  if (base.size() > 3 && ends_with(base, "[1m]")) base.resize(base.size() - 4);
  if (const auto* row = find_model(base))
    if (auto p = row->provider_for_spec(base)) return p;
  return provider_from_model_prefix(base);
}

// The bracket form is tried before '@', and the last '(' opens the qualifier. In
// "gpt-6-sol(high)", 15 characters with '(' at index 9, the base is the first 9 characters and the
// qualifier the 15 - 9 - 2 = 4 after the bracket. The closing bracket must be the very last
// character, so callers trim first. Text without a qualifier comes back untrimmed.
ModelQualifier split_model_qualifier(std::string_view spec) {
  auto trim = [](std::string_view s) { return std::string(common::utf8::trim_white_space(s)); };
  if (!spec.empty() && spec.back() == ')') {
    auto open = spec.rfind('(');
    if (open != std::string_view::npos && open != 0)
      return {trim(spec.substr(0, open)), trim(spec.substr(open + 1, spec.size() - open - 2))};
  }
  if (auto at = spec.rfind('@'); at != std::string_view::npos)
    return {trim(spec.substr(0, at)), trim(spec.substr(at + 1))};
  return {std::string(spec), std::nullopt};
}

std::optional<EffortLevel> parse_effort(std::string_view text) {
  std::string t = common::ascii::lower(common::utf8::trim_white_space(text));
  return launch_plan::enum_from_name<EffortLevel>(t);
}

std::string effort_names() {
  std::string out;
  for (auto n : launch_plan::enum_names<EffortLevel>()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// There are three outcomes: a level, success with no level, and an error. "none" is an effort name
// and gives E::None, while "0" gives no level at all, which leaves room for another source to
// supply one.
common::Result<std::optional<EffortLevel>, EffortQualifierError> parse_effort_qualifier(
    std::string_view qualifier) {
  std::string_view t = common::utf8::trim_white_space(qualifier);
  if (t.empty()) return std::nullopt;
  std::string lower = common::ascii::lower(t);
  // These must be handled before the number parse, which rejects negative values.
  if (lower == "-1" || lower == "auto") return std::nullopt;
  if (auto e = launch_plan::enum_from_name<EffortLevel>(lower)) return *e;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be one number, so "8000x" fails, as does a value too large for 64 bits.
  if (ec != std::errc() || p != t.data() + t.size() || n < 0)
    return std::unexpected(EffortQualifierError{std::string(t)});
  if (n == 0) return std::nullopt;
  // Upper bounds are inclusive: 8192 is Medium, 8193 is High, and 49153 or more is Max.
  if (n <= 1024) return E::Low;
  if (n <= 8192) return E::Medium;
  if (n <= 24576) return E::High;
  if (n <= 49152) return E::XHigh;
  return E::Max;
}

// The limits used when a name has no row, or when no model is given. They can be wider than a
// single row's: Codex allows six efforts here, but codex-sol-6.1 accepts only five.
ProviderCapabilities provider_capabilities(ModelProvider p) {
  switch (p) {
    case P::Codex:
      return {kAllSix, kAuto};
    case P::DeepSeek:
      return {kFive, kAuto1m};
    case P::Kimi:
      return {kKimi, kAuto1m};
    case P::Claude:
    case P::OpenRouter:
      break;
  }
  return {kFive, kAuto};
}

const CatalogModel* provider_default_model(ModelProvider p) {
  for (const auto& row : kTable)
    if (row.provider == p && row.provider_default) return &row;
  return nullptr;
}

bool provider_supports_1m(ModelProvider p) {
  for (const auto& row : kTable)
    if (row.provider == p)
      for (auto w : row.context_windows)
        if (w == "1m") return true;
  return false;
}

// Claude has no provider_default row, so it relies on the table holding the exact id
// "claude-opus". Renaming or removing that row would make this dereference null.
const CatalogModel& default_model_for(ModelProvider p) {
  if (const auto* row = provider_default_model(p)) return *row;
  return *find_by_id("claude-opus");
}

std::vector<std::string_view> model_ids_for(ModelProvider p) {
  std::vector<std::string_view> out;
  for (const auto& row : kTable)
    if (row.provider == p) out.push_back(row.id);
  return out;
}

// --- model selection ---------------------------------------------------------------------------

namespace {

using K = ModelSelectionError::Kind;
using S = ModelSelectionSource;

std::string_view pname(ModelProvider p) {
  return launch_plan::enum_name(p);
}
std::string_view ename(EffortLevel e) {
  return launch_plan::enum_name(e);
}

// Case-sensitive, so "[1M]" is not taken as the suffix. Callers may cut four characters once this
// returns true.
bool ends_with_1m(std::string_view s) {
  return s.size() > 3 && s.substr(s.size() - 4) == "[1m]";
}

// The effort first, then the context text, against one name and its option lists.
std::optional<ModelSelectionError> check_capability(std::string_view name,
                                                    std::span<const EffortLevel> efforts,
                                                    std::span<const std::string_view> windows,
                                                    std::optional<EffortLevel> effort,
                                                    const std::optional<std::string>& context) {
  // An unset effort or context passes, so callers can hand over whatever they have without testing
  // it first.
  if (effort && std::find(efforts.begin(), efforts.end(), *effort) == efforts.end())
    return ModelSelectionError(K::UnsupportedEffort, std::string(name),
                               std::string(ename(*effort)));
  if (context && std::find(windows.begin(), windows.end(), *context) == windows.end())
    return ModelSelectionError(K::UnsupportedContextWindow, std::string(name), *context);
  return std::nullopt;
}

}  // namespace

// What a_, b_ and c_ hold depends on the kind, so each place that builds an error must pass them
// in the order used here. ProviderMismatch, for example, takes the typed name, the implied
// provider and then the explicit one.
std::string ModelSelectionError::message() const {
  switch (kind_) {
    case K::UnknownModel:
      return fmt::format("unknown model '{}'", a_);
    case K::ProviderMismatch:
      return fmt::format("model '{}' belongs to provider '{}', but the explicit provider is '{}'",
                         a_, b_, c_);
    case K::InvalidEffort:
      return fmt::format("invalid reasoning effort '{}'", a_);
    case K::InvalidContextWindow:
      return fmt::format("invalid context window '{}'; expected auto or 1m", a_);
    case K::UnsupportedEffort:
      return fmt::format("model '{}' does not support effort '{}'", a_, b_);
    case K::UnsupportedContextWindow:
      return fmt::format("model '{}' does not support context window '{}'", a_, b_);
    case K::ProviderRequiresModel:
      return fmt::format("provider '{}' requires --model when --context-window is '{}'", a_, b_);
    case K::EffortConflict:
      return fmt::format("model suffix selected effort '{}', but --effort selected '{}'", a_, b_);
    case K::ContextWindowConflict:
      return fmt::format(
          "model suffix selected context window '{}', but --context-window selected '{}'", a_, b_);
  }
  return {};
}

std::string table_wire_model(std::string_view, std::string_view fallback) {
  return std::string(fallback);
}

// A name without a row is sent as typed. Typing a Codex row's wire model, such as "gpt-6-sol",
// pins that model, whereas "codex-sol" goes through the alias mapping and may yield a different
// current model.
std::string wire_model_for_selection_with(CodexAliasFn alias, const CatalogModel* row,
                                          std::string_view base) {
  if (!row) return std::string(base);
  if (row->provider == ModelProvider::Codex && common::ascii::iequals(row->wire_model, base))
    return std::string(base);
  return alias(row->id, row->wire_model);
}

// Checks run in a fixed order, and the first failure is the one reported: effort and context text,
// then the name and its provider, then conflicts between suffix and option, then capabilities. The
// wire model is built last, from values already accepted.
SelectionResult resolve_model_selection_with(CodexAliasFn alias,
                                             std::optional<ModelProvider> provider,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort_text,
                                             const std::optional<std::string>& context_text) {
  std::optional<EffortLevel> effort;
  if (effort_text) {
    effort = parse_effort(*effort_text);
    if (!effort) return std::unexpected(ModelSelectionError(K::InvalidEffort, *effort_text));
  }
  std::optional<std::string> context;
  if (context_text) {
    std::string folded = common::ascii::lower(common::utf8::trim_white_space(*context_text));
    if (folded != "1m" && folded != "auto")
      return std::unexpected(ModelSelectionError(K::InvalidContextWindow, folded));
    context = std::move(folded);
  }
  if (!model) {
    // Without a provider, an effort or context alone cannot be checked or attached to anything, so
    // the result is empty rather than an error.
    if (!provider || (!effort && !context)) return std::nullopt;
    auto caps = provider_capabilities(*provider);
    if (auto e =
            check_capability(pname(*provider), caps.efforts, caps.context_windows, effort, context))
      return std::unexpected(*e);
    // Choosing auto works by removing "[1m]" from a wire model, and there is none here. Kimi with
    // auto is therefore refused, while Codex with auto passes because no Codex row offers 1m.
    if (context == "auto" && provider_supports_1m(*provider))
      return std::unexpected(
          ModelSelectionError(K::ProviderRequiresModel, std::string(pname(*provider)), "auto"));
    ResolvedModelSelection sel;
    sel.provider = *provider;
    sel.effort = effort;
    sel.context_window = context;
    if (effort) sel.effort_source = S::Cli;
    if (context) sel.context_window_source = S::Cli;
    return sel;
  }

  std::string typed(common::utf8::trim_white_space(*model));
  ModelQualifier split = split_model_qualifier(typed);
  std::optional<EffortLevel> qualifier_effort;
  if (split.qualifier) {
    auto q = parse_effort_qualifier(*split.qualifier);
    if (!q) return std::unexpected(ModelSelectionError(K::InvalidEffort, q.error().text));
    qualifier_effort = *q;
  }
  // Keeps the name with its "[1m]" for the second lookup below, since base is about to lose it.
  std::string before_suffix = split.base;
  std::string base = split.base;
  const bool legacy_1m = ends_with_1m(base);
  if (legacy_1m) base.resize(base.size() - 4);

  const CatalogModel* row = find_model(base);
  // Wire models and aliases in the table may themselves contain "[1m]", so a name not found in its
  // short form is tried again whole.
  if (!row && legacy_1m) row = find_model(before_suffix);
  std::optional<ModelProvider> implied;
  if (row) implied = row->provider_for_spec(base);
  // Reached both for unknown names and for an OpenRouter row found by its wire model, which
  // implies nothing itself.
  if (!implied) implied = provider_from_model_prefix(base);

  if (provider) {
    if (implied && *implied != *provider)
      return std::unexpected(ModelSelectionError(
          K::ProviderMismatch, typed, std::string(pname(*implied)), std::string(pname(*provider))));
    // Given an explicit Codex provider, a bare word such as "foo" is treated as a mistyped alias.
    // A name with a dash or dot, such as "my-model", is let through as a model the table does not
    // know.
    if (!row && *provider == ModelProvider::Codex && !implied &&
        base.find_first_of("-.") == std::string::npos)
      return std::unexpected(ModelSelectionError(K::UnknownModel, base));
  }
  // If both are set they are equal by now, since a mismatch has already returned.
  std::optional<ModelProvider> chosen = implied ? implied : provider;
  if (!chosen) return std::unexpected(ModelSelectionError(K::UnknownModel, base));

  // Repeating the same effort is allowed: "codex-sol(low)" with effort low passes. A qualifier of
  // auto or 0 set no level, so it cannot conflict.
  if (qualifier_effort && effort && *qualifier_effort != *effort)
    return std::unexpected(ModelSelectionError(
        K::EffortConflict, std::string(ename(*qualifier_effort)), std::string(ename(*effort))));

  std::optional<S> context_source;
  if (legacy_1m) {
    if (context) {
      if (*context != "1m")
        return std::unexpected(ModelSelectionError(K::ContextWindowConflict, "1m", *context));
      context_source = S::Cli;
    } else {
      // Turning the suffix into an ordinary context value sends it through the capability check,
      // so "codex-sol[1m]" is refused because Codex rows offer only auto.
      context = "1m";
      context_source = S::LegacyModelSuffix;
    }
  } else if (context) {
    context_source = S::Cli;
  }

  std::optional<S> effort_source;
  std::optional<EffortLevel> final_effort;
  // If both are present they agree, and the option is the one recorded as the source.
  if (effort) {
    final_effort = effort;
    effort_source = S::Cli;
  } else if (qualifier_effort) {
    final_effort = qualifier_effort;
    effort_source = S::LegacyModelSuffix;
  }

  // Remembers the window list of whichever branch applied; the suffix step further down needs it.
  std::span<const std::string_view> windows;
  if (row) {
    if (auto e =
            check_capability(row->id, row->efforts, row->context_windows, final_effort, context))
      return std::unexpected(*e);
    windows = row->context_windows;
  } else {
    auto caps = provider_capabilities(*chosen);
    if (auto e = check_capability(base, caps.efforts, caps.context_windows, final_effort, context))
      return std::unexpected(*e);
    windows = caps.context_windows;
  }

  std::string wire = wire_model_for_selection_with(alias, row, base);
  // The alias mapping may lead to another row's wire model with narrower limits. If "codex-sol"
  // maps to "gpt-6.1-sol", effort none passes the first check but fails here against
  // codex-sol-6.1.
  if (*chosen == ModelProvider::Codex)
    if (const auto* current = find_by_wire_model(wire))
      if (auto e = check_capability(current->id, current->efforts, current->context_windows,
                                    final_effort, context))
        return std::unexpected(*e);

  // Brings the wire name into line with the chosen window, only where 1m is on offer. With the
  // table's own mapping, "kimi-k3" starts as "kimi-k3[1m]", and auto shortens it to "kimi-k3". An
  // unlisted name typed with "[1m]" lost the suffix earlier and regains it here. With no context
  // chosen, the wire name stays as it is.
  if (context && std::find(windows.begin(), windows.end(), "1m") != windows.end()) {
    if (*context == "auto" && ends_with_1m(wire)) wire.resize(wire.size() - 4);
    if (*context == "1m" && !ends_with_1m(wire)) wire += "[1m]";
  }

  ResolvedModelSelection sel;
  sel.provider = *chosen;
  // A known model is recorded by its id, whichever name was typed, so the launch step can find its
  // row again with find_by_id.
  sel.model = row ? std::string(row->id) : base;
  sel.wire_model = std::move(wire);
  sel.effort = final_effort;
  sel.context_window = context;
  sel.model_source = S::Cli;
  sel.effort_source = effort_source;
  sel.context_window_source = context_source;
  return sel;
}

// The model comes from the first source that has one: command line, saved settings, server
// default, then the provider's default row. The last two count only when defaults_apply is set.
// Effort and context are chosen separately, so a saved effort can accompany a model from the
// command line.
SelectionResult resolve_launch_model_selection_with(
    CodexAliasFn alias, std::optional<ModelProvider> provider,
    const std::optional<std::string>& cli_model, const std::optional<std::string>& cli_effort,
    const std::optional<std::string>& cli_context, const std::optional<ProviderSettings>& settings,
    bool defaults_apply, const std::optional<std::string>& server_default) {
  std::optional<std::string> model;
  std::optional<S> model_source;
  bool cli_qualifier = false;
  bool cli_1m = false;
  if (cli_model) {
    model = cli_model;
    model_source = S::Cli;
    auto split = split_model_qualifier(common::utf8::trim_white_space(*cli_model));
    // The presence of a qualifier is what counts, not its value: "codex-sol(auto)" also keeps the
    // saved effort from being used.
    cli_qualifier = split.qualifier.has_value();
    cli_1m = ends_with_1m(split.base);
  } else if (settings && settings->model) {
    model = settings->model;
    model_source = S::ProviderSetting;
  } else if (defaults_apply && server_default) {
    model = server_default;
    model_source = S::ServerDefault;
  } else if (defaults_apply && provider) {
    if (const auto* row = provider_default_model(*provider)) {
      model = std::string(row->id);
      model_source = S::CatalogDefault;
    }
  }

  std::optional<std::string> effort = cli_effort;
  bool settings_effort = false;
  if (!effort && settings && settings->effort && !cli_qualifier) {
    effort = std::string(ename(*settings->effort));
    settings_effort = true;
  }
  std::optional<std::string> context = cli_context;
  bool settings_context = false;
  // A "[1m]" typed on the command line outranks the saved window. Passing both on would turn a
  // saved auto into a conflict error.
  if (!context && settings && settings->context_window && !cli_1m) {
    context = settings->context_window;
    settings_context = true;
  }

  auto result = resolve_model_selection_with(alias, provider, model, effort, context);
  // Stops on an error and also on an empty selection, so the catalog defaults below never create a
  // selection out of nothing.
  if (!result || !*result) return result;
  ResolvedModelSelection& sel = **result;
  // The resolver marks any model, effort or context passed to it as coming from the command line,
  // so the true sources are written back here.
  sel.model_source = model_source;
  if (model_source == S::ServerDefault && sel.context_window_source == S::LegacyModelSuffix)
    sel.context_window_source = S::ServerDefault;
  if (settings_effort) sel.effort_source = S::ProviderSetting;
  if (settings_context) sel.context_window_source = S::ProviderSetting;

  if (defaults_apply) {
    const CatalogModel* row = sel.model ? find_by_id(*sel.model) : nullptr;
    // A name outside the catalog borrows the defaults of its provider's default row: with DeepSeek
    // given explicitly, an unlisted model gets effort low and window 1m. A model from the server
    // default does not borrow them.
    if (!row && provider && model_source != S::ServerDefault)
      row = provider_default_model(*provider);
    if (row) {
      // Defaults fill only what is still unset, so they cannot override a typed, saved or suffix
      // value. The Claude rows have no defaults, which leaves both fields empty.
      if (!sel.effort && row->default_effort) {
        sel.effort = row->default_effort;
        sel.effort_source = S::CatalogDefault;
      }
      if (!sel.context_window && row->default_context_window) {
        sel.context_window = std::string(*row->default_context_window);
        sel.context_window_source = S::CatalogDefault;
      }
    }
  }
  return result;
}

}  // namespace dorv::provider_catalog
