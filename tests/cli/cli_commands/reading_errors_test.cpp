// Reading a record from a parse result that its definition did not produce (the guard the readers
// keep for a definition and reader that disagree): the first field in reading order decides the
// message, which is exactly the missing-argument text and the field id.
#include <gtest/gtest.h>

#include <functional>

#include "cli/cli/auth_args.hpp"
#include "cli/cli/gc_args.hpp"
#include "cli/cli/nested_sets.hpp"
#include "cli/cli/serve_seam_args.hpp"
#include "cli/cli/session_args.hpp"
#include "cli/cli/tool_args.hpp"
#include "cli/cli/work_args.hpp"

namespace dorv::cli {
namespace {

template <class R>
std::function<std::optional<Error>(const ArgMatches&)> reader() {
  return [](const ArgMatches& m) -> std::optional<Error> {
    auto r = R::from_arg_matches(m);
    if (r) return std::nullopt;
    return r.error();
  };
}

struct Field {
  const char* id;
  ValueParser parser;
};

// A definition that declares the record's ids with their types but gives none of them a value or
// a default, so every field reads as absent.
ArgMatches loose_matches(const std::vector<Field>& fields) {
  Command cmd("t");
  for (const auto& f : fields) cmd.arg(Arg::option(f.id).parser(f.parser));
  auto m = try_get_matches(cmd, {"t"});
  EXPECT_TRUE(m);
  return m ? std::move(*m) : ArgMatches{};
}

TEST(ReadingErrorsTest, FirstMissingFieldNamesItsId) {
  const auto text = ValueParser::text();
  const auto path = ValueParser::path();
  const auto flag = ValueParser::boolean();
  const auto u32 = ValueParser::u32();
  const auto u64 = ValueParser::u64();
  struct Case {
    const char* record;
    std::function<std::optional<Error>(const ArgMatches&)> read;
    std::vector<Field> fields;
    const char* id;
  } cases[] = {
      {"LoopArgs", reader<LoopArgs>(), {{"task", text}, {"loop_count", u32}}, "loop_count"},
      {"SetSoulArgs",
       reader<SetSoulArgs>(),
       {{"source", text}, {"org", text}, {"git_ref", text}, {"show", flag}},
       "show"},
      {"KimiDeviceLoginArgs",
       reader<KimiDeviceLoginArgs>(),
       {{"domain", text},
        {"device_endpoint", text},
        {"token_endpoint", text},
        {"interval_ms", u64},
        {"max_poll_ms", u64},
        {"refresh_stored", flag}},
       "refresh_stored"},
      {"MetaDeviceLoginArgs",
       reader<MetaDeviceLoginArgs>(),
       {{"device_endpoint", text},
        {"token_endpoint", text},
        {"mint_url", text},
        {"interval_ms", u64},
        {"max_poll_ms", u64},
        {"status", flag}},
       "status"},
      {"PayloadRulesArgs",
       reader<PayloadRulesArgs>(),
       {{"rules", path}, {"model", text}, {"protocol", text}},
       "protocol"},
      {"GateArgs", reader<GateArgs>(), {{"lane", text}}, "lane"},
      {"ToolLogArgs",
       reader<ToolLogArgs>(),
       {{"reference", text}, {"pid", u32}, {"stream", text}},
       "stream"},
      {"TestCaptureArgs", reader<TestCaptureArgs>(), {{"output_dir", path}}, "output_dir"},
      {"TopArgs", reader<TopArgs>(), {{"json", flag}}, "json"},
      {"InjectArgs", reader<InjectArgs>(), {{"session", text}}, "session"},
      {"InternalWorkerArgs", reader<InternalWorkerArgs>(), {{"state_dir", path}}, "state_dir"},
      {"StatuslineArgs", reader<StatuslineArgs>(), {{"session_pid", u32}}, "session_pid"},
      {"SessionHookArgs", reader<SessionHookArgs>(), {{"event", text}}, "event"},
  };
  for (const auto& c : cases) {
    ArgMatches m = loose_matches(c.fields);
    auto e = c.read(m);
    ASSERT_TRUE(e) << c.record << " read a parse result without values";
    EXPECT_EQ(e->kind(), ErrorKind::MissingRequiredArgument) << c.record;
    EXPECT_EQ(e->message(),
              std::string("the following required argument was not provided: ") + c.id)
        << c.record;
  }
}

TEST(ReadingErrorsTest, NestedSetsWithoutOrWithAForeignSubcommand) {
  struct Case {
    const char* set;
    std::function<std::optional<Error>(const ArgMatches&)> read;
  } cases[] = {
      {"RemoteCommand", reader<RemoteCommand>()},
      {"ComputerUsageCommand", reader<ComputerUsageCommand>()},
      {"ModelsCommand", reader<ModelsCommand>()},
      {"ExternCommand", reader<ExternCommand>()},
      {"AuthCommand", reader<AuthCommand>()},
      {"CodexAuthCommand", reader<CodexAuthCommand>()},
      {"ProviderAuthCommand", reader<ProviderAuthCommand>()},
      {"GcCommand", reader<GcCommand>()},
      {"SymbolsCommand", reader<SymbolsCommand>()},
      {"ToolCommand", reader<ToolCommand>()},
      {"TestCommand", reader<TestCommand>()},
      {"BoardArgs", reader<BoardArgs>()},
      {"SessionCommand", reader<SessionCommand>()},
      {"ClaimCommand", reader<ClaimCommand>()},
      {"DaemonCommand", reader<DaemonCommand>()},
  };
  Command bare("t");
  bare.subcommand(Command("zzz"));
  auto none = try_get_matches(bare, {"t"});
  auto foreign = try_get_matches(bare, {"t", "zzz"});
  ASSERT_TRUE(none && foreign);
  for (const auto& c : cases) {
    auto e = c.read(*none);
    ASSERT_TRUE(e) << c.set;
    EXPECT_EQ(e->kind(), ErrorKind::MissingSubcommand) << c.set;
    EXPECT_EQ(e->message(), "a subcommand is required but one was not provided") << c.set;
    e = c.read(*foreign);
    ASSERT_TRUE(e) << c.set;
    EXPECT_EQ(e->kind(), ErrorKind::InvalidSubcommand) << c.set;
    EXPECT_EQ(e->message(), "the subcommand 'zzz' wasn't recognized") << c.set;
  }
}

}  // namespace
}  // namespace dorv::cli
