// The built binary's session commands over a real state directory: `list` in its three forms,
// `session show`, the session hook, and `tool run` with its ledger.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/api_sessions/store.hpp"
#include "test_support/run_dorv.hpp"

namespace api = dorv::daemon::api_sessions;

namespace {

// Fixture for the tests below. GoogleTest builds a new object per test, so each test has its own
// runner_ and plants its own files. Records go to disk through the store's own code and come back
// through the binary, so state_dir() must be the folder the binary uses by itself: a plain `list`
// passes no path.
class ListE2e : public testing::Test {
 protected:
  // Gives the command an empty standard input; the hook test needs a payload there and calls
  // runner_.run directly.
  dorv::test::HookOutcome dorv(const std::vector<std::string>& args) {
    return runner_.run(args, std::string());
  }
  // Writes one record straight to the store. The working directory comes from the id's last
  // character, so "api-a" gets "/work/a", and ids with the same ending share one. The id must not
  // be empty, or substr throws. A failed ASSERT leaves only this helper; the calling test runs on.
  void add_session(const std::string& id, api::SessionOrigin origin, api::SessionState state,
                   std::optional<std::string> name, std::optional<std::string> model,
                   std::uint64_t created) {
    api::SessionRecord r;
    r.id = id;
    r.backend = api::SessionBackend::Codex;
    r.cwd = "/work/" + id.substr(id.size() - 1);
    r.name = std::move(name);
    r.origin = origin;
    r.resolved_settings.model = std::move(model);
    r.state = state;
    r.created_at_ms = r.updated_at_ms = created;
    const api::Store store{state_dir()};
    // A fresh home may have no store folder yet, so it is made before the save.
    std::filesystem::create_directories(store.dir());
    ASSERT_TRUE(api::save_session_record(store.record_path(id), r));
  }
  std::filesystem::path state_dir() const { return runner_.home() / "state"; }

  dorv::test::HookRunner runner_;
};

// Compared byte for byte, so the column padding is part of the check. The rows carry neither name
// nor model, and their last column follows from the cwd rule in add_session.
constexpr const char* kApiHeader = "API SESSION                    STATUS       ORIGIN   CWD\n";
constexpr const char* kRowA = "api-a                          idle         mcp      /work/a\n";
constexpr const char* kRowB = "api-b                          terminated   cli      /work/b\n";

}  // namespace

