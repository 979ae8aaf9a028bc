/*
 * Supplies the model catalog from a cache file, a download or the compiled-in copy, and hands out
 * the URLs that requests go to. Bytes from all three places pass through validate_catalog, which
 * parses them, checks the rows and sorts them by id. load_catalog tries the cache and then the
 * compiled-in copy without using the network; refresh_catalog also looks at the cache's age and
 * may download. The URLs live in one shared object behind a mutex, so the accessors return copies.
 */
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
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"

namespace dorv::openrouter_catalog {

using strict_json::Reader;
using strict_json::Status;
namespace sj = strict_json;

// Declared ahead of the field tables because a catalog holds models and a model may hold reasoning
// details, so reading one type leads to reading the next.
Status read_json(Reader& r, ReasoningDetail& out);
Status read_json(Reader& r, Model& out);
Status read_json(Reader& r, Catalog& out);

namespace {

// Every key the catalog may leave out reads as its member's default.
constexpr auto reasoning_fields = [](auto& v, auto& o) {
  v("supported_efforts", o.supported_efforts, sj::defaulted);
  v("default_effort", o.default_effort, sj::defaulted);
  v("default_enabled", o.default_enabled, sj::defaulted);
  v("mandatory", o.mandatory, sj::defaulted);
};
constexpr sj::Fields kReasoning{"struct ReasoningDetail", reasoning_fields};

constexpr auto model_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("name", o.name);
  v("provider", o.provider);
  v("context_length", o.context_length);
  // A price left out stays empty instead of becoming zero, which lets validate_catalog tell an
  // unknown price from a free one.
  v("input_price_per_token", o.input_price_per_token, sj::defaulted);
  v("output_price_per_token", o.output_price_per_token, sj::defaulted);
  v("cached_input_price_per_token", o.cached_input_price_per_token, sj::defaulted);
  v("supports_tools", o.supports_tools);
  v("supports_text_input", o.supports_text_input);
  v("supports_text_output", o.supports_text_output);
  v("supports_reasoning", o.supports_reasoning);
  v("supports_reasoning_effort", o.supports_reasoning_effort, sj::defaulted);
  v("reasoning", o.reasoning, sj::defaulted);
  v("supports_vision", o.supports_vision);
  v("eligible_for_coding", o.eligible_for_coding);
  v("ineligibility_reasons", o.ineligibility_reasons);
};
constexpr sj::Fields kModel{"struct Model", model_fields};

constexpr auto catalog_fields = [](auto& v, auto& o) {
  v("schema_version", o.schema_version);
  v("generated_at", o.generated_at);
  v("source", o.source);
  v("models", o.models);
};
constexpr sj::Fields kCatalog{"struct Catalog", catalog_fields};

// One second short of six hours (6 * 3600 = 21600). The comparison is inclusive, so a cache aged
// 21599 seconds is fresh and one aged 21600 is not.
constexpr std::int64_t kFreshSeconds = 21599;
constexpr std::string_view kModelsListingAttribution = "https://openrouter.ai/api/v1/models";

// The lock guards both strings; hold it for any read or write of either.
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

// Accepts 1 to 128 bytes of ASCII letters, digits and - . / : _ ~. For example,
// vendor/model-1.5:free passes, while a space or a non-ASCII byte fails.
bool wire_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// An absent price passes as unknown. NaN and the infinities fail, as does anything below zero;
// -0.0 passes because it compares equal to zero.
bool price_ok(const std::optional<double>& p) {
  return !p || (std::isfinite(*p) && (*p >= 0 || *p == 0));
}

}  // namespace

// The reset comes first so that a key missing from the input cannot leave a value from an earlier
// read in place.
Status read_json(Reader& r, ReasoningDetail& out) {
  out = {};
  return kReasoning.read(r, out);
}

Status read_json(Reader& r, Model& out) {
  out = {};
  return kModel.read(r, out);
}

Status read_json(Reader& r, Catalog& out) {
  out = {};
  return kCatalog.read(r, out);
}

// The pointer refers into models, so it is valid only while this catalog lives and that vector is
// unchanged.
const Model* Catalog::find(std::string_view id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

std::string api_base_url() {
  std::lock_guard g(origins().lock);
  return origins().api + "/api/v1";
}
// Takes no lock itself: api_base_url locks the same non-recursive mutex, and holding it here as
// well would deadlock.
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

// An empty argument leaves that origin as it is; it does not bring back the default.
void set_origins_for_tests(std::optional<std::string> api_origin,
                           std::optional<std::string> catalog) {
  std::lock_guard g(origins().lock);
  if (api_origin) origins().api = *api_origin;
  if (catalog) origins().catalog = *catalog;
}

common::Result<Catalog> validate_catalog(std::string_view bytes) {
  // Exactly kCatalogLimit bytes are still accepted.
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
    // The id is checked before the other fields because the later messages print it unquoted.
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
    // The check runs one way: a row marked eligible must meet these conditions, but a row that
    // meets them without the mark is accepted too. A price of zero counts as known.
    if (m.eligible_for_coding) {
      if (m.context_length < 16000 || !m.supports_tools || !m.supports_text_input ||
          !m.supports_text_output)
        return common::fail(m.id + " has inconsistent coding eligibility");
      if (!m.input_price_per_token || !m.output_price_per_token)
        return common::fail(m.id + " is eligible without known input and output prices");
    }
  }
  if (c.models.empty()) return common::fail("catalog has no model rows");
  // Rows with the same id are not rejected. The stable sort keeps them in document order, so find
  // returns the one that came first in the document.
  std::stable_sort(c.models.begin(), c.models.end(),
                   [](const Model& a, const Model& b) { return a.id < b.id; });
  return c;
}

std::optional<Catalog> read_cached_catalog(const std::filesystem::path& path) {
  // Asks for one byte beyond the limit so that an oversized file is seen as too long and refused,
  // not cut to the limit and parsed.
  auto bytes = download::read_prefix(path, kCatalogLimit + 1);
  if (!bytes) return std::nullopt;
  auto c = validate_catalog(*bytes);
  // The reason is dropped: to the callers a damaged cache is the same as a missing one.
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<std::filesystem::path> cache_path() {
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  return *state / "cache" / "openrouter-catalog.json";
}

namespace {
// This is the last fallback, with nothing left to try behind it, so a missing or invalid asset
// ends the process.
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
      // A modification time in the future also counts as stale; otherwise a clock that was once
      // set ahead could keep an old cache in use for a long time.
      if (m && *m <= now && now - *m <= kFreshSeconds) return std::move(*fallback);
    }
  }
  // Moves the stale catalog out, so it may run only once; each use below returns at once.
  auto fall = [&]() { return fallback ? std::move(*fallback) : embedded_catalog(); };
  vantor_api::http::HttpRequest req;
  req.url = catalog_url();
  req.total_timeout = std::chrono::seconds(3);
  req.max_redirects = 0;
  auto got = download::fetch(req, kCatalogLimit + 1);
  // An answer is used only if it came from the very URL requested, in addition to the ban on
  // redirects above.
  if (!got || got->final_url != catalog_url()) return fall();
  // Validation comes before the write below, so a bad download never replaces a usable cache.
  auto c = validate_catalog(got->body);
  if (!c) return fall();
  // The bytes as received; the shared writer's unique temporary keeps concurrent refreshes apart.
  if (path) (void)state_paths::write_file_atomic(*path, got->body);
  // A failed cache write is ignored, since the caller already has a valid catalog; the cost is
  // that a later refresh may have to download again.
  return std::move(*c);
}

}  // namespace dorv::openrouter_catalog
