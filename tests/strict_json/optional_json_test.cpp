// An optional JSON value behind a pointer reads and copies like std::optional.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "strict_json/fields.hpp"
#include "strict_json/optional_json.hpp"

namespace {

using Json = nlohmann::ordered_json;
using strict_json::OptionalJson;

TEST(OptionalJson, EmptyUntilGivenAValue) {
  OptionalJson none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  OptionalJson null_value = Json(nullptr);  // a JSON null is a value, not absence
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->is_null());
  OptionalJson from_none = std::optional<Json>{};
  EXPECT_FALSE(from_none);
  OptionalJson from_some = std::optional<Json>{Json{{"a", 1}}};
  ASSERT_TRUE(from_some);
  EXPECT_EQ((*from_some)["a"], 1);
}

TEST(OptionalJson, CopiesAreDeepAndMovesEmptyTheSource) {
  OptionalJson a = Json{{"command", "ls"}};
  OptionalJson b = a;
  (*b)["command"] = "rm";
  EXPECT_EQ((*a)["command"], "ls");
  EXPECT_EQ((*b)["command"], "rm");

  OptionalJson c = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty, as documented
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["command"], "ls");

  c = b;
  EXPECT_EQ((*c)["command"], "rm");
  c = c;  // self-assignment keeps the value
  EXPECT_EQ((*c)["command"], "rm");
  c = OptionalJson{};
  EXPECT_FALSE(c);
  b = std::nullopt;
  EXPECT_FALSE(b);
  OptionalJson d = Json::array({1, 2});
  d.reset();
  EXPECT_FALSE(d);
}

struct Call {
  std::string name;
  OptionalJson input;
};
constexpr auto call_fields = [](auto& v, auto& o) {
  v("name", o.name);
  v("input", o.input, strict_json::defaulted);
};
constexpr strict_json::Fields kCall{"struct Call", call_fields};
strict_json::Status read_json(strict_json::Reader& r, Call& out) {
  return kCall.read(r, out);
}
void write_json(strict_json::Writer& w, const Call& in) {
  kCall.write(w, in);
}

// As a record member: any value kept as read (key order too), null and absence read as none, none
// written null; a broken value fails where it breaks.
TEST(OptionalJson, AsARecordMember) {
  auto full = strict_json::parse<Call>(R"({"name":"n","input":{"z":[1,{"b":2,"a":3}],"a":"x"}})");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_TRUE(full->input);
  EXPECT_EQ(full->input->dump(), R"({"z":[1,{"b":2,"a":3}],"a":"x"})");
  strict_json::Writer w;
  w.value(*full);
  EXPECT_EQ(w.take(), R"({"name":"n","input":{"z":[1,{"b":2,"a":3}],"a":"x"}})");

  for (const char* text : {R"({"name":"n","input":null})", R"({"name":"n"})"}) {
    auto none = strict_json::parse<Call>(text);
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->input) << text;
    strict_json::Writer nw;
    nw.value(*none);
    EXPECT_EQ(nw.take(), R"({"name":"n","input":null})");
  }
  auto scalar = strict_json::parse<Call>(R"({"name":"n","input":"s"})");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar->input, "s");

  auto broken = strict_json::parse<Call>(R"({"name":"n","input":{"a":tru}})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "expected ident at line 1 column 29");
}

}  // namespace
