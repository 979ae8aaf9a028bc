#pragma once
// What the program says about an OpenRouter model before a launch: where the model came from and
// what it costs, the rate-limit note of a ":free" id, the refusal of a ":free" id that is billed
// or unknown, and the diagnosis of a free model that no endpoint will serve. Also the cheapest
// eligible models and the launch allowlist checks of OpenRouter options.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route/openrouter_catalog/catalog.hpp"

namespace dorv::openrouter_catalog {

struct FreeModelCheck {
  enum class Kind { not_free_variant, not_in_catalog, free, priced } kind = Kind::not_free_variant;
  double input_per_million = 0;
  double output_per_million = 0;
};

struct CreditBalance {
  double total_credits = 0;
  double total_usage = 0;
};
struct IneligibilityReason {
  std::string reason;
  std::optional<std::string> configure_url;
};
struct EndpointDiagnosis {
  std::string message;
  std::vector<IneligibilityReason> reasons;
  bool no_endpoints = false;
};

bool is_free_id(std::string_view id);
// Message texts without the prefix: the caller prints the choice plain and the free note as a note.
std::optional<std::string> describe_model_choice(std::string_view id, const Catalog& catalog,
                                                 std::string_view source_name);
std::optional<std::string> free_model_note(std::string_view id);
FreeModelCheck check_free_model(std::string_view id, const Catalog& catalog);
std::optional<std::string> free_tier_notice(std::string_view id, const FreeModelCheck& check,
                                            const Catalog& catalog);
std::string paid_variant_note(std::string_view id, const Catalog& catalog);
std::optional<CreditBalance> parse_credits(std::string_view body);
std::optional<EndpointDiagnosis> diagnose_probe_failure(std::uint16_t status,
                                                        std::string_view body);
std::string format_endpoint_diagnosis(std::string_view id, const EndpointDiagnosis& diagnosis,
                                      const Catalog& catalog,
                                      const std::optional<CreditBalance>& balance);
// Probes the endpoint with a one-token request and, on a policy or no-endpoint refusal, looks up
// the credit balance; none when the model is served or the network fails.
std::optional<std::string> check_credits_and_endpoint(std::string_view id, std::string_view key,
                                                      const Catalog& catalog);

// --- cheapest listing -------------------------------------------------------------------------
struct CheapestModelRow {
  Model model;
  double weighted_usd_per_million_tokens = 0;
};
std::vector<CheapestModelRow> weighted_price_rows(const Catalog& catalog);
std::vector<CheapestModelRow> cheapest_models(const Catalog& catalog);
// The listing's text or its JSON array (with the trailing line feed).
std::string cheapest_models_text(const std::vector<CheapestModelRow>& rows);
std::string cheapest_models_json(const std::vector<CheapestModelRow>& rows);
// `models cheapest [--json]`: refreshes the catalog, prints, returns the exit status.
int render_cheapest_models(bool json);

// --- options ------------------------------------------------------------------------------------
// None, or the refusal of the first --provider-only value that is not an OpenRouter slug.
std::optional<std::string> check_provider_only(const std::vector<std::string>& values);

}  // namespace dorv::openrouter_catalog
