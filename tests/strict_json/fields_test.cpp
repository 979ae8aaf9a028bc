// One field list per record: the reader and the writer walk the same keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "strict_json/fields.hpp"

namespace sj = strict_json;

namespace {

enum class Mode { quiet, loud };

struct Job {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> note;   // written as null when absent
  std::optional<std::uint64_t> pid;  // left out when absent
  std::vector<std::string> args;     // absent reads as empty
  Mode mode = Mode::quiet;           // a custom field, written only when loud
};

constexpr std::string_view kModes[] = {"quiet", "loud"};

sj::Status read_mode(sj::Reader& r, Mode& out) {
  auto i = r.read_variant(kModes);
  if (!i) return std::unexpected(std::move(i.error()));
  out = *i == 0 ? Mode::quiet : Mode::loud;
  return {};
}

void write_mode(sj::Writer& w, std::string_view key, Mode m) {
  if (m == Mode::loud) w.field(key, kModes[1]);
}

constexpr auto job_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("port", o.port, sj::defaulted);
  v("note", o.note, sj::optional);
  v("pid", o.pid, sj::defaulted_omitted);
  v("args", o.args, sj::defaulted);
  v.custom("mode", o.mode, sj::defaulted, read_mode, write_mode);
};
constexpr sj::Fields kJob{"struct Job", job_fields};
constexpr sj::Fields kStrictJob{"struct Job", job_fields, {.deny_unknown_fields = true}};

sj::Status read_json(sj::Reader& r, Job& out) {
  return kJob.read(r, out);
}
void write_json(sj::Writer& w, const Job& in) {
  kJob.write(w, in);
}

std::string text_of(const Job& j, sj::Style style = sj::Style::compact) {
  sj::Writer w(style);
  w.value(j);
  return w.take();
}

}  // namespace

TEST(StrictJsonFields, WritesEveryKeyOnceInOrder) {
  Job j;
  j.id = "a";
  EXPECT_EQ(text_of(j), R"({"id":"a","port":0,"note":null,"args":[]})");

  j.port = 7;
  j.note = "n";
  j.pid = 42;
  j.args = {"x", "y"};
  j.mode = Mode::loud;
  const std::string full =
      R"({"id":"a","port":7,"note":"n","pid":42,"args":["x","y"],"mode":"loud"})";
  EXPECT_EQ(text_of(j), full);

  // What was written reads back to the same record, and writes the same bytes again.
  auto back = sj::parse<Job>(full);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, "a");
  EXPECT_EQ(back->port, 7);
  EXPECT_EQ(back->note, "n");
  EXPECT_EQ(back->pid, 42u);
  EXPECT_EQ(back->args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(back->mode, Mode::loud);
  EXPECT_EQ(text_of(*back), full);
  EXPECT_EQ(text_of(*back, sj::Style::pretty).substr(0, 14), "{\n  \"id\": \"a\",");
}

TEST(StrictJsonFields, ReadingRulesFollowTheList) {
  struct Case {
    std::string input;
    std::string message;  // "ok" when it reads
  };
  const Case cases[] = {
      {R"({"id":"a","note":null})", "ok"},
      {R"({"id":"a"})", "ok"},  // an optional key may be absent from an object
      {R"({"note":null})", "missing field `id` at line 1 column 13"},
      {R"({"id":"a","note":null,"id":"b"})", "duplicate field `id` at line 1 column 26"},
      {R"({"id":"a","note":null,"other":1})", "ok"},
      {R"({"id":5,"note":null})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","note":null,"mode":"shout"})",
       "unknown variant `shout`, expected `quiet` or `loud` at line 1 column 36"},
      {R"(["a", 1, null])", "ok"},
      // Positionally the optional `note` must be given.
      {R"(["a"])", "invalid length 2, expected struct Job with 6 elements at line 1 column 5"},
      {R"(7)", "invalid type: integer `7`, expected struct Job at line 1 column 1"},
      {R"({"id":"a","note":null)", "EOF while parsing an object at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto v = sj::parse<Job>(c.input);
    EXPECT_EQ(v ? std::string("ok") : v.error().message(), c.message) << c.input;
  }
}

TEST(StrictJsonFields, ShapeRefusesUnknownKeys) {
  Job out;
  sj::Reader r(R"({"id":"a","note":null,"other":1})");
  auto s = kStrictJob.read(r, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "unknown field `other`, expected one of `id`, `port`, `note`, `pid`, `args`, `mode` "
            "at line 1 column 29");
}

