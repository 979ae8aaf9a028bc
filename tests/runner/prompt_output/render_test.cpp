// The prompt-summary renderer over event streams recorded from the real Claude Code and Codex CLIs
// (offline, against the scripted loopback upstreams), and the edge cases of its rules.
#include "runner/prompt_output/render.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/env.hpp"
#include "runner/runner/progress.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::prompt_output {
namespace {

namespace fs = std::filesystem;

const fs::path kHere = fs::path(DORV_TEST_SOURCE_DIR) / "tests/runner/prompt_output";

using dorv::test::slurp;

// DORV_UPDATE_GOLDEN=1 rewrites the golden file instead of comparing.
void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = kHere / "golden" / name;
  if (common::env::is_one("DORV_UPDATE_GOLDEN")) {
    // Binary mode keeps the line ends as rendered. The early return means that an update run
    // compares nothing.
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(slurp(path), actual) << "golden " << name << " differs";
}

// Splits at line feeds and drops them: a feed at the end adds no empty line, and a last line
// without one is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every output line as the launcher writes it, tagged with its stream.
std::string render_all(PromptRenderState& st, const std::string& stream, bool unicode_ok = true,
                       bool glyphs_ok = true) {
  std::string out;
  auto emit = [&](const std::vector<PromptLine>& lines) {
    for (const auto& l : lines)
      out += (l.to_stdout ? "out| " : "err| ") + format_line(l, unicode_ok, glyphs_ok) + "\n";
  };
  // The state carries held text and counters from line to line, so finish_stream has to come last:
  // it hands out what is still owed.
  for (const auto& line : lines_of(stream)) emit(render_event_line(st, line));
  emit(finish_stream(st));
  return out;
}

std::vector<PromptLine> feed(PromptRenderState& st, std::initializer_list<std::string> lines) {
  std::vector<PromptLine> out;
  for (const auto& l : lines)
    for (auto& p : render_event_line(st, l)) out.push_back(std::move(p));
  for (auto& p : finish_stream(st)) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> texts(const std::vector<PromptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(format_line(l, true, false));
  return out;
}

// Points CODEX_HOME at a folder inside a temporary directory, so no session log of the real user
// is found. tmp must be declared before codex_home, whose initializer reads its path.
class RecordedStreams : public ::testing::Test {
 protected:
  test::TempDir tmp{"dorv-prompt"};
  test::ScopedEnv codex_home{"CODEX_HOME", (tmp.path() / "codex").string()};
};

TEST_F(RecordedStreams, ClaudeCodeRunsRenderToGoldenLines) {
  for (std::string name : {"claude_plain", "claude_edits", "claude_fails"}) {
    // A fresh state for each recording, as call ids, counters and held text would carry over into
    // the next golden file.
    auto st = new_render_state("/repo");
    expect_golden(name + ".txt", render_all(st, slurp(kHere / "recordings" / (name + ".jsonl"))));
  }
}

TEST_F(RecordedStreams, CodexRunsRenderToGoldenLines) {
  // The patch run's session log, where Codex keeps it, gives its file changes their counts.
  const auto day = tmp.path() / "codex/sessions/2026/12/19";
  fs::create_directories(day);
  const auto stream = slurp(kHere / "recordings/codex_patches.jsonl");
  const std::string thread = "01a28d51-2ea0-7903-bf6c-04d227c817ed";
  // The thread id links the stream to the log's file name. With another id in the recording the
  // log would not be found and the counts would be missing.
  ASSERT_NE(stream.find(thread), std::string::npos);
  fs::copy_file(kHere / "recordings/codex_patches.rollout.jsonl",
                day / ("rollout-2026-12-19T08-00-37-" + thread + ".jsonl"));
  for (std::string name : {"codex_shell", "codex_patches"}) {
    auto st = new_render_state("/repo");
    expect_golden(name + ".txt", render_all(st, slurp(kHere / "recordings" / (name + ".jsonl"))));
  }
}

TEST_F(RecordedStreams, WithoutTheSessionLogCodexEditsHaveNoCounts) {
  auto st = new_render_state("/repo");
  const auto out = render_all(st, slurp(kHere / "recordings/codex_patches.jsonl"), true, false);
  EXPECT_NE(out.find("err| [edit] /repo/notes.txt (line counts unavailable)"), std::string::npos)
      << out;
}

TEST_F(RecordedStreams, AsciiOutputReplacesEveryWideCharacter) {
  auto st = new_render_state("/repo");
  const auto out =
      render_all(st, R"({"type":"result","result":"fertig – ✓","is_error":false})", false, true);
  // The dash and the check mark take three bytes each in UTF-8 but become one question mark each,
  // so the replacement goes by character. No glyph is printed although glyphs are allowed.
  EXPECT_EQ(out, "out| fertig ? ?\nerr| [done] 0 tool calls, 0 edits\n");
}

TEST(PromptFormat, GlyphsLabelsAndCompaction) {
  EXPECT_EQ(format_line({"Bash: git status", false, LineKind::Tool}, true, true),
            "🔧 [tool] Bash: git status");
  EXPECT_EQ(format_line({"Bash: git status", false, LineKind::Tool}, true, false),
            "[tool] Bash: git status");
  EXPECT_EQ(format_line({"x", false, LineKind::Edit}, true, true), "✏ [edit] x");
  // A line for stdout gets neither glyph nor label.
  EXPECT_EQ(format_line({"answer", true, LineKind::Message}, true, true), "answer");
  // Runs of white space, the no-break space included, shrink to one space, and the ends are
  // trimmed.
  EXPECT_EQ(compact_text("  a \n\t b\u00a0c  "), "a b c");
  // The limit is 120: a text of exactly that length stays whole, while 121 characters are cut to
  // 117 plus three dots.
  const std::string exact(120, 'x');
  EXPECT_EQ(compact_text(exact), exact);
  EXPECT_EQ(compact_text(exact + "y"), std::string(117, 'x') + "...");
  // Characters, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "é";
  const auto cut = compact_text(wide);
  EXPECT_TRUE(cut.ends_with("...")) << cut;
  EXPECT_EQ(cut.size(), 117 * 2 + 3);
}

TEST(PromptRender, PlainAndBlankLines) {
  auto st = new_render_state("");
  EXPECT_TRUE(render_event_line(st, "   \t").empty());
  EXPECT_EQ(texts(render_event_line(st, "  hello  ")), std::vector<std::string>{"[message] hello"});
  // JSON that is not an event of a known type says nothing.
  EXPECT_TRUE(render_event_line(st, "42").empty());
  EXPECT_TRUE(render_event_line(st, R"({"type":7})").empty());
}

TEST(PromptRender, ClaudeTurnRules) {
  auto st = new_render_state("");
  // The stream event announces the thinking first, so the thinking block of the next message stays
  // silent; a later one is announced again. Text is held until it is clear whether it is the
  // answer: the tool call that follows turns the first text into a message line, while the last
  // one equals the result and is shown once.
  const auto out = feed(
      st,
      {
          R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking"}}})",
          R"({"type":"assistant","message":{"content":[{"type":"thinking"},{"type":"text","text":"Let me   look."},{"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"foo"}}]}})",
          // The same call id again is neither shown nor counted twice.
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"foo"}}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"redacted_thinking"},{"type":"tool_use","id":"t2","name":"Mystery","input":{}}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"thinking"}]}})",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb\n"},{"type":"tool_result","tool_use_id":"nope","content":"x"}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})",
          R"({"type":"result","is_error":false,"result":"Done."})",
      });
  // The result for the unknown id nope leaves no line. Calls t1 and t2 make the total of 2; the
  // repeated t1 adds nothing.
  EXPECT_EQ(texts(out), (std::vector<std::string>{
                            "[thinking] Thinking",
                            "[message] Let me look.",
                            "[tool] Grep: foo",
                            "[thinking] Thinking",
                            "[tool] Mystery:",
                            "[thinking] Thinking",
                            "[tool] Grep: 2 output lines",
                            "Done.",
                            "[done] 2 tool calls, 0 edits",
                        }));
  EXPECT_TRUE(out[7].to_stdout);
}

