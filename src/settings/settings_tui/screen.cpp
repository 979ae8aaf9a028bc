/*
 * Turns the stored user settings into rows, lets the user change them in the terminal and writes
 * back just the rows that differ from their starting values. build_settings_rows reads the values,
 * make_screen keeps a second copy of them, and run_settings_screen then loops: handle_settings_key
 * updates the screen state for a key and build_settings_view gives the list to draw. Saving waits
 * until that loop has ended and the terminal is restored, when edits_for_changes compares the two
 * copies. The --list path prints the same rows and needs no terminal.
 */
#include "settings/settings_tui/screen.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "core/provider_catalog.hpp"
#include "core/state_paths.hpp"
#include "settings/preference/choice.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::settings_tui {

namespace {

using settings::provider_name;

// The screen's name for a provider; its efforts and context windows are the catalog's.
const char* display_name(ModelProvider p) {
  // Claude leaves the switch by break and shares the last return, which also names a value outside
  // the listed cases.
  switch (p) {
    case ModelProvider::Codex:
      return "Codex";
    case ModelProvider::DeepSeek:
      return "DeepSeek";
    case ModelProvider::Kimi:
      return "Kimi";
    case ModelProvider::OpenRouter:
      return "OpenRouter";
    case ModelProvider::Claude:
      break;
  }
  return "Claude";
}

std::string_view cd_name(CdPolicy p) {
  return p == CdPolicy::always ? "always" : p == CdPolicy::never ? "never" : "auto";
}

// Makes n blank choices whose values are 0 to n-1, so that next_choice can step through plain
// indexes. The value is eight bits wide, so a larger n would repeat indexes.
std::vector<preference::ChoiceOption> options_of(size_t n) {
  std::vector<preference::ChoiceOption> o;
  for (size_t i = 0; i < n; ++i) o.push_back({"", "", static_cast<std::uint8_t>(i)});
  return o;
}

}  // namespace

// Gives the text that --list prints and that the menu puts in brackets for rows other than
// switches and models. The visitor needs an overload for each alternative of SettingValue, so a
// new alternative does not compile until it is handled here.
std::string value_text(const SettingValue& v) {
  struct V {
    std::string operator()(const OnOff& x) const { return x.on ? "true" : "false"; }
    std::string operator()(const CdChoice& x) const { return std::string(cd_name(x.policy)); }
    std::string operator()(const ProviderChoice& x) const {
      return std::string(provider_name(x.provider));
    }
    std::string operator()(const HarnessValue& x) const {
      return std::string(settings::harness_name(x.harness));
    }
    std::string operator()(const CatalogModelValue& x) const { return x.id; }
    std::string operator()(const EffortValue& x) const {
      return x.level ? std::string(settings::effort_name(*x.level)) : "default";
    }
    std::string operator()(const ContextValue& x) const { return x.text.value_or("default"); }
  };
  return std::visit(V{}, v);
}

bool row_value_equals(const SettingValue& a, const SettingValue& b) {
  // The visitor reads b as the same alternative that a holds, and std::get would throw if they
  // differed, so the kinds are compared first.
  if (a.index() != b.index()) return false;
  struct V {
    const SettingValue& other;
    bool operator()(const OnOff& x) const { return x.on == std::get<OnOff>(other).on; }
    bool operator()(const CdChoice& x) const {
      return x.policy == std::get<CdChoice>(other).policy;
    }
    bool operator()(const ProviderChoice& x) const {
      return x.provider == std::get<ProviderChoice>(other).provider;
    }
    bool operator()(const HarnessValue& x) const {
      return x.harness == std::get<HarnessValue>(other).harness;
    }
    bool operator()(const CatalogModelValue& x) const {
      const auto& y = std::get<CatalogModelValue>(other);
      return x.provider == y.provider && x.id == y.id;
    }
    bool operator()(const EffortValue& x) const {
      const auto& y = std::get<EffortValue>(other);
      return x.provider == y.provider && x.level == y.level;
    }
    bool operator()(const ContextValue& x) const {
      const auto& y = std::get<ContextValue>(other);
      return x.provider == y.provider && x.text == y.text;
    }
  };
  return std::visit(V{b}, a);
}

