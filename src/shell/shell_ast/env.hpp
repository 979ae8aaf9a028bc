#pragma once
// The analysers' environment: variables the text can see, the tracked working directory and the
// pushd/popd stack. Branches, loops and substitutions work on copies and merge them back.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::shell_ast {

// How ShellEnv::set treats the exported flag.
enum class ExportMode : std::uint8_t { No = 0, Yes = 1, Keep = 2 };

struct EnvEntry {
  ShellWord value;
  bool exported = false;
  // The command unset a variable of the starting environment: it is gone, whatever the base says.
  bool removed = false;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

// The variables an analysis starts with: a fixed table, over the process environment when the seed
// asks for it. A variable is looked up when the walk names it and kept for the next look-up, so an
// analysis copies only the variables its text uses. Every starting variable is exported.
class EnvBase {
 public:
  explicit EnvBase(const ShellEnvSeed& seed);
  // The starting value under the environment's key (lower case for a case-insensitive shell,
  // where the greatest of the names that fold to it wins, as a fold of the sorted table would).
  const EnvEntry* find(std::string_view key, bool case_insensitive) const;
  // Every starting variable under its key: for the rare analysis that needs them all.
  std::map<std::string, std::string, std::less<>> all(bool case_insensitive) const;

 private:
  std::optional<std::string> compute(std::string_view key, bool case_insensitive) const;

  std::map<std::string, std::string, std::less<>> table_;
  bool process_ = false;
  // The answers so far, case-sensitive keys first; map nodes stay put, so pointers stay valid.
  mutable std::map<std::string, std::optional<EnvEntry>, std::less<>> seen_[2];
};

// The variable map, shared between copies until one of them changes it: branches, pipeline stages
// and substitutions copy the environment far more often than they assign.
class EnvVars {
 public:
  using Map = std::map<std::string, EnvEntry, std::less<>>;
  EnvVars() : m_(empty()) {}
  explicit EnvVars(Map m) : m_(std::make_shared<const Map>(std::move(m))) {}

  const Map& map() const { return *m_; }
  Map::const_iterator find(std::string_view k) const { return m_->find(k); }
  Map::const_iterator begin() const { return m_->begin(); }
  Map::const_iterator end() const { return m_->end(); }
  std::size_t size() const { return m_->size(); }
  std::size_t count(std::string_view k) const { return m_->find(k) == m_->end() ? 0 : 1; }
  const EnvEntry& at(std::string_view k) const;
  bool shares_storage_with(const EnvVars& o) const { return m_ == o.m_; }
  // The map for writing; copied first when another environment still shares it.
  Map& edit();

 private:
  static std::shared_ptr<const Map> empty();
  std::shared_ptr<const Map> m_;
};

class ShellEnv {
 public:
  std::vector<ShellWord> dir_stack;
  ShellWord pwd = ShellWord::dynamic("$PWD", DynamicReason::UnknownValue);
  // What the text changed, over `base`: set, exported or removed variables.
  EnvVars vars;
  std::shared_ptr<const EnvBase> base;
  bool case_insensitive = false;

  static ShellEnv from_seed(const ShellEnvSeed& seed, ShellDialect dialect);
  // The environment of a script run by an inner shell: exported variables and the cwd only.
  static ShellEnv for_nested_script(const ShellEnv& env, bool case_insensitive);

  std::string key(std::string_view name) const;
  const ShellWord* lookup(std::string_view name) const;
  void set(std::string_view name, ShellWord value, ExportMode mode);
  void unset(std::string_view name);
  void mark_exported(std::string_view name);
  std::optional<std::string> home_dir() const;
  ShellEnv clone() const { return *this; }
  // Replaces this environment by the join of the states (what every course agrees on).
  void merge(const std::vector<ShellEnv>& states);
  void pop_dir();
  void push_dir(const ShellWord& target);
  void change_dir(const ShellWord& target);

 private:
  // The variable under its key as this environment sees it, base included; none when unset.
  const EnvEntry* entry(std::string_view key) const;
  // Every variable this environment sees, under its keys.
  EnvVars::Map effective() const;
  void merge_vars(const std::vector<ShellEnv>& states);
};

}  // namespace dorv::shell_ast