TEST(PromptRender, ResultErrorsAndTheEndOfTheStream) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  // A failed result or turn gives its message and a summary marked failed; a bare error event
  // gives its message alone. A list in errors wins over the result text and is printed as JSON.
  const std::vector<Case> cases = {
      {{R"({"type":"result","is_error":true,"result":"boom  now"})"},
       {"[error] boom now", "[error] 0 tool calls, 0 edits; failed"}},
      {{R"({"type":"result","is_error":true,"result":"x","errors":["a","b"]})"},
       {"[error] [\"a\",\"b\"]", "[error] 0 tool calls, 0 edits; failed"}},
      // A result without text shows the last assistant text as the answer.
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":"kept"}]}})",
        R"({"type":"result","is_error":false})"},
       {"kept", "[done] 0 tool calls, 0 edits"}},
      {{R"({"type":"error","error":{"message":"overloaded"}})"}, {"[error] overloaded"}},
      {{R"({"type":"turn.failed","message":"quota"})"},
       {"[error] quota", "[error] 0 tool calls, 0 edits; failed"}},
      // A Codex turn that completed shows its last message at the end, then the summary.
      {{R"({"type":"thread.started","thread_id":"a/b"})",
        R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"bye"}})",
        R"({"type":"turn.completed"})"},
       {"[start] Codex session", "bye", "[done] 0 tool calls, 0 edits"}},
      // Without a summary-making event nothing but the pending text is owed.
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":"half"}]}})"}, {"half"}},
  };
  for (const auto& c : cases) {
    // feed takes an initializer list, which these vectors cannot become, so the same steps are
    // written out here. The state is new for each case.
    auto st = new_render_state("");
    std::vector<PromptLine> out;
    for (const auto& l : c.lines)
      for (auto& p : render_event_line(st, l)) out.push_back(p);
    for (auto& p : finish_stream(st)) out.push_back(p);
    EXPECT_EQ(texts(out), c.want) << c.lines.front();
  }
  auto st = new_render_state("");
  (void)render_event_line(st, R"({"type":"thread.started","thread_id":"a/b"})");
  // An id with a slash is not kept, though its start line still appears; a plain one is. The id
  // later picks the log file by name.
  EXPECT_EQ(st.thread_id, "");
  (void)render_event_line(st, R"({"type":"thread.started","thread_id":"ab-12"})");
  EXPECT_EQ(st.thread_id, "ab-12");
}

