#include "settings/config/command.hpp"

#include <fmt/core.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/shim_registry.hpp"
#include "core/state_paths.hpp"
#include "entry/main/run_capture.hpp"
#include "ravelproc/native_process.hpp"
#include "settings/quorix_import.hpp"
#include "settings/settings/accessors.hpp"
#include "settings/settings/document.hpp"
#include "settings/settings_change/change.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/config.hpp"

namespace dorv::config {

using settings::Document;

namespace {

std::atomic<bool> g_unknown_key_warned{false};

bool blank(std::string_view s) {
  return common::utf8::trim_white_space(s).empty();
}

std::optional<std::string> env_editor(const char* name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v) || blank(*v)) return std::nullopt;
  return v;
}

bool key_segment_ok(std::string_view seg) {
  if (seg.empty()) return false;
  for (char c : seg)
    if (!(common::ascii::is_alnum(c) || c == '-' || c == '_')) return false;
  return true;
}

std::string pretty(const Document& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

bool is_unknown_top_level_key(std::string_view name) {
  static constexpr std::string_view known[] = {"backend",    "codex",       "context",
                                               "foreground", "hook_health", "launch_setup",
                                               "optimize",   "shell"};
  for (auto k : known)
    if (k == name) return false;
  // Sections dorv writes itself (its defaults, the settings screen's rows) are not the user's
  // strays: warning about them on every run of a fresh install is noise.
  static const std::vector<std::string> own = [] {
    std::vector<std::string> names = {"bash", "harness", "providers"};
    Document defaults = Document::object();
    dorv::settings::fill_settings_defaults(defaults);
    for (const auto& [k, v] : defaults.items()) names.push_back(k);
    return names;
  }();
  for (const auto& k : own)
    if (k == name) return false;
  return true;
}

std::vector<std::string> filter_unknown_top_level_keys(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (is_unknown_top_level_key(n)) out.push_back(n);
  return out;
}

std::vector<std::string> unknown_top_level_keys(const Document& doc) {
  std::vector<std::string> names;
  if (!doc.is_object()) return names;
  for (const auto& [k, v] : doc.items()) names.push_back(k);
  return filter_unknown_top_level_keys(names);
}

void warn_unknown_top_level_keys(std::string_view label, const Document& doc) {
  auto names = unknown_top_level_keys(doc);
  if (names.empty()) return;
  if (g_unknown_key_warned.exchange(true)) return;
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  common::log::warning("{} settings contain unknown top-level keys ({}); preserving them", label,
                       joined);
}

std::optional<fs::path> repo_local_settings_path(const fs::path& cwd) {
  std::error_code ec;
  fs::path root = cwd;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) {
      root = dir;
      break;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  if (!fs::exists(fs::symlink_status(root / ".git", ec))) return std::nullopt;
  return root / ".dorv" / "settings.json";
}

std::vector<std::string> default_editor_command() {
  return {"vi"};
}

common::Result<std::vector<std::string>> choose_editor_command(
    const std::optional<std::string>& editor_option) {
  std::optional<std::string> text;
  if (editor_option && !blank(*editor_option))
    text = editor_option;
  else if (auto v = env_editor("VISUAL"))
    text = v;
  else if (auto e = env_editor("EDITOR"))
    text = e;
  if (!text) return default_editor_command();
  auto words = vantor_api::config::parse_argument_source(*text);
  if (!words)
    return common::fail(
        fmt::format("failed to parse editor command `{}`: {}", *text, words.error().message()));
  if (words->empty() || words->front().empty())
    return common::fail(std::string("editor command is empty"));
  return std::move(*words);
}

common::Result<void> run_editor(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty())
    return common::fail(std::string("editor command is empty"));
  // Inside a launch git and gh resolve to the session's shims; an editor wants the real tool.
  ravelproc::ProcessConfig config;
  config.command = ravelproc::ProcessCommand::args(shim_registry::resolve_argv_past_shims(argv));
  // The editor gets the terminal: standard streams inherited, and it stays in our process group
  // so that it can read the terminal.
  config.stdin_mode = ravelproc::StdinMode::Inherit;
  config.capture = false;
  ravelproc::NativeProcess editor(std::move(config));
  if (auto started = editor.start(); !started) {
    const auto& e = started.error();
    return common::fail(
        fmt::format("failed to start editor: {}",
                    e.kind == ravelproc::ProcessError::Kind::Spawn ? e.os.message() : e.message()));
  }
  auto code = editor.wait();
  if (!code)
    return common::fail(fmt::format("failed to wait for editor: {}", code.error().message()));
  if (*code != 0) return common::fail(fmt::format("editor exited with {}", *code));
  return {};
}

