#include "guards/worktrees/consent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::worktrees {
namespace {

TEST(WorktreeConsent, PromptsAllowDeclineOrDecideNothing) {
  using V = PromptVerdict;
  struct Case {
    const char* prompt;
    V want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"use worktrees", V::allowed},
           {"please don't use worktrees", V::declined},
           {"no worktrees for this", V::declined},
           {"worktrees are fine", V::allowed},
           {"worktrees, ok", V::allowed},
           {"do it in a worktree", V::allowed},
           {"please implement this in a worktree", V::allowed},
           {"spawn a subagent to fix it in a worktree", V::allowed},
           {"do it in a worktree branch", V::allowed},
           {"now do it in a worktree", V::undecided},
           {"Use work trees!", V::allowed},
           {"use a Work-Tree", V::allowed},
           {"use worktrees. actually, don't use worktrees", V::allowed},
           {"don't use worktrees; use worktrees", V::declined},
           {"I read about worktrees", V::undecided},
           // The typographic apostrophe negates like the plain one.
           {"don\u2019t use worktrees", V::declined},
           {"we shouldn\u2019t use worktrees", V::declined},
           {"DON\u2019T USE WORKTREES", V::declined},
       })
    EXPECT_EQ(classify_prompt(c.prompt), c.want) << c.prompt;
}

TEST(WorktreeConsent, RequestsAndTheGate) {
  nlohmann::ordered_json iso = {{"isolation", "worktree"}};
  nlohmann::ordered_json other = {{"isolation", "Worktree"}};
  EXPECT_TRUE(is_worktree_request("EnterWorktree", nullptr));
  EXPECT_TRUE(is_worktree_request("Task", &iso));
  EXPECT_FALSE(is_worktree_request("Task", &other));
  EXPECT_FALSE(is_worktree_request("Agent", nullptr));
  EXPECT_FALSE(is_worktree_request("Bash", &iso));

  test::TempDir dir;
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", dir.path().string());
  test::ScopedEnv unsafe("DORV_UNSAFE_MODE", std::nullopt);
  test::ScopedEnv allow("DORV_ALLOW_WORKTREES", " 1");
  {
    test::ScopedEnv gate("DORV_WORKTREE_GATE", std::nullopt);
    EXPECT_EQ(check_worktree_consent("s1", nullptr), std::nullopt);
  }
  test::ScopedEnv gate("DORV_WORKTREE_GATE", "1");
  std::optional<nlohmann::ordered_json> flag;
  FlagGet get =
      [&](const std::string&, const std::string& id,
          const std::string& key) -> common::Result<std::optional<nlohmann::ordered_json>> {
    EXPECT_EQ(id, "s1");
    EXPECT_EQ(key, "worktrees");
    return flag;
  };
  auto refused = check_worktree_consent("s1", get);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("the user has not allowed them in this session"), std::string::npos);
  // The refusal never hands the agent words to repeat.
  EXPECT_EQ(refused->find("use worktrees"), std::string::npos) << *refused;
  EXPECT_NE(check_worktree_consent(std::nullopt, get)->find("names no session"), std::string::npos);
  flag = nlohmann::ordered_json(true);
  EXPECT_EQ(check_worktree_consent("s1", get), std::nullopt);
  flag = nlohmann::ordered_json("true");
  EXPECT_TRUE(check_worktree_consent("s1", get));
}

TEST(WorktreeConsent, OnlyTheAgentsOwnHookRecordsAnAllowance) {
  std::vector<std::pair<std::string, bool>> sets;
  FlagSet set = [&](const std::string&, const std::string& id, const std::string& key,
                    const nlohmann::ordered_json& v) -> common::Result<void> {
    EXPECT_EQ(key, "worktrees");
    sets.push_back({id, v.get<bool>()});
    return {};
  };
  test::TempDir dir;
  auto payload = [](std::string prompt, std::string id) {
    return nlohmann::ordered_json{{"session_id", id}, {"prompt", prompt}}.dump();
  };
  record_consent_in(dir.path(), payload("use worktrees", "s1"), set,
                    [] { return false; });  // piped in
  EXPECT_TRUE(sets.empty());
  record_consent_in(dir.path(), payload("use worktrees", "s1"), set, [] { return true; });
  record_consent_in(dir.path(), payload("don't use worktrees", "s2"), set, [] { return false; });
  record_consent_in(dir.path(), payload("use worktrees", "a.b"), set, [] { return true; });
  record_consent_in(dir.path(), payload("use worktrees", std::string(129, 'a')), set,
                    [] { return true; });
  record_consent_in(dir.path(), payload("hello", "s3"), set, [] { return true; });
  record_consent_in(dir.path(), "{not json", set, [] { return true; });
  EXPECT_EQ(sets, (std::vector<std::pair<std::string, bool>>{{"s1", true}, {"s2", false}}));

  // Process trees: dorv (launch) -> claude -> sh -> dorv hook, stdin from the agent.
  auto node = [](std::uint32_t ppid, std::string comm, bool dorv,
                 std::optional<std::string> in = std::nullopt, std::vector<std::string> w = {}) {
    return ProcNode{ppid, std::move(comm), dorv, std::move(in), std::move(w)};
  };
  std::map<std::uint32_t, ProcNode> real{{10, node(1, "dorv", true)},
                                         {11, node(10, "claude", false, {}, {"pipe:[7]"})},
                                         {12, node(11, "sh", false)},
                                         {13, node(12, "dorv", true, "pipe:[7]")}};
  EXPECT_TRUE(is_agent_hook_process(real, 13));
  auto sock = real;
  sock[13].stdin_link = "socket:[9]";
  EXPECT_TRUE(is_agent_hook_process(sock, 13));
  // `echo {...} | dorv` from the agent's shell: the pipe's writer is not the agent.
  auto piped = real;
  piped[12].comm = "bash";
  piped[13].stdin_link = "pipe:[8]";
  piped[14] = node(12, "bash", false, {}, {"pipe:[8]"});
  EXPECT_FALSE(is_agent_hook_process(piped, 13));
  // A program the agent ran feeds the hook: its parent chain does not reach the launch directly.
  auto program = real;
  program[12] = node(15, "python3", false, {}, {"pipe:[7]"});
  program[15] = node(11, "bash", false);
  EXPECT_FALSE(is_agent_hook_process(program, 13));
  auto file = real;
  file[13].stdin_link = "/tmp/payload.json";
  EXPECT_FALSE(is_agent_hook_process(file, 13));
  // This test process was not started as a hook.
  EXPECT_FALSE(is_agent_hook_process(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace dorv::worktrees

TEST(SameProgram, OneBuildInTwoFilesCountsAndOtherFilesDoNot) {
  // A launch runs from its executable's aside copy while its hooks run the version image: two
  // files of one build must count as the same program.
  dorv::test::TempDir dir("dorv-same-program");
  const auto copy = dir.path() / "true-copy";
  std::filesystem::copy_file("/bin/true", copy);
  std::ofstream(dir.path() / "text") << "not a program\n";
  EXPECT_TRUE(dorv::worktrees::same_program("/bin/true", "/bin/true"));
  EXPECT_TRUE(dorv::worktrees::same_program("/bin/true", copy));
  EXPECT_FALSE(dorv::worktrees::same_program("/bin/true", "/bin/false"));
  EXPECT_FALSE(dorv::worktrees::same_program("/bin/true", dir.path() / "text"));
  EXPECT_FALSE(dorv::worktrees::same_program(dir.path() / "text", dir.path() / "text2"));
  EXPECT_FALSE(dorv::worktrees::same_program("/bin/true", dir.path() / "missing"));
}