TEST(PromptRender, CodexItemsAnnounceOnceAndReportFailures) {
  auto st = new_render_state("");
  // c1 is announced when it starts, so its completion adds only the outcome, and a second
  // completion is ignored. c2 never reported a start and gets both lines at once. The two text
  // parts of m1 count 1 + 2 = 3 lines. The file change is held back until the turn completes,
  // since its counts may have to come from the session log, which is why its edit line follows the
  // later items.
  const auto out = feed(
      st,
      {
          R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"make","status":"in_progress"}})",
          R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"make","aggregated_output":"1\n2\n","exit_code":2,"status":"failed","error":{"message":"build  broke"}}})",
          R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"make","exit_code":0}})",
          R"({"type":"item.completed","item":{"id":"c2","type":"command_execution","command":"ls","aggregated_output":"x","exit_code":0,"status":"completed"}})",
          R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","result":{"content":[{"text":"a"},{"text":"b\nc"}]}}})",
          R"({"type":"item.completed","item":{"id":"f1","type":"file_change","status":"declined","changes":[{"path":"a.rs","diff":"@@\n+x\n"}]}})",
          R"({"type":"item.completed","item":{"id":"w","type":"web_search","query":"q","results":null}})",
          R"({"type":"item.updated","item":{"type":"reasoning"}})",
          R"({"type":"turn.completed"})",
      });
  // c1, c2, m1, f1 and w make five tool calls, and f1 is the one edit. Output that is null has no
  // line count, which is not the same as 0 lines.
  EXPECT_EQ(texts(out), (std::vector<std::string>{
                            "[tool] Shell: make",
                            "[tool] Shell: 2 output lines",
                            "[error] command_execution failed (exit 2): build broke",
                            "[tool] Shell: ls",
                            "[tool] Shell: 1 output line",
                            "[tool] :",
                            "[tool] /: 3 output lines",
                            "[error] file_change declined",
                            "[tool] Search: q",
                            "[tool] Search: output line count unavailable",
                            "[thinking] Thinking",
                            "[edit] a.rs (+1/-0 lines)",
                            "[done] 5 tool calls, 1 edit",
                        }));
}