common::Result<void> write_pretty_json(std::ostream& out, const Document& v) {
  std::string text;
  try {
    text = pretty(v);
  } catch (const std::exception& e) {
    return common::fail(fmt::format("serialize settings: {}", e.what()));
  }
  out << text << '\n';
  if (!out) return common::fail(fmt::format("write output: {}", std::strerror(errno)));
  return {};
}

common::Result<void> write_labelled_json(std::ostream& out, std::string_view label,
                                         const Document& v) {
  out << label << ":\n";
  return write_pretty_json(out, v);
}

common::Result<Document> read_settings_layer_if_present(const fs::path& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return common::fail(fmt::format("{}: {}", path.string(), ec.message()));
  if (!exists) return Document::object();
  auto doc = settings::read_settings_file_at(path);
  if (!doc) return common::fail(doc.error().message());
  return *doc;
}

common::Result<ConfigSetProposal> parse_config_assignment(std::string_view assignment) {
  auto eq = assignment.find('=');
  if (eq == std::string_view::npos)
    return common::fail(
        std::string("expected KEY=VALUE, for example context.quorix.enabled=true"));
  auto key = assignment.substr(0, eq);
  auto value_text = assignment.substr(eq + 1);
  bool ok = !key.empty();
  for (size_t start = 0; ok && start <= key.size();) {
    auto dot = key.find('.', start);
    auto seg =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ok = key_segment_ok(seg);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) return common::fail(std::string("settings keys must be dot-separated names"));
  // A value that is not JSON is taken as a text: `name=hello` sets "hello". JSON nested past the
  // reader's budget is still JSON: it goes on as written, for the approved change to refuse.
  auto parsed = strict_json::parse_document(value_text);
  bool too_deep =
      !parsed && parsed.error().kind() == strict_json::ErrorKind::recursion_limit_exceeded;
  Document value = parsed ? std::move(*parsed) : Document(std::string(value_text));
  if (key == "context.quorix.enabled" && (too_deep || !value.is_boolean()))
    return common::fail(std::string("context.quorix.enabled must be true or false"));
  std::string pointer = "/" + std::string(key);
  for (auto& c : pointer)
    if (c == '.') c = '/';
  if (too_deep)
    return ConfigSetProposal{pointer, std::string(value_text),
                             fmt::format("Set {} using dorv config set", key)};
  return ConfigSetProposal{pointer,
                           value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           fmt::format("Set {} using dorv config set", key)};
}

