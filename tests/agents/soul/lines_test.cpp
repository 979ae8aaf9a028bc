#include <gtest/gtest.h>

#include "agents/soul/lines.hpp"

namespace {

using namespace dorv::soul;

TEST(SoulLines, OneLineAndLayerForms) {
  EXPECT_EQ(one_line("  two\twords\n"), "two words");
  EXPECT_EQ(one_line("a\u00A0\u2003b\u3000"), "a b");
  EXPECT_EQ(one_line(""), "");
  std::vector<LayerLine> layers = {{"  mine ", "/h/.dorv/SOUL.md", std::nullopt, false},
                                   {"acme", "\\\\?\\C:\\s\\SOUL.md", "acme", true},
                                   {"team", "/t/SOUL.md", "acme", false}};
  std::vector<std::string> plain, colored, prompt;
  notice_layer_lines(layers, false, plain);
  notice_layer_lines(layers, true, colored);
  prompt_layer_lines(layers, prompt);
  EXPECT_EQ(plain, (std::vector<std::string>{"mine -> /h/.dorv/SOUL.md",
                                             "acme [org:acme, auto] -> C:\\s\\SOUL.md",
                                             "team [org:acme] -> /t/SOUL.md"}));
  EXPECT_EQ(colored[1], "\x1b[1macme\x1b[0m \x1b[35m[org:acme, auto]\x1b[0m -> C:\\s\\SOUL.md");
  EXPECT_EQ(colored[0], "\x1b[1mmine\x1b[0m -> /h/.dorv/SOUL.md");
  EXPECT_EQ(prompt, (std::vector<std::string>{"/h/.dorv/SOUL.md", "[org:acme] C:\\s\\SOUL.md",
                                              "[org:acme] /t/SOUL.md"}));
  std::vector<std::string> none;
  notice_layer_lines({}, false, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