// Returns the value that Space moves to and leaves the argument alone. A cd policy, for example,
// goes from auto to always, then never, then auto again.
SettingValue next_value(const SettingValue& v) {
  struct V {
    SettingValue operator()(const OnOff& x) const { return OnOff{!x.on}; }
    SettingValue operator()(const CdChoice& x) const {
      return CdChoice{x.policy == CdPolicy::auto_    ? CdPolicy::always
                      : x.policy == CdPolicy::always ? CdPolicy::never
                                                     : CdPolicy::auto_};
    }
    SettingValue operator()(const ProviderChoice& x) const {
      // The provider's enum value doubles as the choice value, so the 5 has to match the number of
      // providers, with values running from 0 to 4.
      auto next = preference::next_choice(options_of(5), static_cast<std::uint8_t>(x.provider));
      return ProviderChoice{static_cast<ModelProvider>(next)};
    }
    SettingValue operator()(const HarnessValue& x) const {
      // The modulo wraps the last choice to the first: 5 + 1 is 6, and 6 % 6 is 0. Adding a
      // harness choice means raising the 6.
      return HarnessValue{static_cast<HarnessChoice>((static_cast<int>(x.harness) + 1) % 6)};
    }
    SettingValue operator()(const CatalogModelValue& x) const {
      auto ids = provider_catalog::model_ids_for(x.provider);
      // 255 marks an id that the catalog does not list for this provider. It stays distinct from a
      // real index as long as the list has at most 255 ids.
      std::uint8_t cur = 255;
      for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == x.id) cur = static_cast<std::uint8_t>(i);
      auto next = preference::next_choice(options_of(ids.size()), cur);
      return CatalogModelValue{x.provider, std::string(ids[next])};
    }
    SettingValue operator()(const EffortValue& x) const {
      // The ring is default, each listed level in order, then default again. With two levels A and
      // B, Space gives A, B, default, A. The provider has to list at least one level, because
      // front() needs an element.
      const auto levels = provider_catalog::provider_capabilities(x.provider).efforts;
      if (!x.level) return EffortValue{x.provider, levels.front()};
      for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i] == *x.level)
          return EffortValue{x.provider,
                             i + 1 < levels.size() ? std::optional(levels[i + 1]) : std::nullopt};
      // A level this provider does not list goes to default, and the next press starts from the
      // first listed one.
      return EffortValue{x.provider, std::nullopt};
    }
    SettingValue operator()(const ContextValue& x) const {
      // The same ring as for efforts, over the provider's context window names. The step after the
      // last name is an empty text, which edits_for_changes later turns into a removal.
      const auto choices = provider_catalog::provider_capabilities(x.provider).context_windows;
      if (!x.text) return ContextValue{x.provider, std::string(choices.front())};
      for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == *x.text)
          return ContextValue{x.provider, i + 1 < choices.size()
                                              ? std::optional(std::string(choices[i + 1]))
                                              : std::nullopt};
      return ContextValue{x.provider, std::nullopt};
    }
  };
  return std::visit(V{}, v);
}

