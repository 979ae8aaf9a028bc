/*
 * Pins the exact compact JSON of a checkout occupant and the indexes of model entry keys.
 * Occupants go through a strict_json writer and are compared as whole strings, so member order,
 * number form and escaping all count.
 */
#include <gtest/gtest.h>

#include "core/claim_record.hpp"
#include "core/model_catalog.hpp"
#include "strict_json/writer.hpp"

namespace dorv {
namespace {

template <class T>
std::string compact(const T& value) {
  strict_json::Writer w(strict_json::Style::compact);
  w.value(value);
  return w.take();
}

TEST(CheckoutOccupantJson, WritesSixMembersWithRunAsNull) {
  claim_record::CheckoutOccupant o{"dorv-1-2", 4294967295u, "claude", std::nullopt, 0, false};
  EXPECT_EQ(compact(o), R"({"session_id":"dorv-1-2","pid":4294967295,"tool":"claude","run":null,)"
                        R"("started_at":0,"claimed":false})");
  // The quote must come out escaped, and the largest 64-bit unsigned number must keep every digit,
  // which a detour through double would round.
  o.run = "r\"1";
  o.claimed = true;
  o.started_at = 18446744073709551615ull;
  EXPECT_EQ(compact(o), R"({"session_id":"dorv-1-2","pid":4294967295,"tool":"claude","run":"r\"1",)"
                        R"("started_at":18446744073709551615,"claimed":true})");
}

TEST(ModelEntryKeys, MatchExactlyAndOnlyWholeKeys) {
  EXPECT_EQ(model_catalog::match_model_entry_field("id"), 0u);
  EXPECT_EQ(model_catalog::match_model_entry_field("supports_reasoning"), 10u);
  EXPECT_EQ(model_catalog::match_model_entry_field("supports_reasoning_effort"), 11u);
  EXPECT_EQ(model_catalog::match_model_entry_field("ineligibility_reasons"), 15u);
  // "supports_reasoning_" extends one accepted key and begins another, so it catches prefix
  // matching in either direction.
  for (const char* key : {"", "ID", " id", "id ", "supports_reasoning_", "reasoning_effort"}) {
    EXPECT_FALSE(model_catalog::match_model_entry_field(key)) << key;
  }
}

}  // namespace
}  // namespace dorv
