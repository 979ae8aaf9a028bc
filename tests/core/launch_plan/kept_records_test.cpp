// The kept launch records read and write through one field list each; the files the earlier
// writer left (golden/launch_record_*.json were written by it) read back and are written again
// byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "fixtures.hpp"

namespace dorv::launch_plan {
namespace {

using testing::full_soul;
using testing::golden_path;
using testing::read_text_file;

// Fills every optional member with values that are hard on a writer. It must agree with
// launch_record_full.json member by member, so change the two together.
LaunchRecord full_record() {
  LaunchRecord r;
  r.id = "l-1";
  r.source = "cli";
  r.dorv_pid = 4242;
  r.backend = "claude";
  r.launch_mode = "pty";
  // The two escaped bytes are the UTF-8 form of one accented letter, which has to come back
  // unchanged.
  r.cwd = "/work/r\xc3\xa9po";
  r.command = {"claude", "--resume"};
  r.dorv_argv = {"dorv", "--", "--resume"};
  r.launched_at_ms = 1766100000123ULL;
  r.exited_at_ms = 1766100009000ULL;
  r.exit_code = -1;
  // A quote, a line break and a control byte each need their own kind of JSON escape.
  r.failure_reason = "killed by \"signal\"\n\x01";
  r.soul = full_soul();
  return r;
}

TEST(KeptLaunchRecords, FilesOfTheEarlierWriterReadBackAndAreWrittenAgainByteForByte) {
  const struct {
    const char* golden;
    LaunchRecord record;
  } cases[] = {{"launch_record_full.json", full_record()},
               {"launch_record_empty.json", LaunchRecord{}}};
  for (const auto& c : cases) {
    const std::string file = read_text_file(golden_path(c.golden));
    auto read = launch_record_from_slice(file);
    ASSERT_TRUE(read) << c.golden << ": " << read.error().message();
    // Comparing the decoded record before the text tells a reader fault from a writer fault.
    EXPECT_EQ(*read, c.record) << c.golden;
    // Writes what was just read and not c.record, so the file itself makes the full round trip.
    auto written = launch_record_to_json(*read);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, file) << c.golden;
  }
}

TEST(KeptLaunchRecords, ContextRecordRoundTripsInItsCompactForm) {
  // As the earlier writer wrote it.
  const std::string file =
      R"({"v":1,"session":"s-1","launched_at":0,"dorv_version":"","harness":"",)"
      R"("harness_version":"2.1.0","route":"native","provider":"","wire_model":null,)"
      R"("max_context_tokens":{"value":200000,"source":"served"},)"
      R"("auto_compact_window":{"value":null,"source":"unset"},"autocompact_pct_override":80})";
  auto read = launch_context_record_from_slice(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->session, "s-1");
  EXPECT_EQ(read->max_context_tokens, (Setting{200000, Source::Served}));
  EXPECT_EQ(read->autocompact_pct_override, 80u);
  // Two ways of writing must give the same bytes. The dump matches only if its JSON object keeps
  // insertion order, since `v` comes first here and sorted keys would put it last but one.
  EXPECT_EQ(launch_context_record_to_json(*read).value(), file);
  EXPECT_EQ(write_launch_context_record(*read).dump(), file);
}

TEST(KeptLaunchRecords, ReadingKeepsTheRecordRules) {
  // Keys in any order, unknown keys skipped; a required key missing, a repeated key or the
  // positional form refused with the reader's texts.
  auto reordered = launch_record_from_slice(
      R"({"soul":null,"dorv_argv":[],"command":["a"],"launched_at_ms":5,"launch_mode":"pty",)"
      R"("backend":"claude","dorv_pid":1,"source":"cli","id":"x","later_key":{"a":[1]}})");
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(reordered->command, std::vector<std::string>{"a"});
  // A key that is absent leaves the optional member empty, just as the null for soul is accepted.
  EXPECT_FALSE(reordered->cwd);

  // The array holds one entry per member, yet is refused, as records are read by key only. In the
  // last case the unknown key is skipped first, and the first required key is then found missing.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"id":"x"})", "missing field `source`"},
      {R"({"id":"x","id":"y"})", "duplicate field `id`"},
      {R"(["x","cli",1,"claude","pty",null,null,[],[],5,null,null,null,null,null])",
       "invalid type: sequence, expected struct LaunchRecord"},
      {R"({"value":1})", "missing field `id`"},
  };
  for (const auto& c : refused) {
    auto r = launch_record_from_slice(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searches within the message, because message() also carries the position, which these cases
    // do not pin.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
  // A limit without its source is refused even though it has a value, while a source without a
  // value is fine.
  auto setting = launch_context_record_from_slice(
      R"({"v":1,"launched_at":0,"dorv_version":"","harness":"","route":"native","provider":"",)"
      R"("max_context_tokens":{"value":1},"auto_compact_window":{"source":"unset"}})");
  ASSERT_FALSE(setting);
  EXPECT_NE(setting.error().message().find("missing field `source`"), std::string::npos)
      << setting.error().message();
}

TEST(KeptLaunchRecords, TextThatIsNotUtf8CannotBeWritten) {
  LaunchRecord r;
  // The byte 0xFF cannot occur in UTF-8. The writer has to hand back an error and must not replace
  // the byte or throw.
  r.cwd = std::string("/x\xff");
  auto text = launch_record_to_json(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  // Positions count from zero in declaration order, so soul, the fifteenth key, is 14. A key
  // inserted before it shifts the number.
  EXPECT_EQ(match_launch_record_field("soul"), 14u);
  EXPECT_EQ(match_launch_context_field("route"), 6u);
  EXPECT_FALSE(match_launch_record_field("nope"));
}

}  // namespace
}  // namespace dorv::launch_plan
