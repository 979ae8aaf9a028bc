/*
 * Checks that a guardrail error needs a JSON object with a string reason, while a configure_url of
 * the wrong type is simply dropped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "route/openrouter_catalog.hpp"

using nlohmann::json;

TEST(OpenrouterCatalog, GuardrailError) {
  using dorv::openrouter_catalog::read_guardrail_error;
  EXPECT_EQ(read_guardrail_error(json{{"reason", "r"}, {"configure_url", 5}}),
            (dorv::openrouter_catalog::GuardrailError{"r", std::nullopt}));
  EXPECT_FALSE(read_guardrail_error(json{{"reason", 5}}));
  EXPECT_FALSE(read_guardrail_error(json("text")));
}
