#include "route/server_settings/load.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "core/download/fetch.hpp"
#include "strict_json/document.hpp"

namespace dorv::server_settings {
namespace {

constexpr std::int64_t kFreshSeconds = 900;
constexpr std::int64_t kFutureAllowance = 60;
constexpr std::size_t kReadCap = 65537;
constexpr std::string_view kDefaultUrl =
    "https://raw.githubusercontent.com/harvelo/dorv/main/crates/dorv-bin/assets/"
    "server-settings.json";

bool fresh(const std::filesystem::path& path, std::int64_t now) {
  auto m = download::mtime_seconds(path);
  if (!m) return false;
  if (now >= *m) return now - *m < kFreshSeconds;
  return *m - now < kFutureAllowance;
}

std::filesystem::path sibling(const std::filesystem::path& p, std::string_view ext) {
  auto out = p;
  out.replace_extension(std::string(ext));
  return out;
}

// The built-in copy's section, read and checked; a defective build stops here.
template <class T>
T builtin_section(std::string_view name, common::Result<T> (*read)(const nlohmann::ordered_json&)) {
  auto doc = parse_document(builtin_document());
  if (!doc) {
    common::log::error("assets/server-settings.json is validated by the server_settings tests");
    std::abort();
  }
  auto it = doc->find(std::string(name));
  if (it == doc->end()) {
    common::log::error("assets/server-settings.json has no {} section", name);
    std::abort();
  }
  auto r = read(*it);
  if (!r) {
    common::log::error("built-in {} section is invalid: {}", name, r.error().message());
    std::abort();
  }
  return std::move(*r);
}

template <class T>
T accessor(std::string_view name, common::Result<T> (*read)(const nlohmann::ordered_json&)) {
  const LoadedDocument& doc = load_document();
  if (doc.sections) {
    if (auto it = doc.sections->find(std::string(name)); it != doc.sections->end()) {
      auto r = read(*it);
      if (r) return std::move(*r);
      log_verbose(fmt::format("{} section {} is invalid ({}); using the built-in copy",
                              source_name(doc.source), name, r.error().message()));
    }
  }
  return builtin_section<T>(name, read);
}

}  // namespace

std::string_view source_name(ServerSettingsSource s) {
  switch (s) {
    case ServerSettingsSource::Cached:
      return "Cached";
    case ServerSettingsSource::Served:
      return "Served";
    case ServerSettingsSource::BuiltIn:
      break;
  }
  return "BuiltIn";
}

bool feature_enabled() {
  auto v = common::env::get("DORV_SERVER_SETTINGS");
  if (!v || !common::utf8::valid(*v)) return true;
  std::string t = common::ascii::lower(common::utf8::trim_white_space(*v));
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

std::string settings_url() {
  auto v = common::env::get("DORV_SERVER_SETTINGS_URL");
  if (v && common::utf8::valid(*v) && !common::utf8::trim_white_space(*v).empty()) return *v;
  return std::string(kDefaultUrl);
}

common::Result<std::string> fetch_url_text(const std::string& url) {
  vantor_api::http::HttpRequest req;
  req.url = url;
  req.total_timeout = std::chrono::seconds(5);
  req.max_redirects = 5;
  auto got = download::fetch(req, kReadCap);
  if (!got) return common::fail(got.error().text);
  return std::move(got->body);
}

void log_verbose(std::string_view message) {
  auto v = common::env::get("DORV_VERBOSE_SERVER_SETTINGS");
  if (!v || v->empty() || *v == "0") return;
  common::log::plain("server settings: {}", message);
}

std::pair<nlohmann::ordered_json, std::vector<Rejection>> merge_with_last_good(
    const nlohmann::ordered_json& served, const std::optional<nlohmann::ordered_json>& last_good) {
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  std::vector<Rejection> rejections;
  for (auto it = served.begin(); it != served.end(); ++it) {
    if (it->is_null()) continue;
    const SectionCheck* check = nullptr;
    for (const auto& c : section_checks())
      if (c.name == it.key()) check = &c;
    if (!check) {
      merged[it.key()] = *it;
      continue;
    }
    auto error = check->check(*it);
    if (!error) {
      merged[it.key()] = *it;
      continue;
    }
    rejections.push_back({it.key(), *error});
    if (last_good && last_good->is_object())
      if (auto old = last_good->find(it.key()); old != last_good->end() && !check->check(*old))
        merged[it.key()] = *old;
  }
  return {std::move(merged), std::move(rejections)};
}

std::string encode_document(const nlohmann::ordered_json& sections) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schema_version"] = 1;
  doc["sections"] = sections;
  return strict_json::to_text(doc, strict_json::Style::pretty);
}

std::optional<nlohmann::ordered_json> refresh_cached_document(
    const FetchFn& fetch, const std::string& url,
    const std::optional<nlohmann::ordered_json>& last_good,
    const std::optional<std::filesystem::path>& cache_path) {
  auto body = fetch(url);
  if (!body) {
    log_verbose("fetch failed: " + body.error().message());
    return std::nullopt;
  }
  auto served = parse_document(*body);
  if (!served) {
    log_verbose("served document rejected: " + served.error().message() +
                "; keeping the last good copy");
    return std::nullopt;
  }
  auto [merged, rejections] = merge_with_last_good(*served, last_good);
  for (const auto& r : rejections)
    log_verbose("section " + r.section + " rejected: " + r.error + "; keeping its last good value");
  // The shared writer names its temporary uniquely, so two refreshes never share one file.
  if (cache_path) (void)state_paths::write_file_atomic(*cache_path, encode_document(merged));
  return merged;
}

std::pair<LoadedDocument, std::optional<std::jthread>> load_with_refresh(const LoadConfig& config) {
  std::optional<nlohmann::ordered_json> cached;
  if (config.cache_path) {
    if (auto bytes = download::read_prefix(*config.cache_path, kReadCap)) {
      auto doc = parse_document(*bytes);
      if (doc)
        cached = std::move(*doc);
      else
        log_verbose("ignoring corrupt cache " + config.cache_path->string() + ": " +
                    doc.error().message());
    }
  }
  auto fallback = [&]() {
    return cached ? LoadedDocument{cached, ServerSettingsSource::Cached} : LoadedDocument{};
  };
  if (config.cache_path) {
    if (cached && fresh(*config.cache_path, config.now_seconds)) return {fallback(), std::nullopt};
    auto marker = sibling(*config.cache_path, ".json.last-attempt");
    if (fresh(marker, config.now_seconds)) return {fallback(), std::nullopt};
    download::touch_marker(marker);
  }
  auto promise = std::make_shared<std::promise<std::optional<nlohmann::ordered_json>>>();
  auto result = promise->get_future();
  std::optional<std::jthread> thread;
  try {
    thread.emplace([promise, fetch = config.fetch, url = config.url, last = cached,
                    path = config.cache_path]() {
      common::set_thread_name("dorv-server-settings-refresh");
      promise->set_value(refresh_cached_document(fetch, url, last, path));
    });
  } catch (const std::system_error& e) {
    log_verbose(std::string("could not start a refresh: ") + e.what());
    return {fallback(), std::nullopt};
  }
  if (result.wait_for(config.refresh_wait) != std::future_status::ready) {
    log_verbose(fmt::format("refresh still running after {}ms; continuing on the cached copy",
                            config.refresh_wait.count()));
    return {fallback(), std::move(thread)};
  }
  if (auto merged = result.get())
    return {LoadedDocument{std::move(*merged), ServerSettingsSource::Served}, std::move(thread)};
  return {fallback(), std::move(thread)};
}

const LoadedDocument& load_document() {
  static const LoadedDocument doc = [] {
    if (!feature_enabled()) return LoadedDocument{};
    LoadConfig config;
    if (auto home = main::home_dir())
      config.cache_path = *home / ".dorv" / "cache" / "server-settings" / "server-settings.json";
    config.now_seconds = common::unix_seconds_now();
    config.url = settings_url();
    config.fetch = fetch_url_text;
    auto [loaded, thread] = load_with_refresh(config);
    log_verbose(fmt::format("using the {} copy", source_name(loaded.source)));
    // The launch never waits for a slow refresh, not even at exit: a fetch in flight cannot be
    // cut short, so the thread may be abandoned; it holds only its own copies and the cache it
    // rewrites atomically for later processes.
    if (thread) thread->detach();
    return loaded;
  }();
  return doc;
}

std::optional<std::string> fetch_codex_client_version() {
  if (!feature_enabled()) return std::nullopt;
  auto body = fetch_url_text(settings_url());
  if (!body) return std::nullopt;
  auto sections = parse_document(*body);
  if (!sections) return std::nullopt;
  auto it = sections->find("codex_compatibility");
  if (it == sections->end()) return std::nullopt;
  auto c = read_codex_compatibility(*it);
  if (!c) return std::nullopt;
  return c->client_version;
}

CodexCompatibility codex_compatibility() {
  static const CodexCompatibility v =
      accessor<CodexCompatibility>("codex_compatibility", read_codex_compatibility);
  return v;
}
DeepSeekSettings deepseek_settings() {
  static const DeepSeekSettings v = accessor<DeepSeekSettings>("deepseek", read_deepseek);
  return v;
}
const ModelContexts& model_contexts() {
  static const ModelContexts v = accessor<ModelContexts>("model_contexts", read_model_contexts);
  return v;
}
const ModelContexts& builtin_model_contexts() {
  static const ModelContexts v =
      builtin_section<ModelContexts>("model_contexts", read_model_contexts);
  return v;
}
PerTurnEffort per_turn_effort() {
  static const PerTurnEffort v = accessor<PerTurnEffort>("per_turn_effort", read_per_turn_effort);
  return v;
}

}  // namespace dorv::server_settings
