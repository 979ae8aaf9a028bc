#include "remote/remote_connect/sudo.hpp"

#include <deque>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorv::remote_connect {
namespace {

struct FakeLeader : SudoLeader {
  std::vector<std::string>* written;
  std::deque<LeaderEvent>* events;
  bool fail_writes = false;
  FakeLeader(std::vector<std::string>* w, std::deque<LeaderEvent>* e) : written(w), events(e) {}
  bool write_all(std::string_view bytes) override {
    if (fail_writes) return false;
    written->emplace_back(bytes);
    return true;
  }
  std::optional<LeaderEvent> poll() override {
    if (events->empty()) return std::nullopt;
    auto e = events->front();
    events->pop_front();
    return e;
  }
};

struct FakeConsole : SudoConsole {
  std::vector<std::string> lines;
  bool hidden = true;
  bool held = false;
  int prompts = 0;
  void line(const std::string& t) override { lines.push_back(t); }
  void prompt(const std::string& t) override { lines.push_back("? " + t); }
  void hold_output(bool h) override { held = h; }
  void input_ended(bool) override {}
  bool open_hidden_prompt(std::uint8_t) override {
    ++prompts;
    return hidden;
  }
};

using K = LeaderEvent::Kind;
const nlohmann::json kRequest = {{"type", "sudo_request"}, {"request_id", "r1"}};

TEST(RemoteSudo, WithoutALeaderEveryRequestIsUnavailable) {
  SudoBlock b;
  FakeConsole con;
  auto e = handle_sudo_request(b, kRequest, true, true, con);
  EXPECT_EQ(e->dump(), R"({"type":"sudo_state","state":"unavailable","request_id":"r1"})");
  EXPECT_EQ(b.state, SudoState::idle);
  auto no_id =
      handle_sudo_request(b, {{"type", "sudo_request"}, {"request_id", 5}}, true, true, con);
  EXPECT_EQ(no_id->dump(), R"({"type":"sudo_state","state":"unavailable"})");
  auto drop = handle_sudo_drop(b, con);
  EXPECT_EQ((*drop)["state"], "dropped");
  EXPECT_EQ(con.lines.back(), "Sudo for your helper is off.");
}

struct Rig {
  std::vector<std::string> written;
  std::deque<LeaderEvent> events;
  SudoBlock b;
  FakeConsole con;
  Rig() { b.leader = std::make_unique<FakeLeader>(&written, &events); }
  Event step(LeaderEvent e) {
    events.push_back(e);
    return poll_sudo_leader(b, con);
  }
  Event type(std::string s) { return handle_sudo_input(b, s, con); }
};

TEST(RemoteSudo, ThirdRejectedPasswordIsDenied) {
  Rig r;
  auto e = handle_sudo_request(r.b, kRequest, true, true, r.con);
  EXPECT_EQ((*e)["state"], "prompting");
  EXPECT_TRUE(r.con.held);
  EXPECT_EQ(r.written.back(), "probe\n");
  EXPECT_FALSE(r.step({K::ask_consent}));
  EXPECT_EQ(r.con.lines.back(), "? Allow sudo for your helper? [y/N]");
  EXPECT_FALSE(r.type("y\n"));
  EXPECT_EQ(r.b.state, SudoState::awaiting_password);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_FALSE(r.type("wrong\r\n"));
    EXPECT_EQ(r.written.back(), "validate\nwrong\n");
    EXPECT_FALSE(r.step({K::rejected}));
    EXPECT_EQ(r.con.lines.back(),
              "Sorry, that password was not accepted (" + std::to_string(attempt) + " of 3).");
  }
  EXPECT_FALSE(r.type("wrong"));
  auto denied = r.step({K::rejected});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->dump(), R"({"type":"sudo_state","state":"denied","request_id":"r1"})");
  EXPECT_EQ(r.con.lines.back(), "Sudo was not enabled: the password was not accepted.");
  EXPECT_EQ(r.con.prompts, 3);
  EXPECT_FALSE(r.con.held);
  // The password never reached the console.
  for (auto& l : r.con.lines) EXPECT_EQ(l.find("wrong"), std::string::npos);
}

TEST(RemoteSudo, AcceptedThenAskedAgainAndReconciled) {
  Rig r;
  handle_sudo_request(r.b, kRequest, true, true, r.con);
  r.step({K::ask_consent});
  r.type("yes");
  r.type("secret");
  auto on = r.step({K::accepted, 1234});
  EXPECT_EQ(on->dump(), R"({"type":"sudo_state","state":"active","request_id":"r1","until":1234})");
  auto again = handle_sudo_request(r.b, {{"request_id", "r2"}}, true, true, r.con);
  EXPECT_EQ(again->dump(),
            R"({"type":"sudo_state","state":"active","request_id":"r2","until":1234})");
  Event stash;
  auto restated = reconcile_sudo(r.b, stash, nullptr);
  EXPECT_EQ((*restated)["state"], "active");
  // Idle with nothing stashed while the service still shows sudo: "dropped" with its id.
  SudoBlock idle;
  auto dropped =
      reconcile_sudo(idle, stash, {{"sudo", {{"state", "active"}, {"request_id", "r9"}}}});
  EXPECT_EQ(dropped->dump(), R"({"type":"sudo_state","state":"dropped","request_id":"r9"})");
  Event kept = sudo_state_event(std::string("r3"), "dropped", std::nullopt);
  EXPECT_EQ((*reconcile_sudo(idle, kept, nullptr))["request_id"], "r3");
  EXPECT_FALSE(kept);
}

TEST(RemoteSudo, DeclineCancelAndUnhideableTyping) {
  {
    Rig r;
    handle_sudo_request(r.b, kRequest, true, true, r.con);
    r.step({K::ask_consent});
    EXPECT_EQ((*r.type("\n"))["state"], "denied");
    EXPECT_EQ(r.con.lines.back(), "Sudo declined.");
  }
  {
    Rig r;
    handle_sudo_request(r.b, kRequest, true, true, r.con);
    r.step({K::ask_consent});
    r.type("y");
    EXPECT_EQ((*r.type("\r\n"))["state"], "denied") << "an empty password declines";
  }
  {
    Rig r;
    handle_sudo_request(r.b, kRequest, true, true, r.con);
    r.step({K::ask_consent});
    // A second request while one is in progress is ignored.
    EXPECT_FALSE(handle_sudo_request(r.b, kRequest, true, true, r.con));
    r.events.push_back({K::closed});
    cancel_sudo(r.b, r.con);
    EXPECT_EQ(r.con.lines.back(), "Sudo request cancelled.");
    EXPECT_EQ(r.b.state, SudoState::idle);
    EXPECT_FALSE(r.b.leader);
  }
  {
    Rig r;
    r.con.hidden = false;
    handle_sudo_request(r.b, kRequest, true, true, r.con);
    r.step({K::ask_consent});
    auto e = r.type("y");
    EXPECT_EQ((*e)["state"], "unavailable");
    EXPECT_EQ(r.con.lines.back(),
              "[dorv] Cannot hide typing on this terminal; sudo was not enabled.");
  }
  {
    Rig r;
    EXPECT_EQ((*handle_sudo_request(r.b, kRequest, true, false, r.con))["state"], "unavailable")
        << "no grant";
    EXPECT_EQ((*handle_sudo_request(r.b, kRequest, false, true, r.con))["state"], "unavailable")
        << "no terminal";
  }
}

}  // namespace
}  // namespace dorv::remote_connect
