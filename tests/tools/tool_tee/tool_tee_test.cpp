#include "tools/tool_tee.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

using namespace dorv::tool_tee;
using ravelproc::StreamKind;

TEST(ToolTee, Base64WithoutPadding) {
  EXPECT_EQ(base64_unpadded(""), "");
  EXPECT_EQ(base64_unpadded("f"), "Zg");
  EXPECT_EQ(base64_unpadded("fo"), "Zm8");
  EXPECT_EQ(base64_unpadded("foo"), "Zm9v");
  EXPECT_EQ(base64_unpadded("hello\n"), "aGVsbG8K");
}

TEST(ToolTee, LinesGoToTheEchoTheStreamLogAndTheCombinedLog) {
  dorv::test::TempDir tmp;
  std::string echoed;
  ToolTee tee{tmp.path() / "out.jsonl", tmp.path() / "err.jsonl", tmp.path() / "all.jsonl",
              [&](StreamKind s, std::string_view b) {
                echoed += (s == StreamKind::Stdout ? "O:" : "E:") + std::string(b);
              }};
  ASSERT_TRUE(
      write_captured_lines(tee, {{"one", StreamKind::Stdout}, {"two", StreamKind::Stderr}}));
  EXPECT_EQ(echoed, "O:one\nE:two\n");
  std::ifstream all(tmp.path() / "all.jsonl");
  std::string a, b;
  ASSERT_TRUE(std::getline(all, a) && std::getline(all, b));
  auto first = nlohmann::json::parse(a);
  EXPECT_EQ(first["v"], 1);
  EXPECT_EQ(first["stream"], "stdout");
  EXPECT_EQ(first["bytes"], "b25lCg");
  EXPECT_EQ(nlohmann::json::parse(b)["stream"], "stderr");
  std::ifstream err(tmp.path() / "err.jsonl");
  std::string e;
  ASSERT_TRUE(std::getline(err, e));
  EXPECT_EQ(nlohmann::json::parse(e)["bytes"], "dHdvCg");
  ToolTee broken{tmp.path() / "no" / "out", tmp.path() / "no" / "err", tmp.path() / "no" / "all",
                 [](StreamKind, std::string_view) {}};
  EXPECT_FALSE(
      write_captured_lines(broken, {{"x", StreamKind::Stdout}, {"y", StreamKind::Stdout}}));
}