// Reads fail softly: without a home directory or with unreadable settings, pref and prefs stay
// empty and the rows show fallbacks. The keys given here are the ones edits_for_changes matches
// on, so a renamed key has to change in both places.
std::vector<SettingsRow> build_settings_rows() {
  std::vector<SettingsRow> rows;
  auto home = main::home_dir();
  settings::LaunchPreference pref;
  std::vector<settings::ProviderPreference> prefs;
  if (home) {
    if (auto p = settings::read_launch_preference(*home)) pref = *p;
    if (auto doc = settings::load_user_settings(*home))
      if (auto ps = settings::parse_provider_settings(*doc)) prefs = ps->preferences;
  }
  rows.push_back({ProviderChoice{pref.provider.value_or(ModelProvider::Claude)}, "backend.default",
                  "Default model provider",
                  "Used when neither --claude, --codex, nor --deepseek is supplied."});
  rows.push_back({HarnessValue{pref.harness.value_or(HarnessChoice::Default)}, "harness.default",
                  "Agent harness",
                  "default follows the model provider; explicit overrides are announced."});
  for (auto p : settings::kAllProviders) {
    const settings::ProviderPreference* stored = nullptr;
    // There is no break, so the last entry for a provider wins. The pointer refers into prefs,
    // which must not change while the rows are built.
    for (const auto& sp : prefs)
      if (sp.provider == p) stored = &sp;
    std::string name = display_name(p);
    std::string key = fmt::format("providers.{}", provider_name(p));
    std::string model(provider_catalog::default_model_for(p).id);
    // A stored id the catalog knows is replaced by the catalog row's own id; an unknown one shows
    // as the provider's default. The starting value is then that default too, so the row counts as
    // unchanged and the stored id is left alone until the user changes the row.
    if (stored && stored->model)
      if (const auto* row = provider_catalog::find_by_id(*stored->model))
        model = std::string(row->id);
    rows.push_back({CatalogModelValue{p, model}, key + ".model", name + " model",
                    "Canonical catalog model for direct launches."});
    rows.push_back(
        {HarnessValue{stored && stored->harness ? *stored->harness : HarnessChoice::Default},
         key + ".harness", name + " harness",
         "Harness used when this provider is selected explicitly."});
    rows.push_back({EffortValue{p, stored ? stored->effort : std::nullopt}, key + ".effort",
                    name + " effort",
                    "Provider-scoped launch effort; default uses catalog policy."});
    std::optional<std::string> ctx;
    // Stored text other than auto or 1m, say 200k, is shown as default. It produces no edit unless
    // the user changes this row.
    if (stored && stored->context_window &&
        (*stored->context_window == "auto" || *stored->context_window == "1m"))
      ctx = stored->context_window;
    rows.push_back({ContextValue{p, ctx}, key + ".context_window", name + " context window",
                    "Provider-scoped context; default uses catalog policy."});
  }
  // Reads one switch through the given accessor. A missing home or an empty result gives the
  // fallback, so each fallback has to agree with the default stated in its row's description.
  auto flag = [&](auto reader, bool fallback) {
    if (!home) return fallback;
    auto r = reader(*home);
    return r ? *r : fallback;
  };
  rows.push_back(
      {OnOff{flag(settings::git_pr_wait_fail_fast_at, true)}, "git.pr_wait_fail_fast",
       "Fail-fast PR-check watches",
       "Routes session PR-check watches through the bundled fail-fast waiter. PR polling "
       "loops stay blocked; run watches are not PR waits and fall through; without the "
       "shim, native PR-check watches stay blocked. On by default."});
  rows.push_back({OnOff{flag(settings::git_gh_read_broker, true)}, "git.gh_read_broker",
                  "Cache session gh api reads",
                  "Answers session `gh api` GETs from the dorv daemon's shared ETag cache (30-60 s "
                  "TTL, free 304 revalidation) to save the GitHub REST budget. Output is "
                  "byte-identical; any miss runs the real gh. On by default."});
  // On maps to always and Off to never, while a failed read keeps auto. edits_for_changes holds
  // the reverse mapping, and the two have to agree.
  CdPolicy cd = CdPolicy::auto_;
  if (home)
    if (auto b = settings::bash_block_cd(*home))
      cd = *b == settings::BlockCdSetting::On    ? CdPolicy::always
           : *b == settings::BlockCdSetting::Off ? CdPolicy::never
                                                 : CdPolicy::auto_;
  rows.push_back({CdChoice{cd}, "bash.block_cd", "Pin the session cwd to the repo root",
                  "A stray `cd` moves the cwd for every later tool call and breaks repo-relative "
                  "hooks. `auto` decides per repo from the hooks in scope; a repo's "
                  ".dorv/settings.json overrides this."});
  rows.push_back({OnOff{flag(settings::web_term_enabled, false)}, "web_term.enabled",
                  "Open bare dorv launches in the web terminal",
                  "Uses the bundled desktop companion; disabled by default."});
  std::string gc_desc =
      "When the daemon reclaims a worktree whose PR was merged, also delete its branch on origin. "
      "Leased on the verified tip (--force-with-lease=<ref>:<tip>): a branch that moved is never "
      "deleted. Off by default.";
  // The note depends on the variable being set to valid UTF-8; its value is not looked at here.
  if (auto v = common::env::get("DORV_GC_DELETE_REMOTE_BRANCHES"); v && common::utf8::valid(*v))
    gc_desc += " Currently overridden by DORV_GC_DELETE_REMOTE_BRANCHES.";
  rows.push_back({OnOff{flag(settings::gc_delete_remote_branches, false)},
                  "gc.delete_remote_branches", "Delete merged branches on origin during GC",
                  gc_desc});
  return rows;
}

