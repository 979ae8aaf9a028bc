/*
 * Follows an approved settings change from request to audit log. evaluate_approved_settings_change
 * checks the request, shows an ApprovalView through the approve callback, then checks the elapsed
 * time and the file again before it saves and records the result. The Fixture supplies both the
 * user's answer and the clock, so a test can decline, let time pass or alter the file while the
 * window is open. Refusals, saves and untouched files are then checked on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "settings/settings_change/approval_view.hpp"
#include "settings/settings_change/change.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::settings_change;
using dorv::test::TempHome;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  TempHome home;
  Decision answer = Decision::approved;
  // This stays empty until approve is called, so an empty value proves that a request was refused
  // before any window opened.
  std::optional<ApprovalView> shown;
  // Runs while approval is pending, after the first checks and before the save, which is where a
  // competing edit would land.
  std::function<void()> while_open;
  Clock::time_point now = Clock::now();
  // Added to the fake clock during approval, so the elapsed time is exactly this value and no test
  // has to sleep.
  std::chrono::seconds advance{0};

  // Both callbacks capture this, so the environment must not outlive the Fixture.
  RunEnvironment env() {
    RunEnvironment e;
    e.approve = [this](const ApprovalView& v) {
      shown = v;
      if (while_open) while_open();
      now += advance;
      return answer;
    };
    e.now = [this] { return now; };
    return e;
  }
  Outcome set(const std::string& pointer, const std::string& value,
              const std::string& reason = "because") {
    return evaluate_approved_settings_change(SetRequest{pointer, value, reason}, env());
  }
  Outcome roots(const std::string& value, const std::string& reason = "because") {
    return evaluate_approved_settings_change(RootsRequest{value, reason}, env());
  }
  // A missing log gives an empty list, because the stream fails to open and the loop never runs. A
  // carriage return would stay in the line, which AuditKeepsTheLastLines depends on.
  std::vector<std::string> audit() const {
    std::ifstream in(home.dorv() / "settings-audit.jsonl");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

}  // namespace

TEST(SettingsChange, NewSectionIsOneChangeAndAppendedLast) {
  Fixture f;
  f.home.write_settings(R"({"tmp":{"max_bytes":1}})");
  auto o = f.set("/web_term/enabled", "true");
  ASSERT_EQ(o.kind, OutcomeKind::success) << o.message;
  ASSERT_TRUE(f.shown);
  // The change is reported at the first member that does not exist yet. The whole section is new,
  // so the pointer is /web_term and there is no earlier value.
  ASSERT_EQ(f.shown->changes.size(), 1u);
  EXPECT_EQ(f.shown->changes[0].pointer, "/web_term");
  EXPECT_FALSE(f.shown->changes[0].before);
  EXPECT_EQ(f.shown->changes[0].after->dump(), R"({"enabled":true})");
  // Only the requested key is added. Unlike update_user_settings, this path does not fill in
  // default sections that the user was never shown.
  EXPECT_EQ(f.home.read_settings(),
            "{\n  \"tmp\": {\n    \"max_bytes\": 1\n  },\n  \"web_term\": {\n    \"enabled\": "
            "true\n  }\n}\n");
  auto audit = f.audit();
  // One change leaves two lines: the approval first, then the finished save.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_NE(audit[0].find(R"("keys":["/web_term"],"protected_roots":false,"outcome":"approved"})"),
            std::string::npos)
      << audit[0];
  EXPECT_NE(audit[1].find(R"("outcome":"saved")"), std::string::npos);
  EXPECT_EQ(audit[0].find("because"), std::string::npos);  // the reason is never recorded
}

TEST(SettingsChange, RefusalsBeforeTheWindow) {
  // Rows cover the pointer's shape, then the value and reason, then the effect on the document.
  // /tmp/max_bytes/x fails because its parent is the number 1, and setting /tmp/max_bytes to 1
  // fails because it already is 1.
  struct Case {
    const char* pointer;
    const char* value;
    const char* reason;
    const char* message;
  } cases[] = {
      {"/", "1", "r", "Settings keys must be non-empty and at most 16 levels deep"},
      {"//x", "1", "r", "Settings keys must be non-empty and at most 16 levels deep"},
      {"/x/", "1", "r", "Settings keys must be non-empty and at most 16 levels deep"},
      {"x", "1", "r", "Use a non-root JSON pointer such as /web_term/enabled"},
      {"/a~2b", "1", "r", "Invalid JSON pointer escape"},
      {"/a~", "1", "r", "Invalid JSON pointer escape"},
      {"/a\tb", "1", "r", "Control characters are not settings keys"},
      {"/a", "{", "r", "The proposed settings value must be valid JSON"},
      {"/a", "1", "   ",
       "Provide a bounded JSON value and a non-empty reason (at most 1024 bytes)"},
      {"/a", "1", "two\nlines",
       "Provide a bounded JSON value and a non-empty reason (at most 1024 bytes)"},
      {"/tmp/max_bytes/x", "1", "r", "Settings key parents must be objects"},
      {"/tmp/max_bytes", "1", "r", "The proposed operation does not change any settings"},
      {"/safe_rm", "{}", "r",
       "Ordinary settings changes must preserve safe_rm.extra_roots exactly; use `dorv settings "
       "roots` for separate approval"},
      {"/providers/codex/model", "\"claude-opus\"", "r",
       "The resulting settings fail validation; nothing was changed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // extra_roots is present, even though empty, so that replacing /safe_rm with {} would remove
    // it and must be refused.
    f.home.write_settings(R"({"tmp":{"max_bytes":1},"safe_rm":{"extra_roots":[]}})");
    auto o = f.set(c.pointer, c.value, c.reason);
    EXPECT_EQ(o.kind, OutcomeKind::invalid) << c.pointer;
    EXPECT_EQ(o.message, c.message) << c.pointer;
    EXPECT_FALSE(f.shown) << c.pointer;
  }
  Fixture f;
  std::string deep = "/a";
  // Starting at 1, the loop adds 15 levels to the first, which makes exactly 16. One more level in
  // g must fail.
  for (int i = 1; i < 16; ++i) deep += "/a";
  EXPECT_EQ(f.set(deep, "1").kind, OutcomeKind::success);
  Fixture g;
  EXPECT_EQ(g.set(deep + "/a", "1").kind, OutcomeKind::invalid);
  Fixture h;
  // 1024 bytes is the longest reason allowed, so the limit itself passes.
  EXPECT_EQ(h.set("/a", "1", std::string(1024, 'r')).kind, OutcomeKind::success);
  Fixture k;
  // Nesting beyond the limit is reported as invalid JSON, although the brackets balance.
  EXPECT_EQ(k.set("/a", std::string(130, '[') + std::string(130, ']')).message,
            "The proposed settings value must be valid JSON");
  Fixture m;  // the budget itself is allowed
  EXPECT_EQ(m.set("/a", std::string(128, '[') + std::string(128, ']')).kind, OutcomeKind::success);
}

TEST(SettingsChange, EscapedPointerNamesMemberWithSlash) {
  Fixture f;
  auto o = f.set("/a~1b", "1");
  ASSERT_EQ(o.kind, OutcomeKind::success);
  // In a JSON pointer ~1 stands for a slash. The view keeps the escaped form, while the file gets
  // the single member "a/b" and not a nested object.
  EXPECT_EQ(f.shown->changes[0].pointer, "/a~1b");
  EXPECT_NE(f.home.read_settings().find("\"a/b\": 1"), std::string::npos);
}

TEST(SettingsChange, DeclinedNoDesktopAndStale) {
  {
    Fixture f;
    f.answer = Decision::declined;
    EXPECT_EQ(f.set("/x", "1").kind, OutcomeKind::declined);
    EXPECT_FALSE(std::filesystem::exists(f.home.settings()));
  }
  {
    Fixture f;
    f.answer = Decision::unavailable;
    auto o = f.set("/x", "1");
    EXPECT_EQ(o.kind, OutcomeKind::no_desktop);
  }
  {
    Fixture f;
    // One second past the limit of 600, so even an approval no longer counts. Nothing is saved and
    // not even the approval is logged.
    f.advance = std::chrono::seconds(601);
    EXPECT_EQ(f.set("/x", "1").kind, OutcomeKind::stale);
    EXPECT_FALSE(std::filesystem::exists(f.home.settings()));
    EXPECT_TRUE(f.audit().empty());
  }
  {
    Fixture f;
    f.advance = std::chrono::seconds(600);  // exactly 600 is still in time
    EXPECT_EQ(f.set("/x", "1").kind, OutcomeKind::success);
  }
  {
    Fixture f;
    f.home.write_settings(R"({"a":1})");
    // The file changes after the user was shown the old content. The change is refused and the
    // newer content stays as it is.
    f.while_open = [&] { f.home.write_settings(R"({"a":2})"); };
    EXPECT_EQ(f.set("/x", "1").kind, OutcomeKind::stale);
    EXPECT_EQ(f.home.read_settings(), R"({"a":2})");
  }
}

TEST(SettingsChange, BrokenOrLinkedFilesAreRefused) {
  {
    Fixture f;
    f.home.write_settings("{not json");
    // The TOML file is valid, but it must not stand in for a broken settings.json.
    f.home.write(f.home.dorv() / "settings.toml", "[hook_health]\nauto_fix_hooks = true\n");
    EXPECT_EQ(f.set("/x", "1").message,
              "Existing settings are invalid; repair them before requesting a change");
    EXPECT_EQ(f.home.read_settings(), "{not json");
  }
  {
    Fixture f;
    f.home.write(f.home.path() / "real.json", "{}");
    std::filesystem::create_directories(f.home.dorv());
    // The link's target is a valid document, so it is the link itself that is refused.
    std::filesystem::create_symlink(f.home.path() / "real.json", f.home.settings());
    EXPECT_EQ(f.set("/x", "1").message,
              "Settings approval requires a regular settings file, not a symlink");
  }
  {
    Fixture f;
    // The padding alone is 1048577 bytes, one more than 1 MiB.
    f.home.write_settings("{\"pad\":\"" + std::string(1048577, 'x') + "\"}");
    EXPECT_EQ(f.set("/x", "1").message, "Settings document is too large to review safely");
  }
}

TEST(SettingsChange, TomlOnlyIsWrittenToJsonAndTomlStays) {
  Fixture f;
  auto toml = f.home.dorv() / "settings.toml";
  f.home.write(toml, "[hook_health]\nauto_fix_hooks = false\n");
  // The settings converted from TOML are saved along with the new key. Once settings.json exists
  // it takes precedence, so leaving them out would lose auto_fix_hooks.
  ASSERT_EQ(f.set("/web_term/enabled", "true").kind, OutcomeKind::success);
  EXPECT_TRUE(std::filesystem::exists(toml));
  EXPECT_NE(f.home.read_settings().find("auto_fix_hooks"), std::string::npos);
}

TEST(SettingsChange, AuditKeepsTheLastLines) {
  Fixture f;
  std::string old;
  for (int i = 0; i < 100; ++i) old += "line" + std::to_string(i) + "\r\n";
  f.home.write(f.home.dorv() / "settings-audit.jsonl", old);
  ASSERT_EQ(f.set("/x", "1").kind, OutcomeKind::success);
  auto audit = f.audit();
  ASSERT_EQ(audit.size(), 64u);
  // 100 old lines and 2 new ones make 102. Keeping the last 64 drops the first 38, so line38
  // leads. The exact match also shows that its carriage return is gone.
  EXPECT_EQ(audit[0], "line38");
  EXPECT_NE(audit[62].find("\"approved\""), std::string::npos);
  EXPECT_NE(audit[63].find("\"saved\""), std::string::npos);
}

TEST(SettingsChange, DeletionRoots) {
  Fixture f;
  auto a = f.home.path() / "scratch";
  std::filesystem::create_directories(a / "sub");
  std::filesystem::create_symlink(a, f.home.path() / "link");
  // Nothing is escaped here, so the path and reason must not contain quotes or backslashes.
  auto entry = [](const std::string& p, const std::string& r) {
    return "{\"path\":\"" + p + "\",\"reason\":\"" + r + "\"}";
  };
  // The root is given through a link with a trailing slash and a padded reason. What is saved is
  // the real directory and the trimmed reason, so changing the link later does not change what was
  // approved.
  auto o = f.roots("[" + entry((f.home.path() / "link").string() + "/", "  builds  ") + "]");
  ASSERT_EQ(o.kind, OutcomeKind::success) << o.message;
  EXPECT_TRUE(f.shown->roots_change);
  auto written = TempHome::read(f.home.settings());
  EXPECT_NE(written.find("\"path\": \"" + std::filesystem::canonical(a).string() + "\""),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\"reason\": \"builds\""), std::string::npos);
  EXPECT_NE(f.audit()[0].find(R"("protected_roots":true)"), std::string::npos);

  std::string many = "[";
  // 33 entries are one too many. They also repeat the same path, so the message shows that the
  // count is checked before duplicates.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + entry(a.string(), "r");
  EXPECT_EQ(f.roots(many + "]").message,
            "Deletion roots must be a JSON array with at most 32 entries");
  EXPECT_EQ(f.roots(R"([{"path":"/x","reason":"r","extra":1}])").message,
            "Every deletion root needs only path and reason fields");
  EXPECT_EQ(
      f.roots("[" + entry(a.string(), "r") + "," + entry(a.string() + "/", "s") + "]").message,
      "Duplicate deletion roots are not a distinct authorization");
  // The home directory contains everything else the user has, so it is refused even though it
  // exists and is absolute.
  EXPECT_EQ(f.roots("[" + entry(f.home.path().string(), "r") + "]").message,
            "safe_rm.extra_roots entry " + f.home.path().string() +
                " ignored: is your home directory or one of its ancestors");
  EXPECT_EQ(f.roots("[" + entry("relative", "r") + "]").message,
            "safe_rm.extra_roots entry relative ignored: the path must be absolute");
  // An ordinary change keeps the approved roots.
  EXPECT_EQ(f.set("/safe_rm/extra_roots", "[]").kind, OutcomeKind::invalid);
  EXPECT_EQ(f.set("/other", "1").kind, OutcomeKind::success);
}

TEST(SettingsChange, ReportsAndExitCodes) {
  testing::internal::CaptureStdout();
  // Each outcome has its own exit code: 0 for success, 1 for stale, 2 for invalid and 3 for
  // declined. A refusal by the user is not an error, so its fixed text goes to standard output,
  // while invalid and stale go to standard error with a prefix.
  EXPECT_EQ(report_outcome({OutcomeKind::declined, ""}, {}), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cancelled; settings unchanged\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(report_outcome({OutcomeKind::invalid, "bad"}, {}), 2);
  EXPECT_EQ(report_outcome({OutcomeKind::stale, "late"}, {}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dorv settings] bad\n[dorv settings] late\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_outcome({OutcomeKind::success, "/h/.dorv/settings.json"}, {}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "saved settings: /h/.dorv/settings.json\n");
}
