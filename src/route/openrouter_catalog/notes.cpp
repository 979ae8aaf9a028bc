/*
 * Writes the messages about a chosen OpenRouter model and the listing of cheapest models. For an
 * id ending in ":free", check_free_model compares the suffix with the catalog prices and
 * free_tier_notice turns the outcome into a refusal or nothing. check_credits_and_endpoint sends a
 * tiny request, has diagnose_probe_failure classify a refusal, looks up the balance and passes
 * everything to format_endpoint_diagnosis. The listing runs from weighted_price_rows through
 * cheapest_models to a text or JSON renderer. Apart from the probe, the credit lookup and the
 * catalog refresh, the functions work on their arguments and the configured web origin.
 */
#include "route/openrouter_catalog/notes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "core/download/fetch.hpp"
#include "strict_json/document.hpp"
#include "strict_json/writer.hpp"

namespace dorv::openrouter_catalog {
namespace {

constexpr std::string_view kFree = ":free";
// Bounds how much of a probe error or a credit answer is read, in bytes.
constexpr std::size_t kBodyCap = 8192;

// Rounds for display only, so a small charge such as 0.004 prints as 0.00. Decisions about free or
// paid must use the unrounded number.
std::string money(double v) {
  return fmt::format("{:.2f}", v);
}
// Catalog prices are per token: 0.0000025 becomes 2.5. An absent price becomes 0, so callers that
// must tell unknown from free have to look at the optional itself.
double per_million(const std::optional<double>& p) {
  return p.value_or(0.0) * 1000000.0;
}
// Cuts off the last five bytes without looking at them, so the id has to end in the suffix:
// vendor/m:free gives vendor/m.
std::string base_id(std::string_view id) {
  return std::string(id.substr(0, id.size() - kFree.size()));
}
// The part before the first slash. Without a slash, find gives npos and the whole id is returned.
std::string_view author(std::string_view id) {
  return id.substr(0, id.find('/'));
}
bool zero_or_absent(const std::optional<double>& p) {
  return !p || *p == 0.0;
}

void write_reasoning(strict_json::Writer& w, const ReasoningDetail& r) {
  w.begin_object();
  w.field("supported_efforts", r.supported_efforts);
  w.field("default_effort", r.default_effort);
  w.field("default_enabled", r.default_enabled);
  w.field("mandatory", r.mandatory);
  w.end_object();
}

// Key names and order match the field table that reads the catalog. A field added there must be
// added here as well to appear in the JSON listing.
void write_model(strict_json::Writer& w, const Model& m) {
  w.begin_object();
  w.field("id", m.id);
  w.field("name", m.name);
  w.field("provider", m.provider);
  w.field("context_length", m.context_length);
  w.field("input_price_per_token", m.input_price_per_token);
  w.field("output_price_per_token", m.output_price_per_token);
  w.field("cached_input_price_per_token", m.cached_input_price_per_token);
  w.field("supports_tools", m.supports_tools);
  w.field("supports_text_input", m.supports_text_input);
  w.field("supports_text_output", m.supports_text_output);
  w.field("supports_reasoning", m.supports_reasoning);
  w.field("supports_reasoning_effort", m.supports_reasoning_effort);
  // The nested object is written by hand, with an explicit null so that the key is present in
  // every row.
  w.key("reasoning");
  if (m.reasoning)
    write_reasoning(w, *m.reasoning);
  else
    w.null();
  w.field("supports_vision", m.supports_vision);
  w.field("eligible_for_coding", m.eligible_for_coding);
  w.field("ineligibility_reasons", m.ineligibility_reasons);
  w.end_object();
}

}  // namespace

// The length test must come first, because the subtraction would wrap around for an id shorter
// than the suffix. The match is case-sensitive.
bool is_free_id(std::string_view id) {
  return id.size() >= kFree.size() && id.substr(id.size() - kFree.size()) == kFree;
}

std::optional<std::string> describe_model_choice(std::string_view id, const Catalog& catalog,
                                                 std::string_view source_name) {
  const Model* m = catalog.find(id);
  if (!m) return std::nullopt;
  double in = per_million(m->input_price_per_token), out = per_million(m->output_price_per_token);
  // Compares unrounded prices, so a model costing 0.001 per million is shown as $0.00 and not as
  // free.
  std::string price = in == 0 && out == 0 ? std::string("free")
                                          : fmt::format("${}/${} per million input/output tokens",
                                                        money(in), money(out));
  std::string phrase;
  if (source_name == "cli") {
    phrase = "named on the command line";
  } else if (source_name == "provider_setting") {
    phrase = "saved default; change it with --model or dorv setup";
  } else {
    // Any other source is shown by its own name with spaces for underscores, so project_config
    // would read "project config".
    phrase = std::string(source_name);
    std::replace(phrase.begin(), phrase.end(), '_', ' ');
  }
  return fmt::format("OpenRouter model {}: {} ({})", id, price, phrase);
}

std::optional<std::string> free_model_note(std::string_view id) {
  // Only the suffix decides; the catalog is not consulted, so an unknown ":free" id gets the note
  // too.
  if (!is_free_id(id)) return std::nullopt;
  return fmt::format(
      "{} is rate-limited by OpenRouter (per-minute and per-day caps). A cap or "
      "upstream error mid-session surfaces in Claude Code as \"API returned an empty or malformed "
      "response (HTTP 200)\"; use the paid {} for long or /loop sessions.",
      id, base_id(id));
}

// The suffix is tested before the lookup, so an id without it is reported as not_free_variant
// whether or not the catalog has it.
FreeModelCheck check_free_model(std::string_view id, const Catalog& catalog) {
  using K = FreeModelCheck::Kind;
  if (!is_free_id(id)) return {K::not_free_variant};
  const Model* m = catalog.find(id);
  if (!m) return {K::not_in_catalog};
  if (zero_or_absent(m->input_price_per_token) && zero_or_absent(m->output_price_per_token))
    return {K::free};
  // One non-zero price is enough to get here: input 0 and output 0.000002 per token give priced
  // with 0 and 2 per million.
  return {K::priced, per_million(m->input_price_per_token), per_million(m->output_price_per_token)};
}

// Expects an id with the ":free" suffix and looks up the id without it. The result is a clause
// with no full stop, because callers place it after "Without :free, ".
std::string paid_variant_note(std::string_view id, const Catalog& catalog) {
  std::string base = base_id(id);
  if (const Model* m = catalog.find(base))
    return fmt::format("the paid {} bills ${}/${} per million input/output tokens", base,
                       money(per_million(m->input_price_per_token)),
                       money(per_million(m->output_price_per_token)));
  return base + " is a paid model whose price dorv does not know";
}

// Expects the check to come from check_free_model for the same id, since the priced message takes
// its figures from there. None means there is no objection.
std::optional<std::string> free_tier_notice(std::string_view id, const FreeModelCheck& check,
                                            const Catalog& catalog) {
  using K = FreeModelCheck::Kind;
  switch (check.kind) {
    case K::not_free_variant:
    case K::free:
      return std::nullopt;
    case K::priced:
      return fmt::format(
          "`{}` is priced at ${}/${} per million input/output tokens on OpenRouter, but {} asks "
          "for a free model; refusing.",
          id, money(check.input_per_million), money(check.output_per_million), kFree);
    // Leaves the switch for the refusal below: a free price that cannot be confirmed is treated
    // like a paid one.
    case K::not_in_catalog:
      break;
  }
  return fmt::format(
      "`{}` is not in OpenRouter's model catalog, so dorv cannot confirm it is free; refusing "
      "rather than risk billing. Without {}, {}.",
      id, kFree, paid_variant_note(id, catalog));
}

// Both totals must be numbers, or there is no balance at all; half an answer would give a false
// difference. A body of {"data":{"total_credits":10,"total_usage":4.5}} gives 10 and 4.5, leaving
// 5.5.
std::optional<CreditBalance> parse_credits(std::string_view body) {
  auto doc = strict_json::parse_document(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return std::nullopt;
  auto c = data->find("total_credits");
  auto u = data->find("total_usage");
  if (c == data->end() || u == data->end() || !c->is_number() || !u->is_number())
    return std::nullopt;
  return CreditBalance{c->get<double>(), u->get<double>()};
}

std::optional<EndpointDiagnosis> diagnose_probe_failure(std::uint16_t status,
                                                        std::string_view body) {
  // The search covers the raw body in lower case, so it works on answers that are not JSON and
  // wherever the words stand.
  std::string lower = common::ascii::lower(body);
  bool policy = lower.find("guardrail") != std::string::npos ||
                lower.find("data policy") != std::string::npos;
  // The policy words count under any status, but "no endpoints" counts only with a 404. Any other
  // failure gives none, and the caller stays silent.
  bool missing = status == 404 && lower.find("no endpoints") != std::string::npos;
  if (!policy && !missing) return std::nullopt;
  EndpointDiagnosis d;
  // Starts as JSON null, so an unparsable body or one without an error key takes the raw-body
  // branch below.
  nlohmann::ordered_json error;
  if (auto doc = strict_json::parse_document(body); doc && doc->is_object())
    if (auto e = doc->find("error"); e != doc->end()) error = *e;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string())
      d.message = m->get<std::string>();
    else
      d.message = std::string(body);
    // The pointer reaches through two levels in one step, and contains is asked first because at
    // throws when the path is missing.
    auto ptr = nlohmann::ordered_json::json_pointer("/metadata/ineligibility_reasons");
    if (error.contains(ptr) && error.at(ptr).is_array())
      for (const auto& el : error.at(ptr)) {
        // A malformed entry is skipped by itself, so the usable reasons around it are kept.
        if (!el.is_object()) continue;
        auto r = el.find("reason");
        if (r == el.end() || !r->is_string()) continue;
        IneligibilityReason reason{r->get<std::string>(), std::nullopt};
        if (auto u = el.find("configure_url"); u != el.end() && u->is_string())
          reason.configure_url = u->get<std::string>();
        d.reasons.push_back(std::move(reason));
      }
  } else {
    d.message = std::string(body);
  }
  d.message = std::string(common::ascii::trim(d.message));
  // Policy wins when both match: a 404 saying "No endpoints found matching your data policy" is
  // reported as a refusal with its message, not as a model that nobody serves.
  d.no_endpoints = missing && !policy;
  return d;
}