SettingsScreen make_screen(std::vector<SettingsRow> rows) {
  SettingsScreen s;
  // The starting values are copied before the rows are moved away. From here on start[i] belongs
  // to rows[i], so the rows must not be reordered, added or removed on their own.
  for (const auto& r : rows) s.start.push_back(r.value);
  s.rows = std::move(rows);
  return s;
}

selector::ListView build_settings_view(const SettingsScreen& screen) {
  selector::ListView v;
  v.title = "dorv settings";
  v.hints = {"Space toggle, q quit"};
  v.blank_before_entries = true;
  for (size_t i = 0; i < screen.rows.size(); ++i) {
    const auto& r = screen.rows[i];
    std::string marker;
    if (auto* o = std::get_if<OnOff>(&r.value))
      marker = o->on ? "[x]" : "[ ]";
    else if (auto* m = std::get_if<CatalogModelValue>(&r.value)) {
      // An id that the catalog does not list is shown as it stands, so the row still tells which
      // model is set.
      const auto* row = provider_catalog::find_by_id(m->id);
      marker = "[" + (row ? std::string(row->display_name) : m->id) + "]";
    } else
      marker = "[" + value_text(r.value) + "]";
    v.entries.push_back({i == screen.cursor, marker, r.label, r.description,
                         selector::DescriptionPlacement::below});
  }
  if (screen.question_open) v.footer = {"Unsaved changes. Save before exiting? [Y/n]"};
  return v;
}

// Changes the screen state and tells the caller what to do next; it draws and saves nothing
// itself. An open question takes every key first, so the list cannot move or change behind it.
KeyOutcome handle_settings_key(SettingsScreen& s, const selector::SelectorKey& key) {
  using selector::KeyKind;
  if (s.question_open) {
    if (key.kind == KeyKind::Enter ||
        (key.kind == KeyKind::Char && (key.ch == 'y' || key.ch == 'Y')))
      return KeyOutcome::save_and_leave;
    if (key.kind == KeyKind::Char && (key.ch == 'n' || key.ch == 'N'))
      return KeyOutcome::leave_without_saving;
    // Esc closes the question and keeps the unsaved changes. Outside the question it falls to the
    // default case and does nothing.
    if (key.kind == KeyKind::Esc) {
      s.question_open = false;
      return KeyOutcome::redraw;
    }
    return KeyOutcome::nothing;
  }
  switch (key.kind) {
    case KeyKind::Up:
      if (s.cursor > 0) --s.cursor;
      return KeyOutcome::redraw;
    case KeyKind::Down:
      if (s.cursor + 1 < s.rows.size()) ++s.cursor;
      return KeyOutcome::redraw;
    case KeyKind::Space:
      // Indexes without a check, so the screen needs at least one row. The limits on Up and Down
      // keep the cursor inside the list.
      s.rows[s.cursor].value = next_value(s.rows[s.cursor].value);
      return KeyOutcome::redraw;
    case KeyKind::Char:
      if (key.ch == 'q') {
        // Compares with the starting values instead of keeping a changed flag, so a switch toggled
        // twice counts as unchanged and q leaves without asking.
        for (size_t i = 0; i < s.rows.size(); ++i)
          if (!row_value_equals(s.rows[i].value, s.start[i])) {
            s.question_open = true;
            return KeyOutcome::redraw;
          }
        return KeyOutcome::leave;
      }
      return KeyOutcome::nothing;
    default:
      return KeyOutcome::nothing;
  }
}

