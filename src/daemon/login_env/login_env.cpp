#include "daemon/login_env/login_env.hpp"
#include "common/error.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"
#include "core/state_paths.hpp"

namespace dorv::daemon::login_env {

namespace fs = std::filesystem;

namespace {
bool same_name(std::string_view a, std::string_view b, const MergeRules& rules) {
  return rules.ignore_case ? common::ascii::iequals(a, b) : a == b;
}

const std::string* find(const EnvList& list, std::string_view name, const MergeRules& rules) {
  for (const auto& [k, v] : list)
    if (same_name(k, name, rules)) return &v;
  return nullptr;
}

std::optional<std::string> lookup(std::string_view name, const EnvList& list,
                                  const MergeRules& rules) {
  if (const auto* v = find(list, name, rules)) return *v;
  return common::env::get(name);
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

struct Store {
  std::shared_mutex mu;
  EnvList list;
};
Store* g_store = nullptr;
std::once_flag g_store_once;

EnvList process_env() {
  EnvList out;
  for (auto& [k, v] : common::env::snapshot())
    if (common::utf8::valid(k) && common::utf8::valid(v)) out.emplace_back(k, v);
  return out;
}

Store& shared_store() {
  std::call_once(g_store_once, [] {
    g_store = new Store;  // lives for the process
    auto env = read_registry_env();
    g_store->list = env ? std::move(*env) : process_env();
  });
  return *g_store;
}
}  // namespace

void set_env(EnvList& list, std::string_view name, std::string value, const MergeRules& rules) {
  for (auto& [k, v] : list)
    if (same_name(k, name, rules)) {
      v = std::move(value);
      return;
    }
  list.emplace_back(std::string(name), std::move(value));
}

std::string expand_value(std::string_view raw, const EnvList& list, const MergeRules& rules) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (rules.percent_references) {
      auto p = raw.find('%', i);
      if (p == std::string_view::npos) {
        out.append(raw.substr(i));
        break;
      }
      out.append(raw.substr(i, p - i));
      auto q = raw.find('%', p + 1);
      if (q == std::string_view::npos) {
        out.append(raw.substr(p));
        break;
      }
      if (q == p + 1) {  // "%%" stays as it is
        out.append("%%");
        i = q + 1;
        continue;
      }
      std::string_view name = raw.substr(p + 1, q - p - 1);
      if (auto v = lookup(name, list, rules)) {
        out.append(*v);
      } else {
        out.append(raw.substr(p, q - p + 1));
      }
      i = q + 1;
      continue;
    }
    char c = raw[i];
    if (c != '$' || i + 1 >= raw.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    bool braced = raw[start] == '{';
    std::size_t end = braced ? raw.find('}', start) : start;
    if (braced) {
      if (end == std::string_view::npos) {
        out.append(raw.substr(i));
        break;
      }
    } else {
      while (end < raw.size() && name_char(raw[end])) ++end;
    }
    std::string_view name =
        braced ? raw.substr(start + 1, end - start - 1) : raw.substr(start, end - start);
    std::size_t next = braced ? end + 1 : end;
    if (name.empty()) {
      out.append(raw.substr(i, next - i));
    } else if (auto v = lookup(name, list, rules)) {
      out.append(*v);
    } else {
      out.append(raw.substr(i, next - i));
    }
    i = std::max(next, i + 1);
  }
  return out;
}

void merge_registry_values(EnvList& list, const EnvList& values, const MergeRules& rules) {
  for (const auto& [name, raw] : values) {
    std::string value = expand_value(raw, list, rules);
    bool is_path = common::ascii::iequals(name, "path") && (rules.ignore_case || name == "PATH");
    if (is_path) {
      for (auto& [k, v] : list)
        if (same_name(k, name, rules)) {
          v += rules.path_separator;
          v += value;
          goto next;
        }
    }
    set_env(list, name, std::move(value), rules);
  next:;
  }
}

EnvList parse_env_file(std::string_view text) {
  EnvList out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = common::ascii::trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = common::ascii::trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = common::ascii::trim(line.substr(0, eq));
    std::string_view value = common::ascii::trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

common::Result<EnvList> read_login_env(const fs::path& etc_environment,
                                       const std::optional<fs::path>& home) {
  EnvList list;
  for (const char* seed : {"HOME", "USER", "LOGNAME", "SHELL"})
    if (auto v = common::env::get(seed); v && common::utf8::valid(*v))
      set_env(list, seed, *v, kPosixRules);
  if (auto text = common::read_file(etc_environment, common::kMiB))
    merge_registry_values(list, parse_env_file(*text), kPosixRules);
  if (home) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(*home / ".config" / "environment.d", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".conf") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (auto text = common::read_file(f, common::kMiB))
        merge_registry_values(list, parse_env_file(*text), kPosixRules);
  }
  if (list.empty()) return common::fail("login environment was empty");
  return list;
}

common::Result<EnvList> read_registry_env() {
  return read_login_env("/etc/environment", main::home_dir());
}

EnvList refresh_login_env() {
  Store& s = shared_store();
  if (auto env = read_registry_env()) {
    std::unique_lock lock(s.mu);
    s.list = std::move(*env);
  }
  std::shared_lock lock(s.mu);
  return s.list;
}

EnvList current_login_env(const EnvList& daemon_vars) {
  EnvList list = g_store ? refresh_login_env() : process_env();
  for (auto& [k, v] : common::env::snapshot())
    if ((k.rfind("DORV_DAEMON_", 0) == 0 || k.rfind("RAVELPROC_", 0) == 0) &&
        common::utf8::valid(v))
      set_env(list, k, v, kPosixRules);
  for (const auto& [k, v] : daemon_vars) set_env(list, k, v, kPosixRules);
  return list;
}

std::jthread start_login_env_refresh() {
  shared_store();
  return std::jthread([](std::stop_token stop) {
    common::set_thread_name("dorv-login-env-refresh");
    while (common::sleep_unless_stopped(stop, std::chrono::minutes(5))) (void)refresh_login_env();
  });
}

}  // namespace dorv::daemon::login_env