TEST(ToolOutcomes, ClaudeEditsCountTheirLines) {
  struct Case {
    std::string name, input, result;
    bool is_error;
    std::string want;
  };
  // With structuredPatch lines the counts are read from those; with originalFile the edit is
  // replayed. As b stands twice in the file, a plain edit replaces one and replace_all both; the
  // string yes is not the boolean true. A text that is not found gives no counts. The MultiEdit
  // steps build on each other: a b c becomes x b c, then y c, hence +1/-2.
  const std::vector<Case> cases = {
      {"Write", R"({"file_path":"n.txt","content":"1\n2\n3\n"})",
       R"({"type":"create","structuredPatch":[]})", false,
       "[edit] Write: n.txt (+3/-0 lines; 1 output line)"},
      {"Edit", R"({"file_path":"f","old_string":"b","new_string":"B"})",
       R"({"originalFile":"a\nb\nb\n"})", false, "[edit] Edit: f (+1/-1 lines; 1 output line)"},
      {"Edit", R"({"file_path":"f","old_string":"b","new_string":"B","replace_all":true})",
       R"({"originalFile":"a\nb\nb\n"})", false, "[edit] Edit: f (+2/-2 lines; 1 output line)"},
      {"Edit", R"({"file_path":"f","old_string":"b","new_string":"B","replace_all":"yes"})",
       R"({"originalFile":"a\nb\nb\n"})", false, "[edit] Edit: f (+1/-1 lines; 1 output line)"},
      {"Edit", R"({"file_path":"f","old_string":"zzz","new_string":"B"})",
       R"({"originalFile":"a\n"})", false,
       "[edit] Edit: f (line counts unavailable; 1 output line)"},
      {"MultiEdit",
       R"({"file_path":"f","edits":[{"old_string":"a","new_string":"x"},{"old_string":"x\nb","new_string":"y"}]})",
       R"({"originalFile":"a\nb\nc\n"})", false,
       "[edit] MultiEdit: f (+1/-2 lines; 1 output line)"},
      {"Edit", R"({"file_path":"f"})",
       R"({"structuredPatch":[{"lines":[" a","-b","+c","+d",""]}]})", false,
       "[edit] Edit: f (+2/-1 lines; 1 output line)"},
      {"NotebookEdit", R"({"file_path":"n.ipynb"})", R"({"originalFile":"{}"})", false,
       "[edit] NotebookEdit: n.ipynb (line counts unavailable; 1 output line)"},
      {"Edit", R"({"file_path":"f"})", R"({})", true, "[error] Edit: 1 output line; failed: ok"},
  };
  for (const auto& c : cases) {
    // Each case needs its own state, as all use the call id t.
    auto st = new_render_state("");
    (void)render_event_line(
        st, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":")" +
                c.name + R"(","input":)" + c.input + "}]}}");
    // The shared id t ties this result to the call above; its text ok is the one output line in
    // the expected strings and the reason shown for the failure.
    const auto out = render_event_line(
        st,
        std::string(
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok","is_error":)") +
            (c.is_error ? "true" : "false") + "}]},\"tool_use_result\":" + c.result + "}");
    ASSERT_EQ(out.size(), 1u) << c.input;
    EXPECT_EQ(format_line(out[0], true, false), c.want) << c.input;
    EXPECT_EQ(st.edits, c.is_error ? 0u : 1u) << c.input;
  }
}