settings::SettingsEdits edits_for_changes(const SettingsScreen& s) {
  settings::SettingsEdits e;
  // Finds or adds the edit for a provider, so that changes to its model and effort share one
  // entry. The reference points into a vector and may dangle after the next push_back, so it has
  // to be used before another call.
  auto provider_edit = [&](ModelProvider p) -> settings::ProviderEdit& {
    for (auto& pe : e.providers)
      if (pe.provider == p) return pe;
    e.providers.push_back({});
    e.providers.back().provider = p;
    return e.providers.back();
  };
  for (size_t i = 0; i < s.rows.size(); ++i) {
    const auto& r = s.rows[i];
    if (row_value_equals(r.value, s.start[i])) continue;
    const auto& k = r.key;
    // The fixed keys are tested before the value's type. Otherwise harness.default, which also
    // holds a HarnessValue, would reach the branch that looks for a provider in the key.
    if (k == "backend.default")
      e.backend = std::get<ProviderChoice>(r.value).provider;
    else if (k == "harness.default")
      e.harness = std::get<HarnessValue>(r.value).harness;
    else if (k == "git.pr_wait_fail_fast")
      e.pr_wait_fail_fast = std::get<OnOff>(r.value).on;
    else if (k == "git.gh_read_broker")
      e.gh_read_broker = std::get<OnOff>(r.value).on;
    else if (k == "web_term.enabled")
      e.web_term_enabled = std::get<OnOff>(r.value).on;
    else if (k == "gc.delete_remote_branches")
      e.delete_remote_branches = std::get<OnOff>(r.value).on;
    else if (k == "bash.block_cd") {
      auto p = std::get<CdChoice>(r.value).policy;
      e.block_cd = p == CdPolicy::always  ? settings::BlockCdSetting::On
                   : p == CdPolicy::never ? settings::BlockCdSetting::Off
                                          : settings::BlockCdSetting::Auto;
    } else if (auto* m = std::get_if<CatalogModelValue>(&r.value)) {
      provider_edit(m->provider).model = m->id;
    } else if (auto* h = std::get_if<HarnessValue>(&r.value)) {
      // A HarnessValue carries no provider, so it is cut out of the key: providers.codex.harness
      // becomes codex.harness and then codex. If the name does not parse, the row adds no edit.
      auto second = k.substr(k.find('.') + 1);
      second = second.substr(0, second.find('.'));
      if (auto p = settings::parse_model_provider(second)) provider_edit(*p).harness = h->harness;
    } else if (auto* ef = std::get_if<EffortValue>(&r.value)) {
      auto& pe = provider_edit(ef->provider);
      // Going back to default is a change as well, so it is recorded as an explicit Remove.
      if (ef->level)
        pe.effort = *ef->level;
      else
        pe.effort = settings::Remove{};
    } else if (auto* c = std::get_if<ContextValue>(&r.value)) {
      auto& pe = provider_edit(c->provider);
      if (c->text)
        pe.context_window = *c->text;
      else
        pe.context_window = settings::Remove{};
    }
  }
  return e;
}

