/*
 * Models the variables, working directory and directory stack of a shell while its script is
 * walked. Variables lie in two layers: a shared base with the starting values, read on demand, and
 * over it a map of changes, in which an entry marked removed hides the starting one. Copies of the
 * change map share storage until one is edited, so a branch is cheap to fork and a merge can tell
 * by the storage alone that nothing changed. What cannot be known is kept as a dynamic word and
 * not as a guess.
 */
#include "shell/shell_ast/env.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/env_find.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::shell_ast {

const EnvEntry& EnvVars::at(std::string_view k) const {
  const auto it = m_->find(k);
  if (it == m_->end()) throw std::out_of_range("no variable " + std::string(k));
  return it->second;
}

// Copies the map first if anyone else holds it, so that other envs keep their state. Iterators and
// pointers taken before the call may therefore belong to the old map.
EnvVars::Map& EnvVars::edit() {
  if (m_.use_count() > 1) m_ = std::make_shared<const Map>(*m_);
  // The map is created and owned here; constness only guards the shared state.
  return const_cast<Map&>(*m_);
}

// The static pointer is a holder too, so an env that uses this map sees a count above one and
// edit() copies it before the first change.
std::shared_ptr<const EnvVars::Map> EnvVars::empty() {
  static const auto e = std::make_shared<const Map>();
  return e;
}

EnvBase::EnvBase(const ShellEnvSeed& seed)
    : table_(seed.vars.begin(), seed.vars.end()), process_(seed.process) {}

// With exact case the table wins over the process environment. Without it, PATH and Path are one
// variable, and Path supplies the value because 'a' sorts after 'A'.
std::optional<std::string> EnvBase::compute(std::string_view key, bool case_insensitive) const {
  if (!case_insensitive) {
    if (const auto it = table_.find(key); it != table_.end()) return it->second;
    if (!process_) return std::nullopt;
    if (const auto v = common::env::find(key)) return std::string(*v);
    return std::nullopt;
  }
  // Folding the sorted table keeps the last of the names that fold alike: the greatest one.
  std::optional<std::string_view> best_name;
  std::string_view best_value;
  auto offer = [&](std::string_view name, std::string_view value) {
    if (!common::ascii::iequals(name, key)) return;
    if (best_name && name <= *best_name) return;  // equal: a repeated name keeps its first value
    best_name = name;
    best_value = value;
  };
  if (process_) {
    common::env::visit([&](std::string_view name, std::string_view value) {
      // A process variable that the table also holds under the same spelling must not be offered:
      // it would come first, and the table's equal name would then be refused.
      if (table_.find(name) == table_.end()) offer(name, value);
    });
  }
  for (const auto& [name, value] : table_) offer(name, value);
  if (!best_name) return std::nullopt;
  return std::string(best_value);
}

