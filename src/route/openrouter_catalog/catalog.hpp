#pragma once
// The OpenRouter model catalog: models reachable through OpenRouter with their context windows,
// capabilities, per-token prices and coding eligibility. Loaded from the cache that the refresh
// left (whatever its age) or the compiled-in copy; every copy passes the same validation.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

namespace dorv::openrouter_catalog {

struct ReasoningDetail {
  std::optional<std::vector<std::string>> supported_efforts;
  std::optional<std::string> default_effort;
  std::optional<bool> default_enabled;
  std::optional<bool> mandatory;
  friend bool operator==(const ReasoningDetail&, const ReasoningDetail&) = default;
};

struct Model {
  std::string id;
  std::string name;
  std::string provider;
  std::uint32_t context_length = 0;
  std::optional<double> input_price_per_token;
  std::optional<double> output_price_per_token;
  std::optional<double> cached_input_price_per_token;
  bool supports_tools = false;
  bool supports_text_input = false;
  bool supports_text_output = false;
  bool supports_reasoning = false;
  bool supports_reasoning_effort = false;
  std::optional<ReasoningDetail> reasoning;
  bool supports_vision = false;
  bool eligible_for_coding = false;
  std::vector<std::string> ineligibility_reasons;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Catalog {
  std::uint32_t schema_version = 1;
  std::string generated_at;
  std::string source;
  std::vector<Model> models;  // sorted by id, byte order
  // The first row with exactly this id.
  const Model* find(std::string_view id) const;
};

inline constexpr std::size_t kCatalogLimit = 4194304;

// OpenRouter's API base ("<origin>/api/v1"), its models listing ("<base>/models"), its web origin.
std::string api_base_url();
std::string models_listing_url();
std::string web_origin();
// The one allow-listed origin of catalog refreshes.
std::string catalog_url();

// Test binaries only: point the OpenRouter API origin, the web origin and the catalog URL at a
// loopback server. Nothing in the program calls it, and no environment variable can move them,
// so a stored key is never sent anywhere else.
void set_origins_for_tests(std::optional<std::string> api_origin,
                           std::optional<std::string> catalog_url);

common::Result<Catalog> validate_catalog(std::string_view bytes);
std::optional<Catalog> read_cached_catalog(const std::filesystem::path& path);
// <state dir>/cache/openrouter-catalog.json, or none without a state directory.
std::optional<std::filesystem::path> cache_path();
Catalog load_catalog();
// A fresh (under six hours) cache, else a download from the catalog URL stored as received, else
// the stale cache or the compiled-in copy.
Catalog refresh_catalog();

}  // namespace dorv::openrouter_catalog
