#include "shell/shell_ast/env.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/ascii.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::shell_ast {

const EnvEntry& EnvVars::at(std::string_view k) const {
  const auto it = m_->find(k);
  if (it == m_->end()) throw std::out_of_range("no variable " + std::string(k));
  return it->second;
}

EnvVars::Map& EnvVars::edit() {
  if (m_.use_count() > 1) m_ = std::make_shared<const Map>(*m_);
  // The map is created and owned here; constness only guards the shared state.
  return const_cast<Map&>(*m_);
}

std::shared_ptr<const EnvVars::Map> EnvVars::empty() {
  static const auto e = std::make_shared<const Map>();
  return e;
}

ShellEnv ShellEnv::from_seed(const ShellEnvSeed& seed, ShellDialect dialect) {
  ShellEnv env;
  env.case_insensitive = dialect != ShellDialect::Bash;
  env.pwd = seed.cwd.empty() ? ShellWord::dynamic("$PWD", DynamicReason::UnknownValue)
                             : ShellWord::literal(seed.cwd);
  EnvVars::Map m;
  for (const auto& [name, value] : seed.vars) {
    m.insert_or_assign(env.key(name), EnvEntry{ShellWord::literal(value), true});
  }
  env.vars = EnvVars(std::move(m));
  return env;
}

ShellEnv ShellEnv::for_nested_script(const ShellEnv& env, bool case_insensitive) {
  ShellEnv out;
  out.pwd = env.pwd;
  out.case_insensitive = case_insensitive;
  const bool all_exported = std::all_of(env.vars.begin(), env.vars.end(),
                                        [](const auto& kv) { return kv.second.exported; });
  if (all_exported && case_insensitive == env.case_insensitive) {
    out.vars = env.vars;
    return out;
  }
  EnvVars::Map m;
  for (const auto& [k, e] : env.vars) {
    if (!e.exported) continue;
    // Keys move between a case-sensitive and a case-insensitive shell as the inner shell sees them.
    m.insert_or_assign(out.key(k), EnvEntry{e.value, true});
  }
  out.vars = EnvVars(std::move(m));
  return out;
}

std::string ShellEnv::key(std::string_view name) const {
  return case_insensitive ? common::ascii::lower(name) : std::string(name);
}

const ShellWord* ShellEnv::lookup(std::string_view name) const {
  if (name == "PWD" || (case_insensitive && common::ascii::iequals(name, "pwd"))) return &pwd;
  const auto it = vars.find(key(name));
  return it == vars.end() ? nullptr : &it->second.value;
}

void ShellEnv::set(std::string_view name, ShellWord value, ExportMode mode) {
  std::string k = key(name);
  bool exported = mode == ExportMode::Yes;
  if (mode == ExportMode::Keep) {
    const auto it = vars.find(k);
    exported = it != vars.end() && it->second.exported;
  }
  vars.edit().insert_or_assign(std::move(k), EnvEntry{std::move(value), exported});
}

void ShellEnv::unset(std::string_view name) {
  const std::string k = key(name);
  if (vars.count(k) != 0) vars.edit().erase(k);
}

void ShellEnv::mark_exported(std::string_view name) {
  const std::string k = key(name);
  const auto it = vars.find(k);
  if (it != vars.end() && !it->second.exported) vars.edit().find(k)->second.exported = true;
}

std::optional<std::string> ShellEnv::home_dir() const {
  if (const ShellWord* h = lookup("HOME"); h != nullptr && h->is_literal()) return h->text;
  if (const ShellWord* u = lookup("USERPROFILE"); u != nullptr && u->is_literal()) return u->text;
  return std::nullopt;
}

void ShellEnv::merge(const std::vector<ShellEnv>& states) {
  if (states.empty()) return;
  bool shared = true;
  for (const auto& s : states) shared = shared && s.vars.shares_storage_with(states[0].vars);
  if (shared) {
    // No course changed a variable: the join is the common map itself.
    vars = states[0].vars;
  } else {
    merge_vars(states);
  }
  bool same_pwd = true;
  for (const auto& s : states) same_pwd = same_pwd && s.pwd == states[0].pwd;
  pwd = same_pwd ? states[0].pwd : ShellWord::dynamic("$PWD", DynamicReason::UnknownValue);
  dir_stack = states[0].dir_stack;
}

void ShellEnv::merge_vars(const std::vector<ShellEnv>& states) {
  std::set<std::string> keys;
  for (const auto& s : states) {
    for (const auto& [k, _] : s.vars) keys.insert(k);
  }
  EnvVars::Map merged;
  for (const auto& k : keys) {
    const auto first = states[0].vars.find(k);
    bool same = first != states[0].vars.end();
    bool any_exported = false;
    for (const auto& s : states) {
      const auto it = s.vars.find(k);
      if (it == s.vars.end()) {
        same = false;
        continue;
      }
      any_exported = any_exported || it->second.exported;
      if (same && !(it->second.value == first->second.value)) same = false;
    }
    if (same) {
      merged.emplace(k, first->second);
    } else {
      merged.emplace(
          k, EnvEntry{ShellWord::dynamic("$" + k, DynamicReason::UnknownValue), any_exported});
    }
  }
  vars = EnvVars(std::move(merged));
}

void ShellEnv::pop_dir() {
  if (dir_stack.empty()) {
    pwd = ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue);
    return;
  }
  pwd = std::move(dir_stack.back());
  dir_stack.pop_back();
}

void ShellEnv::push_dir(const ShellWord& target) {
  dir_stack.push_back(pwd);
  change_dir(target);
}

void ShellEnv::change_dir(const ShellWord& target) {
  if (target.is_dynamic()) {
    pwd = target;
  } else if (pwd.is_literal()) {
    pwd = ShellWord::literal(command_words::resolve_against_cwd(pwd.text, target.text));
  } else if (paths::is_absolute_written(target.text)) {
    pwd = ShellWord::literal(paths::normalize_path(target.text));
  } else {
    pwd = ShellWord::dynamic(target.text, DynamicReason::UnknownValue);
  }
}

}  // namespace dorv::shell_ast
