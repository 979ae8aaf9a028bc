#include "route/openrouter_catalog/catalog.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "core/assets.hpp"
#include "core/state_paths.hpp"
#include "core/download/bounded_json.hpp"
#include "core/download/fetch.hpp"
#include "strict_json/document.hpp"
#include "strict_json/reader.hpp"

namespace dorv::openrouter_catalog {

using strict_json::Field;
using strict_json::Presence;
using strict_json::Reader;
using strict_json::Record;
using strict_json::Status;

Status read_json(Reader& r, ReasoningDetail& out);
Status read_json(Reader& r, Model& out);
Status read_json(Reader& r, Catalog& out);

namespace {

constexpr Presence kReq = Presence::required;
constexpr Presence kOpt = Presence::defaulted;

constexpr Field kReasoningFields[] = {{"supported_efforts", kOpt},
                                      {"default_effort", kOpt},
                                      {"default_enabled", kOpt},
                                      {"mandatory", kOpt}};
constexpr Record kReasoning{"struct ReasoningDetail", kReasoningFields};
constexpr Field kModelFields[] = {
    {"id", kReq},
    {"name", kReq},
    {"provider", kReq},
    {"context_length", kReq},
    {"input_price_per_token", kOpt},
    {"output_price_per_token", kOpt},
    {"cached_input_price_per_token", kOpt},
    {"supports_tools", kReq},
    {"supports_text_input", kReq},
    {"supports_text_output", kReq},
    {"supports_reasoning", kReq},
    {"supports_reasoning_effort", kOpt},
    {"reasoning", kOpt},
    {"supports_vision", kReq},
    {"eligible_for_coding", kReq},
    {"ineligibility_reasons", kReq},
};
constexpr Record kModel{"struct Model", kModelFields};
constexpr Field kCatalogFields[] = {
    {"schema_version", kReq}, {"generated_at", kReq}, {"source", kReq}, {"models", kReq}};
constexpr Record kCatalog{"struct Catalog", kCatalogFields};

constexpr std::int64_t kFreshSeconds = 21599;
constexpr std::string_view kModelsListingAttribution = "https://openrouter.ai/api/v1/models";

struct Origins {
  std::mutex lock;
  std::string api = "https://openrouter.ai";
  std::string catalog =
      "https://raw.githubusercontent.com/harvelo/dorv/main/crates/dorv-bin/assets/"
      "openrouter-catalog.json";
};
Origins& origins() {
  static Origins o;
  return o;
}

bool wire_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool price_ok(const std::optional<double>& p) {
  return !p || (std::isfinite(*p) && (*p >= 0 || *p == 0));
}

}  // namespace

Status read_json(Reader& r, ReasoningDetail& out) {
  out = {};
  return r.read_record(kReasoning, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.supported_efforts);
      case 1:
        return r.read(out.default_effort);
      case 2:
        return r.read(out.default_enabled);
      default:
        return r.read(out.mandatory);
    }
  });
}

Status read_json(Reader& r, Model& out) {
  out = {};
  return r.read_record(kModel, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.id);
      case 1:
        return r.read(out.name);
      case 2:
        return r.read(out.provider);
      case 3:
        return r.read(out.context_length);
      case 4:
        return r.read(out.input_price_per_token);
      case 5:
        return r.read(out.output_price_per_token);
      case 6:
        return r.read(out.cached_input_price_per_token);
      case 7:
        return r.read(out.supports_tools);
      case 8:
        return r.read(out.supports_text_input);
      case 9:
        return r.read(out.supports_text_output);
      case 10:
        return r.read(out.supports_reasoning);
      case 11:
        return r.read(out.supports_reasoning_effort);
      case 12:
        return r.read(out.reasoning);
      case 13:
        return r.read(out.supports_vision);
      case 14:
        return r.read(out.eligible_for_coding);
      default:
        return r.read(out.ineligibility_reasons);
    }
  });
}

Status read_json(Reader& r, Catalog& out) {
  out = {};
  return r.read_record(kCatalog, [&](Reader& r, std::size_t f) -> Status {
    switch (f) {
      case 0:
        return r.read(out.schema_version);
      case 1:
        return r.read(out.generated_at);
      case 2:
        return r.read(out.source);
      default:
        return r.read(out.models);
    }
  });
}

