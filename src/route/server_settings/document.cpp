#include "route/server_settings/document.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "core/assets.hpp"
#include "core/launch_plan/read.hpp"
#include "core/provider_catalog.hpp"
#include "core/download/bounded_json.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"

namespace dorv::server_settings {

strict_json::Status read_json(strict_json::Reader& r, CodexCompatibility& out);
strict_json::Status read_json(strict_json::Reader& r, DeepSeekSettings& out);

namespace {

using strict_json::Reader;
using strict_json::Status;

constexpr auto codex_fields = [](auto& v, auto& o) { v("client_version", o.client_version); };
constexpr strict_json::Fields kCodex{"struct CodexCompatibility", codex_fields};

constexpr auto deepseek_fields = [](auto& v, auto& o) {
  v("default_model", o.default_model);
  v("subagent_model", o.subagent_model);
};
constexpr strict_json::Fields kDeepSeek{"struct DeepSeekSettings", deepseek_fields};

template <class T>
common::Result<T> decode(const nlohmann::ordered_json& body) {
  auto r = strict_json::from_document<T>(body);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

bool plain_u16(std::string_view part) {
  if (part.empty() || part.size() > 5) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  if (part.size() > 1 && part.front() == '0') return false;
  return std::stoul(std::string(part)) <= 65535;
}

bool deepseek_model_id(std::string_view text) {
  if (text.size() >= 4 && text.substr(text.size() - 4) == "[1m]") text.remove_suffix(4);
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return provider_catalog::provider_for_model(text) == launch_plan::ModelProvider::DeepSeek;
}

bool wire_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

template <class T, auto Read>
std::optional<std::string> check_with(const nlohmann::ordered_json& body) {
  auto r = Read(body);
  if (!r) return r.error().message();
  return std::nullopt;
}

constexpr SectionCheck kChecks[] = {
    {"codex_compatibility", check_with<CodexCompatibility, read_codex_compatibility>},
    {"deepseek", check_with<DeepSeekSettings, read_deepseek>},
    {"model_contexts", check_with<ModelContexts, read_model_contexts>},
    {"per_turn_effort", check_with<PerTurnEffort, read_per_turn_effort>},
};

}  // namespace

Status read_json(Reader& r, CodexCompatibility& out) {
  out = {};
  return kCodex.read(r, out);
}

Status read_json(Reader& r, DeepSeekSettings& out) {
  out = {};
  return kDeepSeek.read(r, out);
}

common::Result<nlohmann::ordered_json> parse_document(std::string_view bytes) {
  auto doc = download::parse_bounded_json(bytes, kDocumentLimit);
  if (!doc) return common::fail(doc.error().message());
  if (!doc->is_object()) return common::fail("the document root is not an object");
  auto v = doc->find("schema_version");
  if (v == doc->end() || !v->is_number_integer() ||
      (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    return common::fail("schema_version is missing or not a non-negative integer");
  if (auto n = v->get<std::uint64_t>(); n != 1)
    return common::fail(
        fmt::format("unsupported schema_version {}; this build supports 1..={}", n, 1));
  auto s = doc->find("sections");
  if (s == doc->end() || !s->is_object())
    return common::fail("sections is missing or not an object");
  return std::move(*s);
}

common::Result<CodexCompatibility> read_codex_compatibility(const nlohmann::ordered_json& body) {
  auto c = decode<CodexCompatibility>(body);
  if (!c) return c;
  std::string_view v = c->client_version;
  int parts = 0;
  bool ok = true;
  while (ok) {
    auto dot = v.find('.');
    ok = plain_u16(v.substr(0, dot));
    ++parts;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (!ok || parts != 3) return common::fail("expected a numeric Codex CLI release version");
  return c;
}

common::Result<DeepSeekSettings> read_deepseek(const nlohmann::ordered_json& body) {
  auto d = decode<DeepSeekSettings>(body);
  if (!d) return d;
  if (!deepseek_model_id(d->default_model))
    return common::fail("default_model is not a DeepSeek model ID");
  if (!deepseek_model_id(d->subagent_model))
    return common::fail("subagent_model is not a DeepSeek model ID");
  return d;
}

common::Result<ModelContexts> read_model_contexts(const nlohmann::ordered_json& body) {
  auto m = decode<ModelContexts>(body);
  if (!m) return m;
  for (const auto& [key, value] : *m) {
    if (key.empty() || key.size() > 128)
      return common::fail(fmt::format("model id {} is empty or longer than {} bytes",
                                      common::debug_quoted(key), 128));
    for (char c : key)
      if (!wire_id_char(c))
        return common::fail(
            fmt::format("model id {} contains characters outside the wire-ID charset",
                        common::debug_quoted(key)));
    if (value < 1000 || value > 10000000)
      return common::fail(
          fmt::format("{}: context window {} outside {}..={}", key, value, 1000, 10000000));
  }
  return m;
}

common::Result<PerTurnEffort> read_per_turn_effort(const nlohmann::ordered_json& body) {
  auto text = strict_json::to_text(body);
  Reader r = Reader::document(text);
  auto p = launch_plan::read_per_turn_effort(r);
  if (!p) return common::fail(p.error().message());
  return *p;
}

std::span<const SectionCheck> section_checks() {
  return kChecks;
}

std::string_view builtin_document() {
  static const std::string_view doc = *assets::find("server-settings.json");
  return doc;
}

}  // namespace dorv::server_settings