TEST(StrictJsonFields, MembersJoinAnEnclosingObject) {
  Job j;
  j.id = "a";
  sj::Writer w;
  w.begin_object();
  w.field("kind", "job");
  kJob.write_members(w, j);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"kind":"job","id":"a","port":0,"note":null,"args":[]})");
}

// A switch or a list that only shows when set: false and empty are left out, and read back as
// such when absent. A record read from a parsed value names what its surplus elements miss.
namespace {

struct Flags {
  bool verbose = false;
  std::vector<std::string> tags;
  std::string label;  // an empty string is still written without the option
};

constexpr auto flags_fields = [](auto& v, auto& o) {
  v("verbose", o.verbose, sj::defaulted_omit_empty);
  v("tags", o.tags, sj::defaulted_omit_empty);
  v("label", o.label, sj::defaulted);
};
constexpr sj::Fields kFlags{"struct Flags", flags_fields, {.surplus_expected = "fewer elements"}};

}  // namespace

TEST(StrictJsonFields, FalseAndEmptyAreLeftOutWhenAsked) {
  const auto text = [](const Flags& f) {
    sj::Writer w;
    kFlags.write(w, f);
    return w.take();
  };
  EXPECT_EQ(text({}), R"({"label":""})");
  EXPECT_EQ(text({true, {"a"}, "x"}), R"({"verbose":true,"tags":["a"],"label":"x"})");
  for (const std::string input : {R"({"label":""})", R"({"verbose":true,"tags":["a"],"label":"x"})"}) {
    Flags f;
    sj::Reader r(input);
    ASSERT_TRUE(kFlags.read(r, f)) << input;
    EXPECT_EQ(text(f), input);
  }

  Flags f;
  sj::Reader doc = sj::Reader::document(R"([true,[],"x",4])");
  auto s = kFlags.read(doc, f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid length 4, expected fewer elements");
}

namespace {
struct Switches {
  bool quiet = false;
  std::uint32_t level = 7;
  bool strict = false;
};
constexpr auto switches_fields = [](auto& v, auto& o) {
  v("quiet", o.quiet, sj::defaulted_or_null);
  v("level", o.level,
    sj::FieldOptions{.presence = sj::Presence::optional, .null_reads_default = true});
  v("strict", o.strict, sj::defaulted);
};
constexpr sj::Fields kSwitches{"struct Switches", switches_fields};
}  // namespace

TEST(StrictJsonFields, NullReadsAsTheDefaultWhenAsked) {
  const auto read = [](std::string_view text) {
    Switches s{true, 3, true};
    sj::Reader r(text);
    auto st = kSwitches.read(r, s);
    return std::pair{st, s};
  };
  auto [nulls, n] = read(R"({"quiet":null,"level":null,"strict":false})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(n.quiet);
  EXPECT_EQ(n.level, 0u);  // the type's default, not the record's
  auto [absent, a] = read("{}");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_TRUE(a.quiet);  // absent leaves the member as it was
  EXPECT_EQ(a.level, 3u);
  auto [given, g] = read(R"([null,9])");
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(g.level, 9u);
  // Only the members that ask for it take null; a wrong type is still refused.
  auto [strict, s1] = read(R"({"strict":null})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "invalid type: null, expected a boolean at line 1 column 14");
  auto [wrong, w1] = read(R"({"quiet":"yes"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 14");
  sj::Writer w;
  kSwitches.write(w, Switches{});
  EXPECT_EQ(w.take(), R"({"quiet":false,"level":7,"strict":false})");
}

namespace {
// A peer's document taken as it comes: a count of any other type reads as none.
struct Peer {
  std::optional<std::uint64_t> count;
  std::string name;
};
sj::Status read_any_count(sj::Reader& r, std::optional<std::uint64_t>& out) {
  out.reset();
  if (r.peek() != sj::Kind::number) return r.skip();
  std::uint64_t v = 0;
  auto s = r.read(v);
  if (s) out = v;
  return s;
}
constexpr auto peer_fields = [](auto& v, auto& o) {
  v.custom("count", o.count, sj::defaulted, read_any_count, sj::not_written);
  v("name", o.name, sj::defaulted);
};
constexpr sj::Fields kPeer{"struct Peer", peer_fields};
}  // namespace

TEST(StrictJsonFields, AReadOnlyRecordReadsThroughItsCustomReaders) {
  for (const auto& [text, count] :
       std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {R"({"count":4,"name":"n"})", 4},
           {R"({"count":{"a":[1]},"name":"n"})", std::nullopt},
           {R"({"name":"n"})", std::nullopt}}) {
    Peer p;
    sj::Reader r(text);
    ASSERT_TRUE(kPeer.read(r, p)) << text;
    EXPECT_EQ(p.count, count) << text;
    EXPECT_EQ(p.name, "n") << text;
  }
}

namespace {
struct Place {
  std::string path;
  std::string label;
};
// A member with no JSON form fails the record's write; the first failure stays.
sj::Status write_text_only(sj::Writer& w, std::string_view key, const std::string& s) {
  if (s.find('\xff') != std::string::npos)
    return std::unexpected(sj::Error(sj::ErrorKind::custom, std::string(key) + " is not text"));
  w.field(key, s);
  return {};
}
sj::Status read_text(sj::Reader& r, std::string& out) {
  return r.read(out);
}
constexpr auto place_fields = [](auto& v, auto& o) {
  v.custom("path", o.path, sj::required, read_text, write_text_only);
  v.custom("label", o.label, sj::required, read_text, write_text_only);
};
constexpr sj::Fields kPlace{"struct Place", place_fields};
}  // namespace

TEST(StrictJsonFields, AMemberWithoutJsonFormFailsTheWriter) {
  sj::Writer fine;
  EXPECT_TRUE(kPlace.try_write(fine, Place{"/a", "b"}));
  EXPECT_EQ(fine.str(), R"({"path":"/a","label":"b"})");

  sj::Writer w;
  auto s = kPlace.try_write(w, Place{"/a\xff", "\xff"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "path is not text");
}

namespace {
// Another program's output, only ever read: a section object whose keys land in the record itself.
struct Report {
  std::string name;
  std::optional<bool> fast;
  std::optional<std::string> level;
};
constexpr auto settings_fields = [](auto& v, auto& o) {
  v("fast", o.fast, sj::defaulted);
  v("level", o.level, sj::defaulted);
};
constexpr sj::Fields kSettings{"struct Settings", settings_fields, {.allow_array = false}};
constexpr auto report_fields = [](auto& v, auto& o) {
  v("name", o.name);
  v.custom("settings", o, sj::defaulted, kSettings, sj::not_written);
};
constexpr sj::Fields kReport{"struct Report", report_fields};
}  // namespace

TEST(StrictJsonFields, ARecordOnlyReadMayReadASectionIntoItself) {
  sj::Reader r(R"({"settings":{"level":"x","fast":true,"other":1},"name":"n"})");
  Report rep;
  ASSERT_TRUE(kReport.read(r, rep));
  EXPECT_EQ(rep.name, "n");
  EXPECT_EQ(rep.fast, true);
  EXPECT_EQ(rep.level, "x");

  sj::Reader bad(R"({"name":"n","settings":[true]})");
  auto s = kReport.read(bad, rep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "invalid type: sequence, expected struct Settings at line 1 column 23");
}

namespace {
struct Start {
  std::string id;
  std::optional<std::uint16_t> port;
};
struct Stop {};
using Request = std::variant<Start, Stop>;
constexpr auto start_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("port", o.port, sj::defaulted_omitted);
};
constexpr std::string_view kRequestOps[] = {"start", "stop"};
constexpr std::string_view kRequestNames[] = {"Start", "Stop"};
constexpr auto kRequest =
    sj::tagged<Request>("op", "Request", kRequestOps, kRequestNames, start_fields, sj::no_fields);

// The request written back, or the reader's error.
std::string read_then_write(std::string_view text) {
  sj::Reader r(text);
  Request req;
  if (auto s = kRequest.read(r, req); !s) return s.error().message();
  sj::Writer w;
  if (auto s = kRequest.write(w, req); !s) return s.error().message();
  return w.take();
}
}  // namespace

TEST(StrictJsonFields, TaggedUnionsReadAndWriteEachVariantThroughItsList) {
  struct Case {
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {R"({"port":8,"op":"start","id":"a"})", R"({"op":"start","id":"a","port":8})"},
      {R"({"op":"start","id":"a","port":null})", R"({"op":"start","id":"a"})"},
      {R"(["start","b"])", R"({"op":"start","id":"b"})"},
      {R"({"op":"stop","anything":[1]})", R"({"op":"stop"})"},
      {R"({"op":"start"})", "missing field `id`"},
      {R"(["start"])", "invalid length 0, expected struct variant Request::Start with 2 elements"},
      {R"({"op":"pause"})",
       "unknown variant `pause`, expected `start` or `stop` at line 1 column 13"},
      {R"(3)",
       "invalid type: integer `3`, expected internally tagged enum Request at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_then_write(c.input), c.result) << c.input;
}
