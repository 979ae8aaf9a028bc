// The session inventory's view of API sessions: a busy one is alive only while the root process
// of its current turn runs as recorded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process_scan/scan.hpp"
#include "daemon/commands/commands.hpp"
#include "test_support/temp_dir.hpp"

namespace commands = dorv::daemon::commands;
namespace api = dorv::daemon::api_sessions;

TEST(SessionCensus, BusyApiSessionsAreStaleWithoutALiveTurnRoot) {
  dorv::test::TempDir state{"dorv-census"};
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t my_start = dorv::process_scan::process_start_secs(me).value_or(0);
  ASSERT_NE(my_start, 0u);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  auto session = [](std::string id, api::SessionState state,
                    std::optional<dorv::daemon::wire::ProcessIdentity> root) {
    api::SessionRecord r;
    r.id = std::move(id);
    r.state = state;
    r.current_turn_id = "t1";
    api::TurnRecord t;
    t.id = "t1";
    t.root_identity = root;
    r.turns.push_back(t);
    return r;
  };
  using S = api::SessionState;
  std::vector<api::SessionRecord> records = {
      session("idle-without-root", S::Idle, std::nullopt),
      session("running-live", S::Running, dorv::daemon::wire::ProcessIdentity{me, my_start}),
      session("running-unknown-start", S::Running, dorv::daemon::wire::ProcessIdentity{me, 0}),
      session("running-reused-pid", S::Running,
              dorv::daemon::wire::ProcessIdentity{me, my_start + 1}),
      session("running-without-root", S::Running, std::nullopt),
      session("interrupting-gone", S::Interrupting,
              dorv::daemon::wire::ProcessIdentity{static_cast<std::uint32_t>(gone), 0}),
  };
  auto other_turn =
      session("running-other-turn", S::Running, dorv::daemon::wire::ProcessIdentity{me, my_start});
  other_turn.current_turn_id = "t2";
  records.push_back(other_turn);

  const auto census = commands::collect_session_inventory(state.path(), records);
  EXPECT_EQ(census.stale_sessions,
            (std::vector<std::string>{"interrupting-gone", "running-other-turn",
                                      "running-reused-pid", "running-without-root"}));
  EXPECT_EQ(commands::collect_session_inventory(state.path()).stale_sessions,
            std::vector<std::string>{});
}
