// The upstream `gh api -i` run: its output parsed (against a page recorded from Debian's real
// `gh`), its environment, its deadline and size cap, and the scope tags of endpoints and writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/gh_broker/classify.hpp"
#include "daemon/gh_broker/client.hpp"
#include "daemon/gh_broker/collection.hpp"
#include "daemon/gh_broker/scopes.hpp"
#include "daemon/gh_broker/upstream.hpp"

namespace fs = std::filesystem;
namespace up = dorv::gh_broker::upstream;
namespace col = dorv::gh_broker::collection;
namespace sc = dorv::gh_broker::scopes;
namespace cl = dorv::gh_broker::classify;

namespace {

// Binary mode keeps the recorded bare line feeds and CRLF pairs as they are. A file that cannot be
// opened gives an empty string here, not an error.
std::string recorded() {
  std::ifstream f(std::string(DORV_TEST_SOURCE_DIR) +
                      "/tests/daemon/gh_broker/recorded/gh-api-i-issue-comments.txt",
                  std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes an executable shell script named gh into a folder of its own, to be run in place of the
// real one. The process id and the object's address keep apart scripts that live at the same time.
// Do not copy it: both objects would own one folder, and the first destructor would delete it.
struct Script {
  fs::path dir, path;
  explicit Script(const std::string& body) {
    dir = fs::temp_directory_path() / ("gh41-up-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
    path = dir / "gh";
    // The temporary stream closes at the end of this statement. The script must be complete and no
    // longer open for writing before it is run, or Linux refuses to execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  ~Script() {
    // With an error code, remove_all does not throw on a failed delete; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(GhBrokerUpstream, TheRecordedOutputOfRealGhParsesAndItsPageMergesByteForByte) {
  // Debian's gh 2.23 prints the status line with a bare line feed, CRLF headers, and the body
  // as received (not pretty-printed when its output is not a terminal).
  auto r = up::parse_gh_api_output(recorded());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(up::header_value(r->headers, "etag"), "W/\"7f3c\"");
  EXPECT_EQ(up::header_value(r->headers, "X-RATELIMIT-REMAINING"), "4987");
  auto members = col::page_members(col::Kind::issue_comments, *r->body);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->members.size(), 2u);
  EXPECT_EQ(members->members[0].id, 11u);
  // Splitting the page and rebuilding it from its members must give back the same bytes, not just
  // equal JSON.
  EXPECT_EQ(col::synthesize_body(col::Kind::issue_comments, members->members, std::nullopt, {}),
            *r->body);
  // The same page with a space after a comma no longer merges.
  std::string spaced = *r->body;
  // Needs at least two objects joined by a bare comma in the recording: if find returned npos,
  // replace would throw.
  spaced.replace(spaced.find("},{"), 3, "}, {");
  EXPECT_FALSE(col::page_members(col::Kind::issue_comments, spaced));
}

TEST(GhBrokerUpstream, OutputForms) {
  // A reply may have neither headers nor body; the body is then present but empty.
  auto nm = up::parse_gh_api_output("HTTP/2.0 304 Not Modified\r\n\r\n");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->status, 304);
  EXPECT_TRUE(nm->headers.empty());
  EXPECT_TRUE(nm->body->empty());
  // One header line without a colon rejects the whole output, as do a status line with nothing
  // after it and a status line without a version after "HTTP".
  EXPECT_FALSE(up::parse_gh_api_output("HTTP/2.0 200 OK\r\nno colon here\r\n\r\n{}"));
  EXPECT_FALSE(up::parse_gh_api_output("HTTP/2.0 200 OK"));
  EXPECT_FALSE(up::parse_gh_api_output("HTTP 200 OK\n\r\n"));
  // A plus sign before the status code is accepted, and the status line may end in a bare line
  // feed while the blank line is CRLF.
  EXPECT_EQ(up::parse_gh_api_output("HTTP/1.1 +201 Created\n\r\nx")->status, 201);
}

TEST(GhBrokerUpstream, RunsGhUnderTheCallersEnvironmentOnly) {
  ::setenv("GH_TOKEN", "daemon-secret", 1);
  ::setenv("GH_PAGER", "less", 1);
  // The script sends back what it sees as headers: its token, its pager joined with NO_COLOR, and
  // its arguments. ":-none" prints "none" for a variable that is unset or empty.
  Script gh(
      "printf 'HTTP/2.0 404 Not Found\\r\\nX-Token: %s\\r\\nX-Pager: %s\\r\\nX-Args: %s\\r\\n\\r\\n"
      "{\"m\":1}' \"${GH_TOKEN:-none}\" \"${GH_PAGER:-none}${NO_COLOR}\" \"$*\"\nexit 1\n");
  up::UpstreamRequest req{
      gh.path.string(), "repos/o/r/issues/9", "ghe.example:8443", {}, "\"e1\"", "Mon"};
  // The variables are removed right after the run, before the first ASSERT, which could leave the
  // test early and let them leak into later tests.
  auto r = up::run_gh_api(req);
  ::unsetenv("GH_TOKEN");
  ::unsetenv("GH_PAGER");
  ASSERT_TRUE(r.ok()) << up::fetch_error_text(r.error());
  // The script exits with 1, yet its printed 404 comes back as a response: a non-zero exit is no
  // failure when the output parses.
  EXPECT_EQ(r.get().status, 404);
  EXPECT_EQ(up::header_value(r.get().headers, "x-token"), "none");
  // "none" shows that the pager set above did not get through, and "1" is the NO_COLOR value that
  // the run adds itself.
  EXPECT_EQ(up::header_value(r.get().headers, "x-pager"), "none1");
  // Both "e1" and "Mon" are in the request, but only the first is sent, as If-None-Match.
  EXPECT_EQ(up::header_value(r.get().headers, "x-args"),
            "api -i repos/o/r/issues/9 --hostname ghe.example:8443 -H If-None-Match: \"e1\"");
  // Variables listed in the request do reach the script. The changed PATH does no harm, since the
  // script is named by its full path and printf is built into the shell.
  req.env = {{"GH_TOKEN", "callers"}, {"PATH", "/evil"}};
  Script echo("printf 'HTTP/1.1 200 OK\\r\\nX-Token: %s\\r\\n\\r\\n' \"$GH_TOKEN\"\n");
  req.gh = echo.path.string();
  auto mine = up::run_gh_api(req);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(up::header_value(mine.get().headers, "x-token"), "callers");
}

TEST(GhBrokerUpstream, FailuresCarryTheirTexts) {
  // Nothing on standard output means no response, so the text from standard error becomes the
  // reason.
  Script noise("echo 'gh: not authenticated' >&2\nexit 4\n");
  auto r = up::run_gh_api({noise.path.string(), "user", {}, {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(up::fetch_error_text(r.error()),
            "Failed(\"gh api printed no response: gh: not authenticated\")");
  // The limit of 300 is in milliseconds: the script sleeps for five seconds and must still be
  // running when the deadline passes.
  Script slow("sleep 5\n");
  auto t = up::run_gh_api({slow.path.string(), "user", {}, {}, {}, {}}, 300);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(std::get<up::Failed>(t.error()).text, "gh api: process timed out");
  auto missing = up::run_gh_api({"/nonexistent/gh", "user", {}, {}, {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::get<up::Failed>(missing.error()).text.starts_with("start gh: "));
}

TEST(GhBrokerClassify, PlainRestPathsAndHosts) {
  // Leading slashes are ignored, and "graphql" matters only as the whole first segment, so
  // "graphqlx" and "repos/graphql" pass.
  for (auto e : {"/repos/o/r", "//repos/o/r", "repos/o/r", "graphqlx", "repos/graphql",
                 "repos/o/r/pulls?state=open&per_page=100"})
    EXPECT_TRUE(cl::is_plain_rest_path(e)) << e;
  // Refused are empty paths, graphql itself, flags, brace placeholders, full URLs and white space,
  // including the no-break space (C2 A0 in UTF-8). That literal is split because "\xa0b" would be
  // read as one longer hex escape.
  for (auto e : {"/", "///", "", "graphql", "/graphql?query=x", "-X", "--paginate",
                 "repos/{owner}/{repo}", "https://api.github.com/x", "repos/o/r?q=a b",
                 "repos/o/r?q=a\xc2\xa0"
                 "b"})
    EXPECT_FALSE(cl::is_plain_rest_path(e)) << e;
  EXPECT_TRUE(cl::is_valid_hostname("ghe.example.org:8443"));
  for (auto h : {"", "git hub.com", "under_score.com"}) EXPECT_FALSE(cl::is_valid_hostname(h)) << h;
}

TEST(GhBrokerScopes, EndpointAndCommandTags) {
  using T = std::vector<std::string>;
  // The query is dropped and the repository lowercased. The tag comes twice, once for the
  // repository and once with "*" for a repository that is not known.
  EXPECT_EQ(sc::endpoint_invalidation_scope("/repos/Octo/Widget/pulls/12/comments?per_page=100"),
            (T{"octo/widget#num:12", "*#num:12"}));
  // A run id gives a single tag without a repository, while the list of runs gives the usual pair.
  EXPECT_EQ(sc::endpoint_invalidation_scope("repos/o/r/actions/runs/99/jobs"), T{"run:99"});
  EXPECT_EQ(sc::endpoint_invalidation_scope("repos/o/r/actions/runs"), (T{"o/r#runs", "*#runs"}));
  EXPECT_EQ(sc::endpoint_invalidation_scope("repos/o/r/commits/abc/status"),
            (T{"o/r#checks", "*#checks"}));
  EXPECT_EQ(sc::endpoint_invalidation_scope("user/repos"), T{"other"});
  EXPECT_EQ(sc::command_invalidation_scopes({"pr", "merge", "5", "--squash"}, "Octo/Widget"),
            (T{"octo/widget#num:5", "*#num:5", "octo/widget#runs", "*#runs", "other"}));
  // An empty optional means that no scopes could be worked out for the command, which is not the
  // same as the tag "other".
  EXPECT_FALSE(sc::command_invalidation_scopes({"pr", "merge", "--squash", "5"}, std::nullopt));
  // Without a repository only the "*" forms of the runs and checks tags remain.
  EXPECT_EQ(sc::command_invalidation_scopes({"run", "rerun", "123"}, std::nullopt),
            (T{"run:123", "*#runs", "*#checks", "other"}));
  // The repository in the issue URL wins over the one given with -R.
  EXPECT_EQ(sc::command_invalidation_scopes(
                {"issue", "close", "https://github.com/o/r/issues/4", "-R", "x/y"}, std::nullopt),
            (T{"o/r#num:4", "*#num:4", "other"}));
  EXPECT_EQ(sc::command_invalidation_scopes({"api", "-X", "PATCH", "repos/o/r/issues/3"}, {}),
            (T{"o/r#num:3", "*#num:3", "other"}));
  EXPECT_FALSE(sc::command_invalidation_scopes({"api", "-X", "POST", "repos/o/r/check-runs"}, {}));
  EXPECT_FALSE(sc::command_invalidation_scopes({"api", "graphql"}, {}));
  EXPECT_FALSE(sc::command_invalidation_scopes({"issue", "close", "4"}, "o r/x"));
  EXPECT_FALSE(sc::repo_key("a/b/c/d"));
}

TEST(GhBrokerClient, ReserveNoteAndPercentage) {
  namespace c = dorv::gh_broker::client;
  // The age is in milliseconds and is cut, not rounded: 45,900 gives 45s. The last value is the
  // reset time in seconds since 1970.
  EXPECT_EQ(c::reserve_note({45'900, 120, 5000, 1'700'000'000}),
            "dorv: gh read broker: rate-limit reserve (120 of 5000 requests left until "
            "2023-11-14T22:13:20Z): a cached copy from 45s ago, not a refresh");
  // The reset time of a hostile header, as large as it may be, still reads as a date.
  EXPECT_NE(c::reserve_note({0, 0, 0, UINT64_MAX}).find("until 292277026596-12-04T15:30:07Z"),
            std::string::npos);
  // Spaces around the number are ignored and values over 100 become 100. Text that is no number,
  // or is negative, gives the fallback passed as second argument.
  EXPECT_EQ(c::parse_reserve_pct(" 25 ", 10), 25u);
  EXPECT_EQ(c::parse_reserve_pct("250", 10), 100u);
  EXPECT_EQ(c::parse_reserve_pct("+5", 10), 5u);
  for (auto bad : {"-5", "5%", "", "+"}) EXPECT_EQ(c::parse_reserve_pct(bad, 7), 7u) << bad;
  EXPECT_EQ(c::parse_reserve_pct(std::nullopt, 10), 10u);
}