TEST(ToolOutcomes, OutputLineCounts) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> want;
  };
  // null means the count is unknown, while an empty text, an empty list or a value of another kind
  // counts 0. Text parts add up, x and y giving 2, and a part without text adds nothing.
  const std::vector<Case> cases = {
      {R"("a\nb\n")", 2},
      {R"("")", 0},
      {R"("a\nb")", 2},
      {"null", std::nullopt},
      {R"([{"text":"x"},{"text":"y\n"},{"type":"image"}])", 2},
      {"[]", 0},
      {"7", 0},
      {"{}", 0},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(content_line_count(&v), c.want) << c.json;
  }
  EXPECT_EQ(content_line_count(nullptr), std::nullopt);
  // A last line without its line end differs from the same line with one.
  EXPECT_EQ(text_diff_counts("a\nb", "a\nb\n"), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(text_diff_counts("", ""), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(text_diff_counts("a\nb\nc\n", "a\nc\nd\n"),
            (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  // Counts of a shortest edit: the lines kept are a longest common run in order.
  const std::tuple<const char*, const char*, std::uint64_t, std::uint64_t> shortest[] = {
      {"a\nb\nc\n", "c\nb\na\n", 2, 2},
      {"x\nx\nx\n", "x\n", 0, 2},
      {"a\nb\na\nb\n", "b\na\nb\na\n", 1, 1},
      {"p\nq\n", "r\ns\nt\n", 3, 2},
      {"a\n", "b\na\nc\n", 2, 0},
  };
  // Added is the length of the new text minus the kept lines, removed the old length minus the
  // kept lines. For a b a b against b a b a the run b a b is kept, so 4 - 3 = 1 on both sides.
  for (const auto& [before, after, added, removed] : shortest)
    EXPECT_EQ(text_diff_counts(before, after),
              (std::pair<std::uint64_t, std::uint64_t>{added, removed}))
        << before << " -> " << after;
}

TEST(CodexFileChanges, DiffCountsAndPatchPairing) {
  // The two header lines before the first @@ are not counted, only old and new.
  EXPECT_EQ(unified_diff_counts("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n"),
            (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  // Header lines of a second file inside the hunks count.
  EXPECT_EQ(unified_diff_counts("junk\n@@\n+a\r\n--- b\n+++ b\n@@\n-c"),
            (std::pair<std::uint64_t, std::uint64_t>{2, 2}));

  // Each patch set belongs to one file change item, in order, and is taken off the front when
  // used. Its numbers are added, then removed, lines.
  PromptRenderState st = new_render_state("/w");
  st.patch_sets = {{{"/w/a.rs", 4, 1}}, {{"b.rs", 2, 0}, {"/w/c.rs", 1, 1}}};
  const Json one = Json::parse(R"({"changes":[{"path":"a.rs"}]})");
  const Json two = Json::parse(R"({"changes":[{"path":"/w/c.rs"},{"path":"b.rs"}]})");
  // The relative a.rs matches /w/a.rs, as paths are resolved against the working directory /w.
  EXPECT_EQ(format_line(file_change_line(st, one), true, false), "[edit] a.rs (+4/-1 lines)");
  // Within a set the order of files does not matter: 1/1 for c.rs and 2/0 for b.rs sum to +3/-1.
  EXPECT_EQ(format_line(file_change_line(st, two), true, false),
            "[edit] 2 files (+3/-1 lines): /w/c.rs, b.rs");

  // A path the set does not hold ends the pairing for every later item too.
  st.patch_sets = {{{"x.rs", 1, 0}}, {{"a.rs", 9, 9}}};
  // The set for x.rs does not fit, so the second set, which does hold a.rs, goes unused: from here
  // on the pairing could be off by one.
  EXPECT_EQ(format_line(file_change_line(st, one), true, false),
            "[edit] a.rs (line counts unavailable)");
  EXPECT_TRUE(st.patch_sets.empty());
  // An item without changes still takes a set, which cannot match: no later item gets one.
  st.patch_sets = {{{"a.rs", 1, 0}}, {{"a.rs", 2, 0}}};
  EXPECT_EQ(format_line(file_change_line(st, Json::object()), true, false),
            "[edit] Edit: line counts unavailable");
  EXPECT_TRUE(st.patch_sets.empty());
}

TEST(CodexFileChanges, SessionLogLookupAndWindow) {
  test::TempDir tmp{"dorv-rollout"};
  const auto sessions = tmp.path() / "sessions";
  fs::create_directories(sessions / "2025/01/31");
  // The id has to follow a hyphen: xabc does not match abc.
  std::ofstream(sessions / "2025/01/31/rollout-xabc.jsonl") << "";
  EXPECT_EQ(find_rollout_file(sessions, "abc", 4), std::nullopt);
  std::ofstream(sessions / "2025/01/31/rollout-2025-01-31-abc.jsonl") << "";
  EXPECT_EQ(find_rollout_file(sessions, "abc", 4),
            sessions / "2025/01/31/rollout-2025-01-31-abc.jsonl");
  // The file lies four levels down, year, month, day and the file itself, so a limit of 3 stops
  // short of it.
  EXPECT_EQ(find_rollout_file(sessions, "abc", 3), std::nullopt);

  // The last turn of a log larger than the window: its patches pair with the held items.
  const auto log = sessions / "2025/01/31/rollout-2025-01-31-abc.jsonl";
  {
    std::ofstream out(log, std::ios::binary);
    const std::string filler = R"({"type":"event_msg","payload":{"type":"task_started"}})";
    const std::string big(1 << 20, 'x');
    // 40 lines of 1 MiB push the start of the log out of the window; none of them is JSON, so a
    // reader has to pass over them.
    for (int i = 0; i < 40; ++i) out << big << "\n";
    out << filler << "\n";
    out << R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":true,"changes":{"a.rs":{"type":"add","content":"1\n2\n"}}}})"
        << "\n";
    // The log has two kinds of record for a patch, and both have to yield a set: the first adds
    // the 2 lines of its content, the second counts +1/-1 from its diff.
    out << R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"FileChange","status":"completed","changes":{"b.rs":{"type":"update","unified_diff":"@@\n-x\n+y\n"}}}}})"
        << "\n";
  }
  PromptRenderState st = new_render_state("");
  // The log is searched under sessions in codex_home by the thread id, so both have to be set
  // before the load.
  st.codex_home = tmp.path();
  st.thread_id = "abc";
  // The 2 is the number of file changes held back, and it must equal the number of sets found.
  load_codex_patch_sets(st, 2);
  ASSERT_EQ(st.patch_sets.size(), 2u);
  EXPECT_EQ(st.patch_sets[0][0].added, 2u);
  EXPECT_EQ(st.patch_sets[1][0].removed, 1u);
  // A count that differs from the items held uses no set at all.
  load_codex_patch_sets(st, 3);
  EXPECT_TRUE(st.patch_sets.empty());
  // An unknown kind of change gives no set at all rather than one with zero counts.
  EXPECT_EQ(patch_set_from_changes(Json::parse(R"({"a":{"type":"rename"}})")), std::nullopt);
  EXPECT_EQ(patch_set_from_changes(Json::parse("[]")), std::nullopt);
}

}  // namespace
}  // namespace dorv::prompt_output
