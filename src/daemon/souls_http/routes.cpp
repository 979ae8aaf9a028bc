#include "daemon/souls_http/routes.hpp"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/soul/assemble.hpp"
#include "agents/soul/fetch.hpp"
#include "agents/soul/remote_org.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "daemon/board/query.hpp"
#include "daemon/entry/discovery.hpp"
#include "daemon/http_response/reply.hpp"
#include "daemon/souls_http/refresh_wait.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"
#include "vantor_api/http.hpp"

namespace dorv::daemon::souls_http {

namespace fs = std::filesystem;
namespace sj = strict_json;
namespace hr = http_response;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxWaiting = 4;
// Request bodies of the souls routes are small JSON objects.
constexpr std::size_t kSoulsBodyCap = 1 << 20;

std::mutex g_slots_mu;
std::size_t g_slots = 0;

constexpr auto dto_fields = [](auto& v, auto& o) {
  v("key", o.key, sj::optional);
  v("org", o.org, sj::optional);
  v("cwd", o.cwd, sj::optional);
  v("force", o.force, sj::defaulted);
};
constexpr sj::Fields kDto{"struct RefreshDto", dto_fields, sj::Shape{true, false}};

std::string text_path(const fs::path& p) {
  return common::utf8::lossy(path_norm::strip_verbatim_prefix(p).string());
}

// The raw value of `name` in a query string, not decoded.
std::optional<std::string> query_param(const std::optional<std::string>& query,
                                       std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  for (std::size_t p = 0; p <= q.size();) {
    auto amp = q.find('&', p);
    auto part = q.substr(p, amp == std::string_view::npos ? q.npos : amp - p);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    p = amp + 1;
  }
  return std::nullopt;
}

soul::SoulsConfig config_or_default(const fs::path& home) {
  auto c = soul::load_souls_config(home);
  if (c) return std::move(*c);
  // The routes answer with the default configuration, but the broken file is named in the log.
  common::log::warning("load souls config: {}", c.error().message());
  return soul::SoulsConfig{};
}

Json skills_json(const soul::cache::LoadedSoul& s) {
  Json a = Json::array();
  for (const auto& k : s.skills)
    a.push_back({{"slug", k.slug},
                 {"name", k.name},
                 {"description", k.description},
                 {"path", text_path(k.dir / "SKILL.md")},
                 {"content_url", "/v1/souls/content/" + s.key + "/" + k.skill_relpath}});
  return a;
}

Json layers_json(const soul::ActiveSoulBundle& b) {
  Json a = Json::array();
  for (const auto& l : b.layers)
    a.push_back({{"scope", l.org ? "org:" + *l.org : std::string("default")},
                 {"org", l.org ? Json(*l.org) : Json(nullptr)},
                 {"key", l.soul.key},
                 {"name", l.soul.name},
                 {"source", soul::redact_source(l.soul.source)},
                 {"kind", std::string(soul::source_kind_name(l.soul.kind))},
                 {"soul_path", text_path(l.soul.soul_path)},
                 {"content_url", "/v1/souls/content/" + l.soul.key + "/" + l.soul.soul_relpath},
                 {"fetched_at_unix", l.soul.fetched_at_unix},
                 {"stale", l.soul.stale},
                 {"skills", skills_json(l.soul)}});
  return a;
}

void resolve(http::Request req, const http::RequestLine& line, const fs::path& home) {
  std::string cwd_text = board::percent_decode(query_param(line.query, "cwd").value_or(""), true);
  fs::path cwd = cwd_text;
  if (cwd_text.empty()) {
    std::error_code ec;
    cwd = fs::current_path(ec);
    if (ec) cwd = ".";
  }
  auto config = config_or_default(home);
  auto remote = soul::remote_org::detect_checkout_github_org(cwd);
  auto bundle =
      soul::assemble_session_soul(home, config, remote, true, config.auto_discover_github_org);
  if (bundle) {
    bool stale = false;
    for (const auto& l : bundle->layers) stale = stale || l.soul.stale;
    if (stale)
      for (const auto& t : refresh_candidates_for_cwd(home, config, cwd))
        (void)spawn_background_refresh(home, t, false);
  }
  Json body{{"cwd", text_path(cwd)},
            {"detected_org", remote ? Json(remote->org) : Json(nullptr)},
            {"souls", bundle ? layers_json(*bundle) : Json::array()},
            {"directive", bundle ? Json(soul::render_soul_prompt(*bundle)) : Json(nullptr)}};
  hr::respond_json(std::move(req), 200, sj::to_text(body));
}

std::vector<RefreshTarget> select_targets(const fs::path& home, const soul::SoulsConfig& config,
                                          const RefreshDto& dto) {
  std::vector<RefreshTarget> out;
  if (dto.key) {
    if (config.default_binding &&
        soul::cache::source_cache_key(config.default_binding->source) == *dto.key)
      out.push_back({*config.default_binding, false});
    for (const auto& [_, b] : config.orgs)
      if (soul::cache::source_cache_key(b.source) == *dto.key) out.push_back({b, false});
  } else if (dto.org) {
    auto org = soul::remote_org::validate_org_name(*dto.org);
    if (!org) return out;
    if (auto it = config.orgs.find(*org); it != config.orgs.end()) {
      out.push_back({it->second, false});
    } else if (soul::remote_org::auto_org_enabled(config)) {
      if (auto src = soul::remote_org::default_org_git_url(*org))
        out.push_back({{*src, soul::SoulSourceKind::git, std::nullopt, 0}, true});
    }
  } else if (dto.cwd) {
    out = refresh_candidates_for_cwd(home, config, *dto.cwd);
  } else {
    if (config.default_binding) out.push_back({*config.default_binding, false});
    for (const auto& [_, b] : config.orgs) out.push_back({b, false});
  }
  return out;
}

void refresh(http::Request req, const http::RequestLine& line, const fs::path& home) {
  auto body = hr::read_body(req, kSoulsBodyCap + 1);
  if (!body) {
    hr::respond_error_json(std::move(req), 400, "invalid_request",
                           "failed to read request body: " + body.error().message());
    return;
  }
  if (body->size() > kSoulsBodyCap) {
    hr::respond_error_json(std::move(req), 413, "payload_too_large",
                           "refresh body exceeds 1048576 bytes");
    return;
  }
  RefreshDto dto;
  bool blank = true;
  for (char c : *body)
    blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r');
  if (!blank) {
    auto parsed = read_refresh_dto(*body);
    if (!parsed) {
      hr::respond_error_json(std::move(req), 400, "invalid_request",
                             "invalid refresh payload: " + parsed.error().message());
      return;
    }
    dto = std::move(*parsed);
  }
  auto config = config_or_default(home);
  auto targets = select_targets(home, config, dto);
  if (targets.empty()) {
    hr::respond_error_json(std::move(req), 404, "not_found",
                           "no configured soul matches refresh request");
    return;
  }
  auto wait = common::ascii::lower(query_param(line.query, "wait").value_or(""));
  if (wait == "1" || wait == "yes" || wait == "true") {
    if (!try_acquire_wait_slot()) {
      hr::respond_error_json(std::move(req), 429, "too_many_requests",
                             "too many concurrent soul refreshes");
      return;
    }
    auto shared = std::make_shared<http::Request>(std::move(req));
    try {
      // Answered from this thread once every target is refreshed; the slot bounds how many run.
      std::thread([shared, home, targets, force = dto.force] {
        common::set_thread_name("dorv-soul-refresh-wait");
        std::vector<std::string> sources;
        for (const auto& t : targets) sources.push_back(t.binding.source);
        SoulRefresher refresher;
        refresher.cache_key = [](const std::string& s) { return soul::cache::source_cache_key(s); };
        refresher.refresh = [&](const fs::path&, const std::string& source,
                                bool f) -> common::Result<fs::path> {
          for (const auto& t : targets)
            if (t.binding.source == source) {
              auto got = soul::refresh_soul_source(home, t.binding, f, t.auto_discovered);
              if (!got) return std::unexpected(got.error());
              return fs::path(*got);
            }
          return common::fail("unknown source");
        };
        serve_waiting_refresh(
            [shared](unsigned status, std::string text) {
              hr::respond_json(std::move(*shared), static_cast<std::uint16_t>(status), text);
            },
            soul::cache::souls_cache_root(home), sources, force, refresher, release_wait_slot);
      }).detach();
    } catch (const std::system_error&) {
      release_wait_slot();
      hr::send_response(std::move(*shared), 500, "", {"Content-Type", "application/json"});
    }
    return;
  }
  Json scheduled = Json::array();
  for (const auto& t : targets)
    scheduled.push_back({{"key", soul::cache::source_cache_key(t.binding.source)},
                         {"started", spawn_background_refresh(home, t, dto.force)}});
  hr::respond_json(std::move(req), 202,
                   sj::to_text(Json{{"status", "accepted"}, {"scheduled", scheduled}}));
}

void content(http::Request req, const http::RequestLine& line, const fs::path& home) {
  auto rest = std::string_view(line.path).substr(18);
  auto slash = rest.find('/');
  auto key = rest.substr(0, slash);
  auto got =
      read_soul_content_file(home, key, board::percent_decode(rest.substr(slash + 1), false));
  if (!got) {
    const auto& m = got.error().message();
    bool bad =
        m == "invalid cache key" || m == "invalid relative path" || m == "path escapes cache root";
    hr::respond_error_json(std::move(req), bad ? 400 : 404, bad ? "invalid_request" : "not_found",
                           m);
    return;
  }
  (void)std::move(req).respond(http_server::Reply{
      200,
      {{"Content-Type", "text/markdown; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      std::move(*got)});
}

}  // namespace

sj::Status read_json(sj::Reader& r, RefreshDto& out) {
  return kDto.read(r, out);
}

common::Result<RefreshDto> read_refresh_dto(std::string_view bytes) {
  auto dto = sj::parse<RefreshDto>(bytes);
  if (!dto) return common::fail(dto.error().message());
  return std::move(*dto);
}

bool is_soul_cache_fresh(const fs::path& home, std::string_view source) {
  auto meta = soul::cache::read_cache_meta(home, soul::cache::source_cache_key(source));
  if (!meta || meta->fetched_at_unix == 0) return false;
  auto now = soul::unix_now();
  if (now == 0) return true;
  auto age = now > meta->fetched_at_unix ? now - meta->fetched_at_unix : 0;
  return age < soul::cache::kNotFoundTtlSeconds;
}

std::vector<RefreshTarget> refresh_candidates_for_cwd(const fs::path& home,
                                                      const soul::SoulsConfig& config,
                                                      const fs::path& cwd) {
  auto remote_kind = [](soul::SoulSourceKind k) {
    return k == soul::SoulSourceKind::git || k == soul::SoulSourceKind::http_file;
  };
  std::vector<RefreshTarget> out;
  if (config.default_binding && remote_kind(config.default_binding->kind))
    out.push_back({*config.default_binding, false});
  auto remote = soul::remote_org::detect_checkout_github_org(cwd);
  if (!remote) return out;
  if (auto it = config.orgs.find(remote->org); it != config.orgs.end()) {
    if (remote_kind(it->second.kind)) out.push_back({it->second, false});
    return out;
  }
  if (!soul::remote_org::auto_org_enabled(config) || remote->host != soul::remote_org::kGithubHost)
    return out;
  auto src = soul::remote_org::default_org_git_url(remote->org);
  if (src && !is_soul_cache_fresh(home, *src))
    out.push_back({{*src, soul::SoulSourceKind::git, std::nullopt, 0}, true});
  return out;
}

bool spawn_background_refresh(const fs::path& home, const RefreshTarget& target, bool force) {
  const auto key = soul::cache::source_cache_key(target.binding.source);
  auto& set = in_flight_refreshes();
  {
    std::lock_guard lock(set.mu);
    if (!set.keys.insert(key).second) return false;
  }
  auto finish = [key, &set] {
    {
      std::lock_guard lock(set.mu);
      set.keys.erase(key);
    }
    set.cv.notify_all();
  };
  try {
    // Detached: nothing waits for a refresh, and the daemon may stop while one runs (the cache's
    // staging names keep a cut-off commit harmless).
    std::thread([home, target, force, finish] {
      common::set_thread_name("dorv-soul-bg-refresh");
      (void)soul::refresh_soul_source(home, target.binding, force, target.auto_discovered);
      finish();
    }).detach();
  } catch (const std::system_error&) {
    finish();
    return false;
  }
  return true;
}

bool try_acquire_wait_slot() {
  std::lock_guard lock(g_slots_mu);
  if (g_slots >= kMaxWaiting) return false;
  ++g_slots;
  return true;
}

void release_wait_slot() {
  std::lock_guard lock(g_slots_mu);
  if (g_slots > 0) --g_slots;
}

common::Result<std::string> read_soul_content_file(const fs::path& home, std::string_view key,
                                                   std::string_view relpath) {
  if (!soul::cache::is_valid_cache_key(key)) return common::fail("invalid cache key");
  auto rel = soul::cache::validate_relative_path(relpath);
  if (!rel) return common::fail("invalid relative path");
  auto meta = soul::cache::read_cache_meta(home, key);
  if (!meta) return common::fail("soul not cached");
  if (meta->not_found_at_unix != 0 || meta->current_rev.empty())
    return common::fail("soul not found");
  if (std::find(meta->allowed_relpaths.begin(), meta->allowed_relpaths.end(), *rel) ==
      meta->allowed_relpaths.end())
    return common::fail("path not in soul manifest allowlist");
  std::error_code ec;
  auto root = fs::canonical(soul::cache::souls_cache_root(home) / std::string(key) / "revs" /
                                meta->current_rev / "content",
                            ec);
  if (ec) return common::fail("cache root missing");
  root = path_norm::strip_verbatim_prefix(root);
  const auto file = root / *rel;
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::exists(st)) return common::fail("file not found");
  if (fs::is_directory(st) || fs::is_symlink(st)) return common::fail("not a regular file");
  auto size = fs::file_size(file, ec);
  if (ec) return common::fail("file not found");
  if (size > soul::cache::kSoulFileLimit) return common::fail("file exceeds size limit");
  auto canon = fs::canonical(file, ec);
  if (ec) return common::fail("file not found");
  canon = path_norm::strip_verbatim_prefix(canon);
  auto ci = canon.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++ci)
    if (ci == canon.end() || *ci != *ri) return common::fail("path escapes cache root");
  auto bytes = common::read_file(canon, soul::cache::kSoulFileLimit);
  if (!bytes) return common::fail("read failed");
  return std::move(*bytes);
}

http::Delegate souls_delegate(std::optional<fs::path> fixed_home) {
  return [fixed_home](http::Request req,
                      const http::RequestLine& line) -> std::optional<http::Request> {
    const auto& p = line.path;
    enum { none, res, ref, con } route = none;
    if (p == "/v1/souls/resolve")
      route = res;
    else if (p == "/v1/souls/refresh")
      route = ref;
    else if (p.size() >= 18 && p.starts_with("/v1/souls/content/"))
      route = con;
    if (route == none) return req;
    const bool post = route == ref;
    if (line.method != (post ? "POST" : "GET")) {
      hr::respond_error_json(std::move(req), 405, "method_not_allowed",
                             post ? "use POST" : "use GET");
      return std::nullopt;
    }
    if (route == con && std::string_view(p).substr(18).find('/') == std::string_view::npos) {
      hr::respond_error_json(std::move(req), 400, "invalid_request",
                             "expected /v1/souls/content/<key>/<relpath>");
      return std::nullopt;
    }
    auto home = fixed_home ? fixed_home : common::home_dir();
    if (!home) {
      hr::respond_error_json(std::move(req), 500, "no_home", "user home directory unavailable");
      return std::nullopt;
    }
    if (route == res)
      resolve(std::move(req), line, *home);
    else if (route == ref)
      refresh(std::move(req), line, *home);
    else
      content(std::move(req), line, *home);
    return std::nullopt;
  };
}

void request_daemon_soul_refresh(const std::string& cwd) {
  std::optional<fs::path> state;
  if (auto v = common::env::get_nonempty("DORV_DAEMON_STATE_DIR"))
    state = fs::path(*v);
  else if (auto d = state_paths::state_dir())
    state = *d;
  if (!state) return;
  auto ep = entry::read_daemon_api_endpoint(*state);
  if (!ep || !ep->dashboard_port || !ep->api_token) return;
  auto req = vantor_api::http::default_post_request(
      "http://127.0.0.1:" + std::to_string(*ep->dashboard_port) + "/v1/souls/refresh");
  req.connect_timeout = std::chrono::milliseconds(150);
  req.total_timeout = std::chrono::milliseconds(400);
  req.max_redirects = 0;
  vantor_api::http::request_set_header(req, "Authorization", "Bearer " + *ep->api_token);
  vantor_api::http::request_set_header(req, "Content-Type", "application/json");
  (void)vantor_api::http::execute_blocking(req, sj::to_text(Json{{"cwd", cwd}}));
}

}  // namespace dorv::daemon::souls_http