// Answers are remembered, misses included, so each key is computed once per case mode. The modes
// need separate caches because the same key can have different answers. Starting variables count
// as exported.
const EnvEntry* EnvBase::find(std::string_view key, bool case_insensitive) const {
  auto& seen = seen_[case_insensitive ? 1 : 0];
  auto it = seen.find(key);
  if (it == seen.end()) {
    std::optional<EnvEntry> e;
    if (auto v = compute(key, case_insensitive)) e = EnvEntry{ShellWord::literal(std::move(*v)), true};
    it = seen.emplace(std::string(key), std::move(e)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Must agree with compute(): the table overrides the process, and folding in sorted order lets the
// greatest spelling win.
std::map<std::string, std::string, std::less<>> EnvBase::all(bool case_insensitive) const {
  std::map<std::string, std::string, std::less<>> m;
  if (process_) {
    for (auto& [k, v] : common::env::snapshot()) m.emplace(k, std::move(v));
  }
  for (const auto& [k, v] : table_) m.insert_or_assign(k, v);
  if (!case_insensitive) return m;
  std::map<std::string, std::string, std::less<>> folded;
  for (auto& [k, v] : m) folded.insert_or_assign(common::ascii::lower(k), std::move(v));
  return folded;
}

ShellEnv ShellEnv::from_seed(const ShellEnvSeed& seed, ShellDialect dialect) {
  ShellEnv env;
  env.case_insensitive = dialect != ShellDialect::Bash;
  env.pwd = seed.cwd.empty() ? ShellWord::dynamic("$PWD", DynamicReason::UnknownValue)
                             : ShellWord::literal(seed.cwd);
  // With nothing to start from, the base stays null, which is why its users test it first.
  if (seed.process || !seed.vars.empty()) env.base = std::make_shared<const EnvBase>(seed);
  return env;
}

// Expects a key already folded by key(). A removed entry answers null at once; asking the base
// would bring the old value back.
const EnvEntry* ShellEnv::entry(std::string_view k) const {
  if (const auto it = vars.find(k); it != vars.end()) return it->second.removed ? nullptr : &it->second;
  return base ? base->find(k, case_insensitive) : nullptr;
}

// Reads the whole starting environment, unlike entry(), which asks for one name. Changes go on
// second so that they replace or erase the starting values.
EnvVars::Map ShellEnv::effective() const {
  EnvVars::Map m;
  if (base) {
    for (auto& [k, v] : base->all(case_insensitive))
      m.emplace(k, EnvEntry{ShellWord::literal(std::move(v)), true});
  }
  for (const auto& [k, e] : vars) {
    if (e.removed) {
      m.erase(k);
    } else {
      m.insert_or_assign(k, e);
    }
  }
  return m;
}

// The inner shell gets the working directory and the exported variables, but not the directory
// stack.
ShellEnv ShellEnv::for_nested_script(const ShellEnv& env, bool case_insensitive) {
  ShellEnv out;
  out.pwd = env.pwd;
  out.case_insensitive = case_insensitive;
  if (case_insensitive != env.case_insensitive) {
    // Keys move between a case-sensitive and a case-insensitive shell as the inner shell sees
    // them, which needs every variable: a rare road, so the whole environment is read here.
    EnvVars::Map m;
    for (const auto& [k, e] : env.effective()) {
      if (e.exported) m.insert_or_assign(out.key(k), EnvEntry{e.value, true});
    }
    // The map now holds every variable the inner shell can see, so the base is left null.
    out.vars = EnvVars(std::move(m));
    return out;
  }
  out.base = env.base;
  // If there is nothing to hold back, the map is shared instead of copied. Removed entries may
  // stay, as they must go on hiding the base.
  const bool all_exported = std::all_of(env.vars.begin(), env.vars.end(), [](const auto& kv) {
    return kv.second.exported || kv.second.removed;
  });
  if (all_exported) {
    out.vars = env.vars;
    return out;
  }
  EnvVars::Map m;
  for (const auto& [k, e] : env.vars) {
    if (e.exported || e.removed) {
      m.emplace(k, e);
    } else if (env.base && env.base->find(k, case_insensitive) != nullptr) {
      // A variable the shell keeps to itself hides the starting one from the inner shell too.
      m.emplace(k, EnvEntry{ShellWord::literal(""), false, true});
    }
  }
  out.vars = EnvVars(std::move(m));
  return out;
}

// Names have to pass through here before they touch `vars`: a case-insensitive shell stores Path
// and PATH as path, while bash keeps them apart.
std::string ShellEnv::key(std::string_view name) const {
  return case_insensitive ? common::ascii::lower(name) : std::string(name);
}

// PWD is answered from the tracked directory, so it follows each cd whatever value the seed had.
// The result points into the env and should not be held across a later change.
const ShellWord* ShellEnv::lookup(std::string_view name) const {
  if (name == "PWD" || (case_insensitive && common::ascii::iequals(name, "pwd"))) return &pwd;
  const EnvEntry* e = entry(key(name));
  return e == nullptr ? nullptr : &e->value;
}

void ShellEnv::set(std::string_view name, ShellWord value, ExportMode mode) {
  std::string k = key(name);
  bool exported = mode == ExportMode::Yes;
  // The old entry is read before it is replaced. A starting variable thus stays exported when it
  // gets a new value, while a new name, or one that was unset, becomes private to the shell.
  if (mode == ExportMode::Keep) {
    const EnvEntry* e = entry(k);
    exported = e != nullptr && e->exported;
  }
  vars.edit().insert_or_assign(std::move(k), EnvEntry{std::move(value), exported});
}

void ShellEnv::unset(std::string_view name) {
  const std::string k = key(name);
  const auto it = vars.find(k);
  const bool in_base = base && base->find(k, case_insensitive) != nullptr;
  // A starting variable cannot be erased from the shared base, so a mark hides it. If the mark is
  // already there, nothing is edited, which spares a copy of shared storage.
  if (in_base) {
    if (it == vars.end() || !it->second.removed)
      vars.edit().insert_or_assign(k, EnvEntry{ShellWord::literal(""), false, true});
  } else if (it != vars.end()) {
    vars.edit().erase(k);
  }
}

void ShellEnv::mark_exported(std::string_view name) {
  const std::string k = key(name);
  // This iterator only serves the test; edit() may switch to a new map, so the entry is looked up
  // again there. A name that was never set is ignored.
  const auto it = vars.find(k);
  // A starting variable is exported already.
  if (it != vars.end() && !it->second.removed && !it->second.exported)
    vars.edit().find(k)->second.exported = true;
}

// An unset or dynamic HOME falls through to USERPROFILE.
std::optional<std::string> ShellEnv::home_dir() const {
  if (const ShellWord* h = lookup("HOME"); h != nullptr && h->is_literal()) return h->text;
  if (const ShellWord* u = lookup("USERPROFILE"); u != nullptr && u->is_literal()) return u->text;
  return std::nullopt;
}

// Joins the states that separate courses of a script end in, replacing what this env held. An
// empty list changes nothing.
void ShellEnv::merge(const std::vector<ShellEnv>& states) {
  if (states.empty()) return;
  bool shared = true;
  for (const auto& s : states) {
    // This compares storage and not contents: maps that are equal but separate take the longer
    // road through merge_vars.
    shared = shared && s.vars.shares_storage_with(states[0].vars) && s.base == states[0].base;
  }
  if (shared) {
    // No course changed a variable: the join is the common map itself.
    vars = states[0].vars;
    base = states[0].base;
  } else {
    merge_vars(states);
  }
  bool same_pwd = true;
  for (const auto& s : states) same_pwd = same_pwd && s.pwd == states[0].pwd;
  // If one course ends in /a and another in /b, the directory after the join is unknown.
  pwd = same_pwd ? states[0].pwd : ShellWord::dynamic("$PWD", DynamicReason::UnknownValue);
  dir_stack = states[0].dir_stack;
}

// A value survives only if all states agree on it. X=1 in both courses stays 1; X=1 against X=2,
// or against no X, becomes the dynamic $X, exported if any course exported it.
void ShellEnv::merge_vars(const std::vector<ShellEnv>& states) {
  bool one_base = true;
  for (const auto& s : states) one_base = one_base && s.base == states[0].base;
  // Courses that share their starting variables differ only in what they changed over them; any
  // other join compares every variable.
  std::vector<EnvVars::Map> whole;
  if (!one_base) {
    for (const auto& s : states) whole.push_back(s.effective());
  }
  auto at = [&](std::size_t i, const std::string& k) -> const EnvEntry* {
    if (one_base) return states[i].entry(k);
    const auto it = whole[i].find(k);
    return it == whole[i].end() ? nullptr : &it->second;
  };
  std::set<std::string> keys;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // With a common base the changed names are enough, since an untouched one has the same value
    // in every state.
    if (one_base) {
      for (const auto& [k, _] : states[i].vars) keys.insert(k);
    } else {
      for (const auto& [k, _] : whole[i]) keys.insert(k);
    }
  }
  const std::shared_ptr<const EnvBase> shared_base = one_base ? states[0].base : nullptr;
  EnvVars::Map merged;
  for (const auto& k : keys) {
    const EnvEntry* first = at(0, k);
    bool same = first != nullptr;
    bool any = false;
    bool any_exported = false;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const EnvEntry* e = at(i, k);
      if (e == nullptr) {
        same = false;
        continue;
      }
      any = true;
      any_exported = any_exported || e->exported;
      if (same && !(e->value == first->value)) same = false;
    }
    if (same) {
      merged.emplace(k, *first);
    } else if (any) {
      merged.emplace(
          k, EnvEntry{ShellWord::dynamic("$" + k, DynamicReason::UnknownValue), any_exported});
    } else if (shared_base && shared_base->find(k, states[0].case_insensitive) != nullptr) {
      // Each course removed this variable, but the base still has it. Without the mark the
      // starting value would show through again.
      merged.emplace(k, EnvEntry{ShellWord::literal(""), false, true});
    }
  }
  vars = EnvVars(std::move(merged));
  // Null when the bases differ, because the merged map was then built from complete environments.
  base = shared_base;
}

void ShellEnv::pop_dir() {
  // Nothing is known of where an empty stack leads, so the directory becomes dynamic.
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

// A known directory takes a relative step: /a and b give /a/b. From an unknown one, only an
// absolute target such as /tmp makes the place known again, and a relative one stays dynamic.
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
