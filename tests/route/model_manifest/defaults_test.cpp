/*
 * Pins the compact JSON of the Codex defaults: the model comes before the effort, and unset values
 * are written as empty strings instead of being left out.
 */
#include <gtest/gtest.h>

#include "route/model_manifest/defaults.hpp"
#include "strict_json/writer.hpp"

namespace dorv {
namespace {

template <class T>
std::string compact(const T& value) {
  strict_json::Writer w(strict_json::Style::compact);
  w.value(value);
  return w.take();
}

TEST(CodexDefaultsJson, WritesNestedDefaults) {
  EXPECT_EQ(compact(model_manifest::Defaults{}), R"({"codex":{"model":"","effort":""}})");
  EXPECT_EQ(compact(model_manifest::Defaults{{"gpt-5-codex", "high"}}),
            R"({"codex":{"model":"gpt-5-codex","effort":"high"}})");
}

}  // namespace
}  // namespace dorv
