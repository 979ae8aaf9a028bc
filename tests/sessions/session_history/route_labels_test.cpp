#include "sessions/session_history/route_labels.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sessions/session_history/recover.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::session_history {
namespace {

using launch_plan::RouteViaClaude;

TEST(SessionRoutes, KeysLabelsAndResume) {
  EXPECT_EQ(std::get<RouteViaClaude>(route_for_key("Kimi")).provider, "Kimi");
  EXPECT_EQ(std::get<RouteViaClaude>(route_for_key("unified")).provider, "Unified gateway");
  EXPECT_EQ(std::get<RouteViaClaude>(route_for_key("")).provider, "");
  EXPECT_TRUE(std::holds_alternative<launch_plan::RouteAntigravity>(route_for_key("agy")));

  launch_plan::RouteRequest a;
  EXPECT_FALSE(route_for_launch(a));
  a.kimi = true;
  a.codex = true;
  EXPECT_EQ(std::get<RouteViaClaude>(*route_for_launch(a)).provider, "Codex");

  using O = RouteOptions;
  const std::vector<std::pair<launch_plan::Route, O>> resumes = {
      {route_for_key("unified"), O{.unified = true}},
      {route_for_key("deepseek"), O{.provider = "deepseek", .harness = "claude"}},
      {route_for_key("claude"), O{.provider = "claude", .harness = "claude"}},
      {route_for_key("agy"), O{.harness = "antigravity", .antigravity = true}},
  };
  for (const auto& [route, options] : resumes) EXPECT_EQ(recorded_route_options(route), options);
  testing::internal::CaptureStderr();
  EXPECT_EQ(recorded_route_options(RouteViaClaude{"Orbit"}), O{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv] note: session route Orbit is unknown here; using the default provider\n");
}

TEST(SessionRoutes, SessionIds) {
  EXPECT_TRUE(is_valid_session_id("a-B_9"));
  EXPECT_TRUE(is_valid_session_id(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_session_id(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_session_id("a b"));
  EXPECT_FALSE(is_valid_session_id(""));
}

TEST(TranscriptWalk, JsonlFilesDirectlyInsideEachFolder) {
  test::TempDir root;
  auto a = root.path() / "a", b = root.path() / "b";
  std::filesystem::create_directories(b / "sub");
  for (const char* n : {"a.jsonl", "b.JSONL", "c.jsonl.bak", ".jsonl", "d.json", "f.x.jsonl"})
    std::ofstream(b / n) << "x";
  std::ofstream(b / "sub" / "deep.jsonl") << "x";
  std::vector<std::filesystem::path> folders = {a, b, b};  // a is missing; b is listed twice
  std::vector<std::string> seen;
  recover::TranscriptWalk<std::string> walk(
      folders, "/key", [&](const std::filesystem::path& p, const std::string& key) {
        seen.push_back(p.filename().string());
        EXPECT_EQ(key, "/key");
        return p.filename() == "a.jsonl" ? std::optional<std::string>(p.filename().string())
                                         : std::nullopt;
      });
  auto entries = recover::collect_transcript_entries(std::move(walk));
  EXPECT_EQ(entries, (std::vector<std::string>{"a.jsonl", "a.jsonl"}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.jsonl", "a.jsonl", "f.x.jsonl", "f.x.jsonl"}));
  std::vector<std::filesystem::path> none;
  EXPECT_TRUE(recover::collect_transcript_entries(
                  recover::TranscriptWalk<std::string>(
                      none, "k", [](auto&, auto&) { return std::optional<std::string>(); }))
                  .empty());
}

}  // namespace
}  // namespace dorv::session_history
