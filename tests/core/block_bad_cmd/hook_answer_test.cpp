#include "core/block_bad_cmd/hook_answer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorv::block_bad_cmd {
namespace {

// The deny line made without a document is the document's own line, whatever the reason holds.
TEST(HookAnswer, DenyLineIsTheDocumentsLine) {
  for (std::string_view reason :
       {std::string_view("Blocked: too large within the hook's 0.5 s limit."), std::string_view(""),
        std::string_view("a \"quoted\" word"), std::string_view("back\\slash"),
        std::string_view("two\nlines\tand a tab"), std::string_view("a dash \u2014 here"),
        std::string_view("\x7f del"), std::string_view("bad \xff byte"),
        std::string_view("nul \0 inside", 12), std::string_view("`rm` in \"a\\b\" ok"),
        std::string_view("\\\"")}) {
    EXPECT_EQ(deny_answer_line(reason),
              deny_answer(reason).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")
        << reason;
  }
}

// Under a translated run the deny answer is held as the document, as emit_answer holds it.
TEST(HookAnswer, DenyAnswerGoesToAnArmedSlot) {
  arm_answer_capture();
  emit_deny_answer("no \"way\"");
  auto held = take_captured_answer();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, deny_answer("no \"way\""));
  EXPECT_FALSE(take_captured_answer());
}

}  // namespace
}  // namespace dorv::block_bad_cmd
