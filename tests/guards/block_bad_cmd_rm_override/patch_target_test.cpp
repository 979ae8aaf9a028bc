#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guards/apply_patch_guard.hpp"
#include "guards/block_bad_cmd_rm_override/settings_write.hpp"

namespace {

using dorv::apply_patch_guard::patch_target_of_line;

TEST(PatchTargetOfLine, HeadersAndNonHeaders) {
  struct Case {
    std::string line;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"*** Add File: src/a.rs", "src/a.rs"},
      {" \t*** Add File: src/a.rs", "src/a.rs"},
      // U+00A0 and U+3000 are white space too.
      {"\xc2\xa0\xe3\x80\x80*** Delete File: x", "x"},
      {"*** Update File:  two", " two"},
      {"*** Delete File: gone.txt", "gone.txt"},
      {"*** Move to: ", ""},
      {"*** Move to: new/place.md  ", "new/place.md  "},
      {"*** Add File:a.rs", std::nullopt},
      {"*** add file: a.rs", std::nullopt},
      {"*** Begin Patch", std::nullopt},
      {"*** End of File", std::nullopt},
      {"@@ fn main", std::nullopt},
      {"+*** Add File: a", std::nullopt},
      {"*** Move to:", std::nullopt},
      {"    ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = patch_target_of_line(c.line);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.target)
        << c.line;
  }
}

TEST(PatchTargetOfLine, TheGuardsWalkStripsOnlyLineEnds) {
  using dorv::block_bad_cmd_rm_override::patch_targets;
  EXPECT_EQ(patch_targets({"*** Add File: a.txt\r\r\n*** Update File: b  \n*** Move to: c"}),
            (std::vector<std::string>{"a.txt", "b  ", "c"}));
  EXPECT_TRUE(patch_targets({"*** Begin Patch\n@@\n-x\n"}).empty());
}

}  // namespace