// Builds the lines in order: what happened, the reasons or where to look, free alternatives, and
// last what the paid model would need. The id is expected to end in ":free", since the closing
// line cuts that suffix off.
std::string format_endpoint_diagnosis(std::string_view id, const EndpointDiagnosis& d,
                                      const Catalog& catalog,
                                      const std::optional<CreditBalance>& balance) {
  std::vector<std::string> lines;
  // With no endpoint at all there is no policy to adjust, so the message and reasons are left out.
  if (d.no_endpoints) {
    lines.push_back(fmt::format("OpenRouter has no endpoint serving `{}` right now.", id));
  } else {
    lines.push_back(fmt::format("OpenRouter refused every endpoint for `{}`: {}", id, d.message));
    bool guardrail = false;
    for (const auto& r : d.reasons) {
      lines.push_back(r.configure_url ? fmt::format("  reason: {} (configure at {})", r.reason,
                                                    *r.configure_url)
                                      : fmt::format("  reason: {}", r.reason));
      // Remembered across the loop so that the long editing hint appears once, however many
      // reasons mention a guardrail.
      guardrail = guardrail || r.reason.find("guardrail") != std::string::npos;
    }
    if (d.reasons.empty())
      lines.push_back(
          fmt::format("  check your guardrails at {}/workspaces/default/guardrails", web_origin()));
    if (guardrail)
      lines.push_back(
          "Open the guardrail's edit view (not the list) and enable free endpoints that train on "
          "request data, and that publish prompts if shown, then save. The list can say \"No "
          "policies\" while one of these flags blocks the model, and the account Privacy page "
          "cannot override a stricter guardrail.");
  }
  std::vector<std::string> alternatives;
  // Suggests up to four free models in catalog order, leaving out those whose id has the same
  // author part as the refused one.
  for (const auto& m : catalog.models) {
    if (alternatives.size() == 4) break;
    if (is_free_id(m.id) && author(m.id) != author(id) && zero_or_absent(m.input_price_per_token) &&
        zero_or_absent(m.output_price_per_token))
      alternatives.push_back(m.id);
  }
  if (!alternatives.empty()) {
    std::string joined;
    for (const auto& a : alternatives) joined += (joined.empty() ? "" : ", ") + a;
    lines.push_back(
        "Free models from providers that do not train on prompts may still route: " + joined + ".");
  }
  std::string note;
  // Exactly zero counts as no credit: 10 bought and 10 used takes this branch. An unknown balance
  // does not, and the note then gives the price of the paid model.
  if (balance && balance->total_credits - balance->total_usage <= 0)
    note = fmt::format(
        "the paid {} needs OpenRouter credit, and the account balance is ${} (${} bought, ${} "
        "used; a key's spending limit is not credit). Add credit at {}/settings/credits",
        base_id(id), money(balance->total_credits - balance->total_usage),
        money(balance->total_credits), money(balance->total_usage), web_origin());
  else
    note = paid_variant_note(id, catalog);
  lines.push_back(fmt::format("Without {}, {}.", kFree, note));
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The order matters: the credit request is sent only after the probe's failure has been
// recognised, so a served model costs a single request.
std::optional<std::string> check_credits_and_endpoint(std::string_view id, std::string_view key,
                                                      const Catalog& catalog) {
  using vantor_api::http::HttpRequest;
  HttpRequest probe;
  probe.method = vantor_api::http::HttpMethod::Post;
  probe.url = api_base_url() + "/chat/completions";
  probe.total_timeout = std::chrono::seconds(15);
  probe.max_redirects = 0;
  vantor_api::http::request_set_header(probe, "Authorization", "Bearer " + std::string(key));
  vantor_api::http::request_set_header(probe, "Content-Type", "application/json");
  // One output token keeps the probe as cheap as possible. The extra braces around the message
  // make messages an array holding one object.
  nlohmann::ordered_json body = {
      {"model", id}, {"max_tokens", 1}, {"messages", {{{"role", "user"}, {"content", "ping"}}}}};
  auto r = vantor_api::http::execute_blocking(probe, strict_json::to_text(body));
  // A successful answer means the model is served, so there is nothing to report.
  if (r) return std::nullopt;
  const auto* status = r.error().status_error();
  // Timeouts and connection failures carry no response and say nothing about the model.
  if (!status || !status->response) return std::nullopt;
  auto text = download::read_capped(status->response->body(), kBodyCap);
  // An unreadable body becomes empty text, in which the diagnosis finds no matching words, so the
  // result is none.
  std::string error_body = text ? *text : std::string();
  auto diagnosis = diagnose_probe_failure(status->status, error_body);
  if (!diagnosis) return std::nullopt;
  HttpRequest credits;
  credits.url = api_base_url() + "/credits";
  credits.total_timeout = std::chrono::seconds(15);
  credits.max_redirects = 0;
  vantor_api::http::request_set_header(credits, "Authorization", "Bearer " + std::string(key));
  std::optional<CreditBalance> balance;
  // A failed lookup or an odd answer leaves the balance empty; the diagnosis is still given, with
  // the price in place of the balance.
  if (auto got = download::fetch(credits, kBodyCap)) balance = parse_credits(got->body);
  return format_endpoint_diagnosis(id, *diagnosis, catalog, balance);
}

// Rows keep the catalog's order and hold their own copy of the model, so they stay usable after
// the catalog is gone.
std::vector<CheapestModelRow> weighted_price_rows(const Catalog& catalog) {
  std::vector<CheapestModelRow> rows;
  for (const auto& m : catalog.models) {
    if (!m.eligible_for_coding) continue;
    double in = m.input_price_per_token.value_or(0.0);
    double out = m.output_price_per_token.value_or(0.0);
    // Without a cached price the cached share is billed at the full input price.
    double cached = m.cached_input_price_per_token.value_or(in);
    // The mix is 70% input, 20% output and 10% cached input. With 1, 5 and 0.1 dollars per million
    // that is 0.7 + 1.0 + 0.01 = 1.71; with no cached price it is 1.8.
    double weighted = ((0.7 * in + 0.2 * out) + 0.1 * cached) * 1000000.0;
    rows.push_back({m, weighted});
  }
  return rows;
}

std::vector<CheapestModelRow> cheapest_models(const Catalog& catalog) {
  auto rows = weighted_price_rows(catalog);
  // IEEE 754 total order: -0 sorts before +0.
  auto key = [](double d) {
    // As signed integers, non-negative doubles already sort by value, but negative ones sort
    // backwards, so their lower 63 bits are flipped. -0.0 becomes -1 and +0.0 stays 0. Comparing
    // integers also gives NaN a fixed place, where a plain < would break the sort's ordering rule.
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits < 0 ? bits ^ INT64_MAX : bits;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const CheapestModelRow& a, const CheapestModelRow& b) {
                     auto ka = key(a.weighted_usd_per_million_tokens),
                          kb = key(b.weighted_usd_per_million_tokens);
                     // Equal prices fall back to the id, which keeps the listing the same from run
                     // to run.
                     if (ka != kb) return ka < kb;
                     return a.model.id < b.model.id;
                   });
  // The cut comes after the sort; before it, cheap models late in the catalog would be lost.
  if (rows.size() > 20) rows.resize(20);
  return rows;
}

