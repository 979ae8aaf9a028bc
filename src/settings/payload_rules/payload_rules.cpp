#include "settings/payload_rules/records.hpp"
#include "common/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "cli/cli/serve_seam_args.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"
#include "settings/settings/file.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"

namespace dorv::payload_rules {

namespace fs = std::filesystem;
using strict_json::Reader;
using strict_json::Status;

namespace {

// One message line on standard error, as the warnings and errors of payload rules are written.
void eprint_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

namespace {

// An object of any values, member order kept; a repeated name keeps its first place.
Status read_param_map(Reader& r, Json& out) {
  out = Json::object();
  return r.read_object(
      [&](Reader& r, std::string_view key) -> Status {
        Json v;
        if (auto s = r.read(v); !s) return s;
        strict_json::set_member(out, key, std::move(v));
        return {};
      },
      "a map");
}

void write_param_map(strict_json::Writer& w, std::string_view key, const Json& params) {
  w.field(key, params);
}

// Rule files are strict: a key a record does not name is refused.
constexpr strict_json::Shape kStrict{.deny_unknown_fields = true};

constexpr auto model_fields = [](auto& v, auto& o) {
  v("name", o.name);
  v("protocol", o.protocol, strict_json::defaulted);
  v("from-protocol", o.from_protocol, strict_json::defaulted);
  v("headers", o.headers, strict_json::defaulted);
  v("match", o.match, strict_json::defaulted);
  v("not-match", o.not_match, strict_json::defaulted);
  v("exist", o.exist, strict_json::defaulted);
  v("not-exist", o.not_exist, strict_json::defaulted);
};
constexpr strict_json::Fields kModel{"struct ModelMatch", model_fields, kStrict};

// A set rule's parameters keep their member order; the raw and filter rules take theirs typed.
constexpr auto set_rule_fields = [](auto& v, auto& o) {
  v("models", o.models, strict_json::defaulted);
  v.custom("params", o.params, strict_json::defaulted, read_param_map, write_param_map);
};
constexpr strict_json::Fields kSetRule{"struct SetRule", set_rule_fields, kStrict};

constexpr auto rule_fields = [](auto& v, auto& o) {
  v("models", o.models, strict_json::defaulted);
  v("params", o.params, strict_json::defaulted);
};
constexpr strict_json::Fields kRawSetRule{"struct RawSetRule", rule_fields, kStrict};
constexpr strict_json::Fields kFilterRule{"struct FilterRule", rule_fields, kStrict};

constexpr auto rules_fields = [](auto& v, auto& o) {
  v("default", o.defaults, strict_json::defaulted);
  v("default-raw", o.default_raw, strict_json::defaulted);
  v("override", o.overrides, strict_json::defaulted);
  v("override-raw", o.override_raw, strict_json::defaulted);
  v("filter", o.filter, strict_json::defaulted);
};
constexpr strict_json::Fields kRules{"struct PayloadRules", rules_fields, kStrict};

}  // namespace

Status read_json(Reader& r, ModelMatch& m) {
  return kModel.read(r, m);
}
Status read_json(Reader& r, SetRule& rule) {
  return kSetRule.read(r, rule);
}
Status read_json(Reader& r, RawSetRule& rule) {
  return kRawSetRule.read(r, rule);
}
Status read_json(Reader& r, FilterRule& rule) {
  return kFilterRule.read(r, rule);
}
Status read_json(Reader& r, PayloadRules& rules) {
  return kRules.read(r, rules);
}

// ---- Paths --------------------------------------------------------------------------------------

common::Result<std::vector<PathSegment>> parse_path(std::string_view path) {
  if (path.empty()) return common::fail("empty JSON path");
  std::vector<std::string> raw;
  std::string cur;
  bool in_string = false, escaped = false;
  int depth = 0;
  for (char c : path) {
    if (in_string) {
      cur += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '.' && depth == 0) {
      raw.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (in_string) return common::fail(fmt::format("`{}` has an unterminated string", path));
  if (depth > 0) return common::fail(fmt::format("`{}` has an unterminated selector", path));
  raw.push_back(std::move(cur));
  for (const auto& s : raw)
    if (s.empty()) return common::fail(fmt::format("`{}` has an empty path segment", path));
  std::vector<PathSegment> out;
  for (const auto& s : raw) {
    auto seg = payload_query::parse_segment(s, path);
    if (!seg) return common::fail(seg.error().message());
    out.push_back(std::move(*seg));
  }
  return out;
}

// ---- The document -------------------------------------------------------------------------------

common::Result<PayloadRules> read_payload_rules(std::string_view json_text) {
  auto r = strict_json::parse<PayloadRules>(json_text);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

namespace {

std::optional<std::string> check_selectors(const std::vector<ModelMatch>& models) {
  for (const auto& m : models) {
    if (common::utf8::trim_white_space(m.name).empty()) return "a model selector has an empty name";
    if (m.protocol && common::utf8::trim_white_space(*m.protocol).empty())
      return "a model selector has an empty protocol";
    if (m.from_protocol && common::utf8::trim_white_space(*m.from_protocol).empty())
      return "a model selector has an empty from-protocol";
  }
  return std::nullopt;
}

std::optional<std::string> check_param_name(std::string_view name) {
  auto p = parse_path(name);
  if (!p) return "rules: " + p.error().message();
  if (std::holds_alternative<PathSegment::Select>(p->back().v))
    return fmt::format("rules: `{}` ends in a selector; add the field to set", name);
  return std::nullopt;
}

std::optional<std::string> check_document(const PayloadRules& r) {
  for (const auto* list : {&r.defaults, &r.overrides})
    for (const auto& rule : *list)
      if (auto e = check_selectors(rule.models)) return e;
  for (const auto* list : {&r.default_raw, &r.override_raw})
    for (const auto& rule : *list)
      if (auto e = check_selectors(rule.models)) return e;
  for (const auto& rule : r.filter)
    if (auto e = check_selectors(rule.models)) return e;
  for (const auto* list : {&r.defaults, &r.overrides})
    for (const auto& rule : *list)
      for (auto it = rule.params.begin(); it != rule.params.end(); ++it)
        if (auto e = check_param_name(it.key())) return e;
  for (const auto* list : {&r.default_raw, &r.override_raw})
    for (const auto& rule : *list)
      for (const auto& [name, text] : rule.params)
        if (auto e = check_param_name(name)) return e;
  for (const auto* list : {&r.default_raw, &r.override_raw})
    for (const auto& rule : *list)
      for (const auto& [name, text] : rule.params)
        if (!strict_json::parse_document(text))
          return fmt::format("rules: `{}` raw value is not JSON: {}", name, text);
  return std::nullopt;
}

}  // namespace

common::Result<PayloadRules> parse_rules_document(std::string_view text) {
  auto doc = strict_json::parse_document(text);
  if (!doc) return common::fail("rules are not JSON: " + doc.error().message());
  if (!doc->is_object()) return common::fail("a rules document is a JSON object");
  auto rules = read_payload_rules(text);
  if (!rules) return common::fail("rules do not parse: " + rules.error().message());
  if (auto e = check_document(*rules)) return common::fail(*e);
  return rules;
}

common::Result<PayloadRules> load_rules_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return common::fail(fmt::format("{} is unreadable: {}", path.string(), ec.message()));
  if (size > kMaxRulesFileBytes)
    return common::fail(fmt::format("{} is {} bytes, over the {}-byte limit", path.string(), size,
                                    kMaxRulesFileBytes));
  auto text = common::read_file(path, kMaxRulesFileBytes);
  if (!text)
    return common::fail(
        fmt::format("{} is unreadable: {}", path.string(), std::strerror(text.error().code)));
  if (!common::utf8::valid(*text))
    return common::fail(
        fmt::format("{} is unreadable: stream did not contain valid UTF-8", path.string()));
  return parse_rules_document(*text);
}

common::Result<std::optional<PayloadRules>> rules_from_settings(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto req = settings.find("requests");
  if (req == settings.end() || !req->is_object()) return std::nullopt;
  auto payload = req->find("payload");
  if (payload == req->end() || payload->is_null()) return std::nullopt;
  if (!payload->is_object()) return common::fail("settings `requests.payload` is not an object");
  auto rules = read_payload_rules(payload->dump());
  if (!rules)
    return common::fail("settings `requests.payload` do not parse: " + rules.error().message());
  return std::optional<PayloadRules>(std::move(*rules));
}

namespace {

enum class RulesSource { RulesFile, UserSettings };

struct RulesCache {
  std::mutex m;
  bool filled = false;
  RulesSource source = RulesSource::RulesFile;
  fs::path path;
  std::uintmax_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  std::shared_ptr<const PayloadRules> rules;
};

RulesCache& cache() {
  static RulesCache c;
  return c;
}

void warn_rules(const std::string& what) {
  eprint_line(fmt::format("payload rules: {}; forwarding request bodies unchanged", what));
}

}  // namespace

std::shared_ptr<const PayloadRules> load_gateway_rules() {
  RulesSource source;
  fs::path path;
  if (auto v = common::env::get_nonempty("DORV_PAYLOAD_RULES")) {
    source = RulesSource::RulesFile;
    path = *v;
  } else {
    auto home = main::home_dir();
    if (!home) return nullptr;
    source = RulesSource::UserSettings;
    path = *home / ".dorv" / "settings.json";
  }
  struct ::stat st {};
  const bool have_meta = ::stat(path.c_str(), &st) == 0;
  RulesCache& c = cache();
  std::lock_guard lk(c.m);
  const std::optional<std::int64_t> mtime =
      have_meta ? std::optional<std::int64_t>(std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 +
                                              st.st_mtim.tv_nsec)
                : std::nullopt;
  if (have_meta && c.filled && c.source == source && c.path == path &&
      c.size == static_cast<std::uintmax_t>(st.st_size) && c.mtime_ns == mtime)
    return c.rules;
  if (!have_meta) {
    c.filled = false;
    c.rules.reset();
    if (source == RulesSource::RulesFile)
      eprint_line(fmt::format(
          "payload rules: {} is unreadable; forwarding request bodies unchanged", path.string()));
    return nullptr;
  }
  std::optional<PayloadRules> loaded;
  if (source == RulesSource::RulesFile) {
    auto r = load_rules_file(path);
    if (!r) {
      c.filled = false;
      warn_rules(r.error().message());
      return nullptr;
    }
    loaded = std::move(*r);
  } else {
    auto doc = settings::read_settings_file_at(path);
    if (!doc) {
      c.filled = false;
      warn_rules(fmt::format("{} is unreadable: {}", path.string(), doc.error().message()));
      return nullptr;
    }
    auto r = rules_from_settings(*doc);
    if (!r) {
      c.filled = false;
      warn_rules(r.error().message());
      return nullptr;
    }
    if (!*r) {
      c.filled = false;
      c.rules.reset();
      return nullptr;
    }
    loaded = std::move(**r);
  }
  c.filled = true;
  c.source = source;
  c.path = path;
  c.size = static_cast<std::uintmax_t>(st.st_size);
  c.mtime_ns = mtime;
  c.rules = std::make_shared<const PayloadRules>(std::move(*loaded));
  return c.rules;
}

// ---- Selection and application ------------------------------------------------------------------

std::string normalize_protocol(std::string_view text) {
  std::string t = common::ascii::lower(common::utf8::trim_white_space(text));
  if (t == "response" || t == "openai-response" || t == "openai-responses") return "responses";
  return t;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  const std::string p = common::ascii::lower(pattern), t = common::ascii::lower(text);
  std::size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool path_present(std::string_view path, const Json& body) {
  auto p = parse_path(path);
  if (!p) return false;
  const Json* v = payload_query::get(body, *p);
  return v && !v->is_null();
}

namespace {

enum class Cond { Holds, Fails, Broken };

Cond selector_matches(const ModelMatch& m, const RequestFacts& f, const Json& body,
                      std::vector<std::string>& problems, std::string_view kind) {
  if (m.protocol && !common::ascii::iequals(*m.protocol, f.protocol)) return Cond::Fails;
  if (m.from_protocol) {
    const std::string s = normalize_protocol(*m.from_protocol);
    if (!s.empty()) {
      const std::string have = normalize_protocol(f.from_protocol);
      if (have.empty() || have != s) return Cond::Fails;
    }
  }
  if (!glob_match(m.name, f.model)) return Cond::Fails;
  for (const auto& [name, pattern] : m.headers) {
    auto it = std::find_if(f.headers.begin(), f.headers.end(),
                           [&](auto& h) { return common::ascii::iequals(h.first, name); });
    if (it == f.headers.end() || !glob_match(pattern, common::utf8::trim_white_space(it->second)))
      return Cond::Fails;
  }
  for (int negate = 0; negate < 2; ++negate) {
    for (const auto& obj : negate ? m.not_match : m.match) {
      for (const auto& [path, expected] : obj) {
        auto p = parse_path(path);
        if (!p) {
          problems.push_back(fmt::format("{}: {}", kind, p.error().message()));
          return Cond::Broken;
        }
        const Json* v = payload_query::get(body, *p);
        const bool eq = v && payload_query::json_equal(*v, expected);
        if (negate ? eq : !eq) return Cond::Fails;
      }
    }
  }
  for (const auto& p : m.exist)
    if (!path_present(p, body)) return Cond::Fails;
  for (const auto& p : m.not_exist)
    if (path_present(p, body)) return Cond::Fails;
  return Cond::Holds;
}

std::uint64_t write_param(std::string_view name, const Json& value, std::string_view kind,
                          bool default_mode, Json& body, std::vector<std::string>& problems) {
  auto p = parse_path(name);
  if (default_mode && p) {
    const Json* v = payload_query::get(body, *p);
    if (v && !v->is_null()) return 0;
  }
  if (!p) {
    problems.push_back(fmt::format("{} {}: {}", kind, name, p.error().message()));
    return 0;
  }
  auto n = payload_query::set(body, *p, value);
  if (!n) {
    problems.push_back(fmt::format("{} {}: {}", kind, name, n.error().message()));
    return 0;
  }
  return *n;
}

}  // namespace

bool rule_applies(const std::vector<ModelMatch>& models, const RequestFacts& facts,
                  const Json& body, std::vector<std::string>& problems, std::string_view kind) {
  if (models.empty()) return true;
  for (const auto& m : models) {
    switch (selector_matches(m, facts, body, problems, kind)) {
      case Cond::Holds:
        return true;
      case Cond::Broken:
        return false;
      case Cond::Fails:
        break;
    }
  }
  return false;
}

std::uint64_t apply_set_rules(const std::vector<SetRule>& rules, std::string_view kind,
                              bool default_mode, const RequestFacts& facts, Json& body,
                              std::vector<std::string>& problems) {
  std::uint64_t n = 0;
  for (const auto& rule : rules) {
    if (!rule_applies(rule.models, facts, body, problems, kind)) continue;
    for (auto it = rule.params.begin(); it != rule.params.end(); ++it)
      n += write_param(it.key(), it.value(), kind, default_mode, body, problems);
  }
  return n;
}

std::uint64_t apply_raw_set_rules(const std::vector<RawSetRule>& rules, std::string_view kind,
                                  bool default_mode, const RequestFacts& facts, Json& body,
                                  std::vector<std::string>& problems) {
  std::uint64_t n = 0;
  for (const auto& rule : rules) {
    if (!rule_applies(rule.models, facts, body, problems, kind)) continue;
    for (const auto& [name, text] : rule.params) {
      auto value = strict_json::parse_document(text);
      if (!value) {
        problems.push_back(
            fmt::format("{} {}: raw value is not JSON: {}", kind, name, value.error().message()));
        continue;
      }
      n += write_param(name, *value, kind, default_mode, body, problems);
    }
  }
  return n;
}

ApplyOutcome apply_rules(const PayloadRules& rules, const RequestFacts& facts, Json& body) {
  ApplyOutcome o;
  o.defaulted += apply_set_rules(rules.defaults, "default", true, facts, body, o.problems);
  o.defaulted +=
      apply_raw_set_rules(rules.default_raw, "default-raw", true, facts, body, o.problems);
  o.overridden += apply_set_rules(rules.overrides, "override", false, facts, body, o.problems);
  o.overridden +=
      apply_raw_set_rules(rules.override_raw, "override-raw", false, facts, body, o.problems);
  for (const auto& rule : rules.filter) {
    if (!rule_applies(rule.models, facts, body, o.problems, "filter")) continue;
    for (const auto& path : rule.params) {
      auto p = parse_path(path);
      if (!p) {
        o.problems.push_back(fmt::format("filter {}: {}", path, p.error().message()));
        continue;
      }
      o.filtered += payload_query::remove(body, *p);
    }
  }
  return o;
}

std::pair<std::string, ApplyOutcome> apply_to_upstream_request(
    std::string_view model, std::string_view protocol, std::string_view from_protocol,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body_bytes,
    Json& body) {
  auto rules = load_gateway_rules();
  if (!rules || rules->empty()) return {std::string(body_bytes), {}};
  RequestFacts f{std::string(model), std::string(protocol), std::string(from_protocol), headers};
  ApplyOutcome o = apply_rules(*rules, f, body);
  if (!o.changed()) return {std::string(body_bytes), std::move(o)};
  try {
    return {body.dump(), std::move(o)};
  } catch (const Json::exception& e) {
    o.problems.push_back(fmt::format("re-serialize failed: {}", e.what()));
    return {std::string(body_bytes), std::move(o)};
  }
}

// ---- The command --------------------------------------------------------------------------------

int run_apply_command(const cli::PayloadRulesArgs& args) {
  auto fail = [](const std::string& text) {
    eprint_line(text);
    return 2;
  };
  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("could not read stdin");
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (!common::utf8::valid(input)) return fail("could not read stdin");
  auto doc = strict_json::parse_document(input);
  if (!doc) return fail("stdin is not JSON: " + doc.error().message());

  PayloadRules rules;
  if (args.rules) {
    auto r = load_rules_file(*args.rules);
    if (!r) return fail(r.error().message());
    rules = std::move(*r);
  } else if (args.settings_file) {
    auto s = settings::read_settings_file_at(*args.settings_file);
    if (!s)
      return fail(
          fmt::format("{} is unreadable: {}", args.settings_file->string(), s.error().message()));
    auto r = rules_from_settings(*s);
    if (!r) return fail(r.error().message());
    if (!*r)
      return fail(
          fmt::format("{} has no `{}` object", args.settings_file->string(), "requests.payload"));
    rules = std::move(**r);
  } else {
    if (!doc->is_object() || !doc->contains("rules"))
      return fail("stdin carries no `rules` object");
    auto r = read_payload_rules(strict_json::to_text((*doc)["rules"]));
    if (!r) return fail("rules do not parse: " + r.error().message());
    rules = std::move(*r);
  }

  RequestFacts facts{args.model.value_or(""), args.protocol, args.from_protocol, {}};
  for (const auto& h : args.headers) {
    const auto colon = h.find(':');
    if (colon == std::string::npos)
      return fail(fmt::format("`{}` is not a header; write `Name: value`", h));
    auto name = common::utf8::trim_white_space(std::string_view(h).substr(0, colon));
    auto value = common::utf8::trim_white_space(std::string_view(h).substr(colon + 1));
    if (name.empty()) return fail(fmt::format("`{}` has an empty header name", h));
    facts.headers.emplace_back(std::string(name), std::string(value));
  }
  Json body = nullptr;
  if (doc->is_object())
    if (auto it = doc->find("payload"); it != doc->end()) body = *it;
  ApplyOutcome o = apply_rules(rules, facts, body);

  Json out = Json::object();
  out["payload"] = std::move(body);
  Json outcome = Json::object();
  outcome["defaulted"] = o.defaulted;
  outcome["overridden"] = o.overridden;
  outcome["filtered"] = o.filtered;
  outcome["problems"] = o.problems;
  outcome["changed"] = o.changed();
  out["outcome"] = std::move(outcome);
  const std::string line = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail(fmt::format("could not write the result: {}", std::strerror(errno)));
  return 0;
}

}  // namespace dorv::payload_rules
