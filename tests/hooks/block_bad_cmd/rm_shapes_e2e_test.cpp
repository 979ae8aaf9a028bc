// Deletion shapes the shell resolves to rm although the line does not read `rm` plainly, through
// the built binary's hook: each is rewritten to safe-rm with its meaning kept, or refused; the
// harmless look-alikes stay allowed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

using Json = nlohmann::ordered_json;

namespace {

std::string payload(const std::string& command) {
  Json p = Json::object();
  p["session_id"] = "s1";
  p["hook_event_name"] = "PreToolUse";
  p["tool_name"] = "Bash";
  p["tool_input"] = Json::object({{"command", command}});
  p["cwd"] = "/tmp";
  return p.dump();
}

class RmShapesE2e : public testing::Test {
 protected:
  dorv::test::HookRunner h;
};

TEST_F(RmShapesE2e, ResolvedDeletionsAreRewrittenWithTheirMeaningKept) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"r\\m -rf /tmp/x", "safe-rm -rf /tmp/x"},
      {"$'\\x72m' -rf /tmp/x", "safe-rm -rf /tmp/x"},
      {"setsid rm -rf /tmp/x", "setsid safe-rm -rf /tmp/x"},
      {"flock /tmp/l rm -rf /tmp/x", "flock /tmp/l safe-rm -rf /tmp/x"},
      {"ionice -c 3 rm /tmp/x", "ionice -c 3 safe-rm /tmp/x"},
      {"unshare -r rm /tmp/x", "unshare -r safe-rm /tmp/x"},
      {"busybox rm -rf /tmp/x", "safe-rm -rf /tmp/x"},
      {"parallel rm ::: /tmp/a /tmp/b", "parallel safe-rm ::: /tmp/a /tmp/b"},
      {"strace -o /tmp/t.log rm /tmp/x", "strace -o /tmp/t.log safe-rm /tmp/x"},
      {"xargs rm -rf <<< /tmp/x", "xargs safe-rm -rf <<< /tmp/x"},
      {"FOO=1 rm /tmp/x", "FOO=1 safe-rm /tmp/x"},
      {"timeout -s KILL 30 rm -rf /tmp/x", "timeout -s KILL 30 safe-rm -rf /tmp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = h.hook(payload(c.in));
    EXPECT_EQ(r.code, 0) << r.err;
    Json a = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(a.is_object()) << r.out;
    EXPECT_EQ(a["hookSpecificOutput"]["permissionDecision"], "allow");
    EXPECT_EQ(a["hookSpecificOutput"]["updatedInput"]["command"], c.out);
  }
}

TEST_F(RmShapesE2e, UnresolvableDeletionsAreRefusedWithTheSafeRmForm) {
  for (const char* cmd : {
           "{rm,-rf,/tmp/x}",
           "/bin/r[m] -rf /tmp/x",
           "/??" "?/r? -rf /tmp/x",
           "rm${IFS}-rf${IFS}/tmp/x",
           "a=(rm -rf /tmp/x); \"${a[@]}\"",
           "set -- rm -rf /tmp/x; \"$@\"",
           "$(which rm) -rf /tmp/x",
           "su -c 'rm -rf /tmp/x'",
           "script -c 'rm -rf /tmp/x' /dev/null",
           "chroot / sh -c 'rm -rf /tmp/x'",
           "sh -c \"$(echo rm -rf /tmp/x)\"",
           "echo 'rm -rf /tmp/x' | sh",
           ". <(echo rm -rf /tmp/x)",
           "source /dev/stdin <<< \"$(echo rm -rf /tmp/x)\"",
           "env -S 'rm -rf /tmp/x'",
       }) {
    SCOPED_TRACE(cmd);
    auto r = h.hook(payload(cmd));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("use `safe-rm` instead (suggestion: safe-rm"), std::string::npos) << r.out;
  }
}

TEST_F(RmShapesE2e, LookAlikesStayAllowed) {
  for (const char* cmd : {
           "ls -la",
           "strace -o out.txt ls",
           "setsid ls",
           "parallel echo ::: a b",
           "echo hi | bash",
           "source venv/bin/activate",
           "$EDITOR notes.txt",
           "\"$PYTHON\" -m pytest -q",
           "[ -f x ] && cat x",
           "ls /bin/r*",
           "git rm --cached a.txt",
           "sh -c \"$(cat build.sh)\"",
           "echo $'\\x41'",
           "find . -name '*.rs'",
       }) {
    SCOPED_TRACE(cmd);
    auto r = h.hook(payload(cmd));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