const Model* Catalog::find(std::string_view id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

std::string api_base_url() {
  std::lock_guard g(origins().lock);
  return origins().api + "/api/v1";
}
std::string models_listing_url() {
  return api_base_url() + "/models";
}
std::string web_origin() {
  std::lock_guard g(origins().lock);
  return origins().api;
}
std::string catalog_url() {
  std::lock_guard g(origins().lock);
  return origins().catalog;
}

void set_origins_for_tests(std::optional<std::string> api_origin,
                           std::optional<std::string> catalog) {
  std::lock_guard g(origins().lock);
  if (api_origin) origins().api = *api_origin;
  if (catalog) origins().catalog = *catalog;
}

common::Result<Catalog> validate_catalog(std::string_view bytes) {
  if (bytes.size() > kCatalogLimit)
    return common::fail(fmt::format("catalog exceeds {} bytes", kCatalogLimit));
  auto value = download::parse_bounded_json(bytes, kCatalogLimit);
  if (!value) return std::unexpected(value.error());
  // The generic value keeps the document's order, so the typed read sees the same rows.
  std::string text = strict_json::to_text(*value);
  Reader r = Reader::document(text);
  Catalog c;
  if (auto s = r.read(c); !s) return common::fail(s.error().message());
  if (c.schema_version != 1)
    return common::fail(fmt::format("unsupported catalog schema_version {}", c.schema_version));
  // Attribution names OpenRouter's own listing, whatever origin the requests go to.
  if (c.generated_at.empty() || c.source != kModelsListingAttribution)
    return common::fail("catalog has invalid timestamp or source attribution");
  for (const auto& m : c.models) {
    if (!wire_id_ok(m.id))
      return common::fail("invalid OpenRouter wire ID " + common::debug_quoted(m.id));
    if (m.name.empty() || m.provider.empty() || m.context_length < 1000 ||
        m.context_length > 10000000)
      return common::fail(m.id + " has invalid name, provider, or context length");
    if (!price_ok(m.input_price_per_token))
      return common::fail(m.id + " has invalid input price");
    if (!price_ok(m.output_price_per_token))
      return common::fail(m.id + " has invalid output price");
    if (!price_ok(m.cached_input_price_per_token))
      return common::fail(m.id + " has invalid cached input price");
    if (m.eligible_for_coding) {
      if (m.context_length < 16000 || !m.supports_tools || !m.supports_text_input ||
          !m.supports_text_output)
        return common::fail(m.id + " has inconsistent coding eligibility");
      if (!m.input_price_per_token || !m.output_price_per_token)
        return common::fail(m.id + " is eligible without known input and output prices");
    }
  }
  if (c.models.empty()) return common::fail("catalog has no model rows");
  std::stable_sort(c.models.begin(), c.models.end(),
                   [](const Model& a, const Model& b) { return a.id < b.id; });
  return c;
}

std::optional<Catalog> read_cached_catalog(const std::filesystem::path& path) {
  auto bytes = download::read_prefix(path, kCatalogLimit + 1);
  if (!bytes) return std::nullopt;
  auto c = validate_catalog(*bytes);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<std::filesystem::path> cache_path() {
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  return *state / "cache" / "openrouter-catalog.json";
}

namespace {
Catalog embedded_catalog() {
  auto doc = assets::find("openrouter-catalog.json");
  auto c = doc ? validate_catalog(*doc) : common::Result<Catalog>(common::fail("missing"));
  if (!c) {
    common::log::error("embedded OpenRouter catalog is valid");
    std::abort();
  }
  return std::move(*c);
}
}  // namespace

Catalog load_catalog() {
  if (auto path = cache_path())
    if (auto c = read_cached_catalog(*path)) return std::move(*c);
  return embedded_catalog();
}

Catalog refresh_catalog() {
  auto path = cache_path();
  const std::int64_t now = common::unix_seconds_now();
  std::optional<Catalog> fallback;
  if (path) {
    fallback = read_cached_catalog(*path);
    if (fallback) {
      auto m = download::mtime_seconds(*path);
      if (m && *m <= now && now - *m <= kFreshSeconds) return std::move(*fallback);
    }
  }
  auto fall = [&]() { return fallback ? std::move(*fallback) : embedded_catalog(); };
  vantor_api::http::HttpRequest req;
  req.url = catalog_url();
  req.total_timeout = std::chrono::seconds(3);
  req.max_redirects = 0;
  auto got = download::fetch(req, kCatalogLimit + 1);
  if (!got || got->final_url != catalog_url()) return fall();
  auto c = validate_catalog(got->body);
  if (!c) return fall();
  // The bytes as received; the shared writer's unique temporary keeps concurrent refreshes apart.
  if (path) (void)state_paths::write_file_atomic(*path, got->body);
  return std::move(*c);
}

}  // namespace dorv::openrouter_catalog