TEST_F(ListE2e, AnEmptyStateListsNothingInEachForm) {
  struct Case {
    std::vector<std::string> args;
    // Each form has its own empty answer: the plain one keeps the orphan count line, JSON gives an
    // empty array so a parser still works, and the origin filter drops the count.
    std::string out;
  } cases[] = {
      {{"list"}, "Orphaned children: 0\nNo background sessions.\n"},
      {{"list", "--json"}, "[]\n"},
      {{"list", "--origin", "mcp"}, "No API sessions.\n"},
  };
  for (const auto& c : cases) {
    auto r = dorv(c.args);
    // The last argument ("list", "--json" or "mcp") differs in each case and so names the one that
    // failed.
    EXPECT_EQ(r.code, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
  }
}

TEST_F(ListE2e, ApiSessionsAreListedShownAndFiltered) {
  add_session("api-a", api::SessionOrigin::Mcp, api::SessionState::Idle, "named", "gpt-x", 1000);
  add_session("api-b", api::SessionOrigin::Cli, api::SessionState::Terminated, std::nullopt,
              std::nullopt, 2000);

  auto plain = dorv({"list"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, std::string("Orphaned children: 0\n") + kApiHeader + kRowA + kRowB);

  auto mcp = dorv({"list", "--origin", "mcp"});
  // The origin filter removes both the other row and the orphan count line.
  EXPECT_EQ(mcp.out, std::string(kApiHeader) + kRowA);
  // With records present but none of this origin, the header is left out too.
  EXPECT_EQ(dorv({"list", "--origin", "daemon"}).out, "No API sessions.\n");

  // Left without its closing brace on purpose: `list --json` continues it with the orphan count,
  // while `session show --json` just closes it.
  const char* row_a =
      R"({"id":"api-a","name":"named","state":"idle","origin":"mcp","backend":"codex",)"
      R"("model":"gpt-x","cwd":"/work/a","created_at_ms":1000)";
  const char* row_b =
      R"({"id":"api-b","name":null,"state":"terminated","origin":"cli","backend":"codex",)"
      R"("model":null,"cwd":"/work/b","created_at_ms":2000)";
  auto json = dorv({"list", "--json"});
  EXPECT_EQ(json.code, 0);
  // Parsing without exceptions turns bad output into a discarded value, which fails the array
  // check and prints the text. The ordered type keeps the keys as printed, so the dump below
  // checks field order as well.
  auto listed = nlohmann::ordered_json::parse(json.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << json.out;
  ASSERT_EQ(listed.size(), 2u) << json.out;
  // Record order is the folder's; each row is the shown row plus its orphan count.
  for (const auto& row : listed) {
    const std::string expected = (row.at("id") == "api-a" ? row_a : row_b);
    EXPECT_EQ(row.dump(), expected + std::string(R"(,"orphaned_children":0})"));
  }
  // A single match leaves no row order to allow for, so the raw output is compared, brackets and
  // newline included.
  EXPECT_EQ(dorv({"list", "--json", "--origin", "cli"}).out,
            std::string("[") + row_b + R"(,"orphaned_children":0}])" + "\n");

  auto show = dorv({"session", "show", "api-a"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "id:      api-a\nstate:   idle\norigin:  mcp\nbackend: codex\nmodel:   gpt-x\n"
            "cwd:     /work/a\n");
  // A missing model prints as "-" in the text form, where the JSON row has null.
  EXPECT_EQ(dorv({"session", "show", "api-b"}).out,
            "id:      api-b\nstate:   terminated\norigin:  cli\nbackend: codex\nmodel:   -\n"
            "cwd:     /work/b\n");
  auto show_json = dorv({"session", "show", "api-a", "--json"});
  EXPECT_EQ(show_json.code, 0);
  EXPECT_EQ(show_json.out, std::string(row_a) + "}\n");
}

TEST_F(ListE2e, ShowRefusesMissingAndHostileIds) {
  struct Case {
    std::string id, err;
  } cases[] = {
      {"api-missing", "[dorv] API session 'api-missing' not found\n"},
      {"../api-a", "[dorv] API session '../api-a' not found\n"},
  };
  // With one record stored, a refusal is not just the answer of an empty store.
  add_session("api-a", api::SessionOrigin::Cli, api::SessionState::Idle, std::nullopt, std::nullopt,
              1);
  for (const auto& c : cases) {
    auto r = dorv({"session", "show", c.id});
    EXPECT_EQ(r.code, 1) << c.id;
    EXPECT_EQ(r.out, "") << c.id;
    EXPECT_EQ(r.err, c.err) << c.id;
  }
}

// The recovery text goes to one SessionStart only: the file is deleted once read, the session
// is recorded with its lineage, and a second start (or a payload that is not JSON) prints nothing.
TEST_F(ListE2e, TheSessionHookHandsOverTheRecoveryTextOnceAndRecordsTheSession) {
  // The recovery file sits one level below the history folder, so the non-recursive search for the
  // index further down does not meet it.
  const auto folder = state_dir() / "session-history" / "recovery";
  std::filesystem::create_directories(folder);
  const auto file = folder / "n.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // hook reads it. The quotes inside the context check that escaping survives from file to output.
  std::ofstream(file) << R"({"context":"ctx \"q\"","lineage":{"recovered_from":"old",)"
                      << R"("checkpoint":null,"truncated_tokens":7}})";
  const auto cwd = runner_.home().string();
  const std::vector<std::string> start{
      "session-hook",       "--event",         "SessionStart", "--route", "deepseek", "--state-dir",
      state_dir().string(), "--recovery-file", file.string()};
  const std::string payload = R"({"session_id":"new","cwd":")" + cwd + R"("})";
  auto r = runner_.run(start, payload);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"ctx \"q\""}})"
      "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  // Same arguments again, now naming a file that is gone: the hook must still exit 0.
  r = runner_.run(start, payload);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = runner_.run({"session-hook", "--event", "SessionEnd", "--route", "claude", "--state-dir",
                   state_dir().string()},
                  "not json");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The index is found by its extension, not by a fixed name. If there is none, the stream stays
  // unopened and the parse throws, which fails the test.
  std::ifstream in;
  for (const auto& e : std::filesystem::directory_iterator(state_dir() / "session-history"))
    if (e.path().extension() == ".json") in.open(e.path());
  const auto index = nlohmann::json::parse(in);
  // Two starts with the id "new" make one entry, and the payload that is not JSON adds none.
  ASSERT_EQ(index["sessions"].size(), 1u);
  // The route given as "deepseek" is stored as a kind and a provider, and the later SessionEnd
  // with route "claude" has not changed it.
  EXPECT_EQ(index["sessions"][0]["route"],
            nlohmann::json::parse(R"({"kind":"via_claude","provider":"DeepSeek"})"));
  // The second start had no recovery file to read, so this also shows that it did not wipe the
  // lineage.
  EXPECT_EQ(index["sessions"][0]["lineage"]["recovered_from"], "old");
}

TEST_F(ListE2e, ToolRunKeepsTheSessionLedgerAndRefusesInItsOwnForm) {
  const auto tools = runner_.home() / ".dorv" / "tools";
  std::filesystem::create_directories(tools);
  std::ofstream(tools / "t.sh") << "#!/bin/sh\nexit 5\n";
  ::chmod((tools / "t.sh").c_str(), 0755);
  // This id picks the ledger's folder: sessions/sess-1/tools.
  runner_.set_env("DORV_SESSION_ID", "sess-1");
  auto ran = dorv({"tool", "run", "t.sh", "a"});
  // The script's own exit code comes through unchanged; 5 cannot be mistaken for the 2 of a
  // refusal.
  EXPECT_EQ(ran.code, 5) << ran.err;
  std::ifstream in(state_dir() / "sessions" / "sess-1" / "tools" / "index.jsonl");
  std::vector<nlohmann::json> lines;
  // Each ledger line is a JSON document of its own; a broken one throws and fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "started");
  // Only what follows the tool's name is recorded, not "t.sh" itself.
  EXPECT_EQ(lines[0]["args"], nlohmann::json::array({"a"}));
  EXPECT_EQ(lines[1]["event"], "finished");
  EXPECT_EQ(lines[1]["exit_code"], 5);

  auto refused = dorv({"tool", "run", "../escape.sh"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(refused.err.starts_with("[dorv tool] run failed: tool path may not leave "))
      << refused.err;
}