// Columns are separated by tabs, and six decimals keep apart prices that two would merge. The
// heading appears even when there are no rows.
std::string cheapest_models_text(const std::vector<CheapestModelRow>& rows) {
  std::string out = "Lowest-priced eligible OpenRouter models (not a quality ranking):\n";
  for (const auto& r : rows)
    out += fmt::format("{}\t${:.6f}/M weighted tokens\t{}\n", r.model.id,
                       r.weighted_usd_per_million_tokens, r.model.name);
  return out;
}

std::string cheapest_models_json(const std::vector<CheapestModelRow>& rows) {
  strict_json::Writer w;
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.key("model");
    write_model(w, r.model);
    w.field("weighted_usd_per_million_tokens", r.weighted_usd_per_million_tokens);
    w.end_object();
  }
  w.end_array();
  return w.take() + "\n";
}

int render_cheapest_models(bool json) {
  auto rows = cheapest_models(refresh_catalog());
  std::string out = json ? cheapest_models_json(rows) : cheapest_models_text(rows);
  // fwrite may only fill the stdio buffer, so the flush is needed for a full disk or closed pipe
  // to show up here. Only JSON mode turns such a failure into exit status 1.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    if (json) {
      std::fprintf(stderr, "error: failed to render OpenRouter catalog: %s\n",
                   "failed to write whole buffer");
      return 1;
    }
  }
  return 0;
}

// Stops at the first bad value and names only that one; an empty list passes.
std::optional<std::string> check_provider_only(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    // The empty test must stay first, since front and back are undefined on an empty string. The
    // value parasail/fp8 passes, while Parasail fails on its capital and parasail/ on its last
    // byte.
    bool ok = !v.empty() && v.size() <= 64 && v.front() != '/' && v.back() != '/';
    for (char c : v)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '/' || c == '_');
    if (!ok)
      return fmt::format(
          "--provider-only {} is not an OpenRouter provider slug (lowercase, e.g. `parasail/fp8`)",
          common::debug_quoted(v));
  }
  return std::nullopt;
}

}  // namespace dorv::openrouter_catalog
