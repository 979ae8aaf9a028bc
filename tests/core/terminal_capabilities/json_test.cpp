#include <gtest/gtest.h>

#include "core/terminal_capabilities/json.hpp"

namespace tc = dorv::terminal_capabilities;
using namespace ravelproc::pty;

TEST(TerminalCapabilitiesJson, WriteAndReadBack) {
  TerminalCapabilities c;
  c.is_tty = true;
  c.graphics.protocols.push_back({GraphicsProtocol::Kitty,
                                  CapabilityStatus::Supported,
                                  "KITTY_WINDOW_ID",
                                  CapabilitySource::StrongHostSignal,
                                  {"tmux"}});
  c.graphics.preferred = GraphicsProtocol::Kitty;
  const std::string text = tc::to_json_text(c);
  EXPECT_EQ(text,
            "{\"is_tty\":true,\"term\":null,\"terminal_program\":null,\"graphics\":{\"protocols\":"
            "[{\"protocol\":\"kitty\",\"status\":\"supported\",\"evidence\":\"KITTY_WINDOW_ID\","
            "\"source\":\"strong-host-signal\",\"risks\":[\"tmux\"]}],\"preferred\":\"kitty\"}}");
  auto back = tc::from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(TerminalCapabilitiesJson, ReaderRules) {
  auto minimal = tc::from_json_text(R"({"graphics":{"protocols":[]},"is_tty":false,"x":1})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_FALSE(minimal->term);
  EXPECT_FALSE(minimal->graphics.preferred);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"graphics":{"protocols":[]}})", "missing field `is_tty`"},
      {R"({"is_tty":true})", "missing field `graphics`"},
      {R"({"is_tty":true,"graphics":{}})", "missing field `protocols`"},
      {R"({"is_tty":true,"term":"a","term":"b","graphics":{"protocols":[]}})",
       "duplicate field `term`"},
      {R"({"is_tty":true,"graphics":{"protocols":[],"preferred":"Kitty"}})",
       "unknown variant `Kitty`"},
      {R"({"is_tty":1,"graphics":{"protocols":[]}})", "invalid type"},
      {R"([true,null,null,{"protocols":[]}])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = tc::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}