std::vector<std::string> list_lines(const std::vector<SettingsRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(fmt::format("{} = {}  # {}", r.key, value_text(r.value), r.description));
  return out;
}

int run_settings_screen(int in, int out, SettingsScreen screen) {
  auto fail = [](const std::string& e) {
    std::fprintf(stderr, "dorv settings: %s\n", e.c_str());
    return 1;
  };
  // Raw mode is switched on first. From here on each way out has to restore it, including the
  // early return when the cursor cannot be hidden.
  auto raw = selector::RawMode::enable(in);
  if (!raw) return fail(raw.error().message());
  if (auto w = selector::write_all(out, selector::kHideCursor); !w) {
    raw->restore();
    return fail(w.error().message());
  }
  KeyOutcome end = KeyOutcome::leave;
  // The loop is a lambda so that its error returns all lead to the one place below that shows the
  // cursor and restores the terminal.
  auto loop = [&]() -> common::Result<void, common::IoError> {
    // Drops keys typed before the menu appeared, so that an early Space does not change a row the
    // user has not seen.
    if (auto d = selector::drain_pending_input(in); !d) return std::unexpected(d.error());
    auto drawn = selector::write_rendered_list(out, build_settings_view(screen),
                                               selector::terminal_rows(out),
                                               selector::terminal_columns(out));
    if (!drawn) return std::unexpected(drawn.error());
    // Holds the height of the last drawing, which erase_previous needs. It is updated after each
    // redraw because the line count can change, for instance when the question adds a footer.
    size_t lines = *drawn;
    for (;;) {
      auto key = selector::read_key_event(in);
      if (!key) return std::unexpected(key.error());
      if (key->kind == selector::KeyKind::Timeout) continue;
      // An interrupt ends the loop as an error, so changed rows are dropped without the question
      // and the command returns 1.
      if (key->kind == selector::KeyKind::Interrupt) {
        (void)selector::write_all(out, "\r\n");
        return std::unexpected(selector::selection_cancelled());
      }
      auto o = handle_settings_key(screen, *key);
      if (o == KeyOutcome::nothing) continue;
      if (o == KeyOutcome::redraw) {
        if (auto w = selector::write_all(out, selector::erase_previous(lines)); !w)
          return std::unexpected(w.error());
        auto again = selector::write_rendered_list(out, build_settings_view(screen),
                                                   selector::terminal_rows(out),
                                                   selector::terminal_columns(out));
        if (!again) return std::unexpected(again.error());
        lines = *again;
        continue;
      }
      end = o;
      return selector::write_all(out, "\r\n");
    }
  };
  auto r = loop();
  // The cursor and the terminal mode come back before any result is examined, so error messages
  // are printed on a normal terminal.
  auto shown = selector::write_all(out, selector::kShowCursor);
  raw->restore();
  if (!r) return fail(r.error().message());
  if (!shown) return fail(shown.error().message());
  // Both other ways of leaving skip this step and return 0. A failed save returns 1, and the
  // changes made on the screen are lost.
  if (end == KeyOutcome::save_and_leave) {
    if (auto s = settings::apply_settings_edits(edits_for_changes(screen)); !s)
      return fail("saving settings: " + s.error().message());
  }
  return 0;
}

int run_settings_command(bool list) {
  auto rows = build_settings_rows();
  if (list) {
    for (const auto& l : list_lines(rows)) std::printf("%s\n", l.c_str());
    std::fflush(stdout);
    return 0;
  }
  // Checked after the --list branch, so that listing still works with redirected input or output.
  if (!::isatty(0) || !::isatty(1)) {
    std::fputs(
        "dorv settings requires an interactive terminal. Use `dorv settings --list` to view "
        "current values.\n",
        stderr);
    return 1;
  }
  return run_settings_screen(0, 1, make_screen(std::move(rows)));
}

}  // namespace dorv::settings_tui