namespace {

common::Result<int> run_show(bool json, const fs::path& home, const fs::path& cwd) {
  auto global_path = settings::settings_json_path(home);
  auto global = settings::load_daemon_user_settings_at(home);
  if (!global) return common::fail(global.error().message());
  warn_unknown_top_level_keys("global", *global);
  auto local_path = repo_local_settings_path(cwd);
  std::optional<Document> local;
  std::error_code ec;
  if (local_path && fs::is_regular_file(*local_path, ec)) {
    auto doc = settings::read_settings_file_at(*local_path);
    if (!doc) return common::fail(doc.error().message());
    warn_unknown_top_level_keys("local", *doc);
    local = std::move(*doc);
  }
  auto merged = settings::merge_settings_layers(*global, local ? &*local : nullptr);
  // Gathered, then written with stdio: a linked-in std::cout would initialise the stream
  // library on every start of the program.
  std::ostringstream out;
  if (json) {
    Document view = Document::object();
    view["paths"]["global"] = global_path.string();
    view["paths"]["local"] = local_path ? Document(local_path->string()) : Document(nullptr);
    view["global"] = *global;
    view["local"] = local ? *local : Document(nullptr);
    view["merged"] = merged;
    if (auto w = write_pretty_json(out, view); !w) return std::unexpected(w.error());
  } else {
    out << "global: " << global_path.string() << '\n';
    if (!local_path)
      out << "local: (not inside a git repository)\n";
    else if (!local)
      out << "local: " << local_path->string() << " (not found)\n";
    else
      out << "local: " << local_path->string() << '\n';
    out << '\n';
    if (auto w = write_labelled_json(out, "merged", merged); !w) return std::unexpected(w.error());
    if (local)
      if (auto w = write_labelled_json(out, "local", *local); !w) return std::unexpected(w.error());
    if (auto w = write_labelled_json(out, "global", *global); !w) return std::unexpected(w.error());
  }
  const std::string text = std::move(out).str();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return common::fail(fmt::format("write output: {}", std::strerror(errno)));
  return 0;
}

common::Result<int> run_edit(bool dry_run, const ConfigCommand::Edit& edit, const fs::path& home,
                             const fs::path& cwd) {
  fs::path path;
  if (edit.local) {
    auto local = repo_local_settings_path(cwd);
    if (!local)
      return common::fail(
          std::string("not inside a git repository; `dorv config edit --local` writes repo "
                      ".dorv/settings.json"));
    path = *local;
    // Also on a dry run, which completes the file too.
    if (auto inside = settings::check_inside_repository(path.parent_path().parent_path(), path);
        !inside)
      return common::fail(inside.error().message());
    auto doc = settings::read_settings_file_at(path);
    if (!doc && !doc.error().is_not_found()) return common::fail(doc.error().message());
    Document d = doc ? *doc : Document::object();
    Document before = d;
    settings::fill_settings_defaults(d);
    std::error_code ec;
    if (d != before || !fs::is_regular_file(path, ec))
      if (auto w = settings::write_settings_file(path, d); !w)
        return common::fail(w.error().message());
  } else {
    path = settings::settings_json_path(home);
    if (auto g = settings::load_daemon_user_settings_at(home); !g)
      return common::fail(g.error().message());
  }
  if (dry_run) {
    fmt::print(stdout, "[dorv] dry-run: would open {}\n", path.string());
    std::fflush(stdout);
    return 0;
  }
  auto words = choose_editor_command(edit.editor);
  if (!words) return std::unexpected(words.error());
  words->push_back(path.string());
  if (auto r = run_editor(*words); !r) return std::unexpected(r.error());
  return 0;
}

}  // namespace

common::Result<int> run_config_command(bool dry_run, const ConfigCommand& command) {
  auto home = main::home_dir();
  if (!home) return common::fail(std::string("could not resolve user home directory"));
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return common::fail(fmt::format("current directory: {}", ec.message()));
  if (auto* set = std::get_if<ConfigCommand::Set>(&command.value)) {
    auto proposal = parse_config_assignment(set->assignment);
    if (!proposal) return std::unexpected(proposal.error());
    if (dry_run) {
      fmt::print(stdout, "[dorv] dry-run: would propose {}\n", set->assignment);
      std::fflush(stdout);
      return 0;
    }
    return settings_change::run_approved_settings_change(
        settings_change::SetRequest{proposal->pointer, proposal->value, proposal->reason});
  }
  if (auto* show = std::get_if<ConfigCommand::Show>(&command.value))
    return run_show(show->json, *home, cwd);
  return run_edit(dry_run, std::get<ConfigCommand::Edit>(command.value), *home, cwd);
}

int dispatch_config_command(bool dry_run, const std::optional<ConfigCommand>& command) {
  if (!command) {
    fmt::print(stdout, "{}\n", config_help_text());
    std::fflush(stdout);
    return 0;
  }
  auto r = run_config_command(dry_run, *command);
  if (!r) {
    fmt::print(stderr, "error: {}\n", r.error().message());
    return 1;
  }
  return *r;
}

common::Result<std::optional<std::string>> context_quorix_enabled(bool backend_is_claude_or_codex,
                                                                  const fs::path& cwd) {
  if (!backend_is_claude_or_codex) return std::optional<std::string>{};
  auto home = main::home_dir();
  if (!home) return common::fail(std::string("could not resolve user home directory"));
  auto global = read_settings_layer_if_present(settings::settings_json_path(*home));
  if (!global) return std::unexpected(global.error());
  std::optional<Document> local;
  if (auto lp = repo_local_settings_path(cwd)) {
    auto l = read_settings_layer_if_present(*lp);
    if (!l) return std::unexpected(l.error());
    local = std::move(*l);
  }
  auto merged = settings::merge_settings_layers(*global, local ? &*local : nullptr);
  const Document* v = settings::find_path(merged, {"context", "quorix", "enabled"});
  if (!v) return std::optional<std::string>{};
  if (!v->is_boolean())
    return common::fail(std::string("context.quorix.enabled must be true or false"));
  if (!v->get<bool>()) return std::optional<std::string>{};
  auto text = quorix_import::personality_context(*home);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(*text);
}

}  // namespace dorv::config
