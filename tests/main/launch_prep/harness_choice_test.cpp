// The launch preparation in this process: a bare interactive launch picks the only installed
// harness without a prompt and remembers it; with none installed nothing is picked.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/args/parser_thread.hpp"
#include "main/main/launch_prep.hpp"
#include "settings/settings/accessors.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using dorv::launch_plan::HarnessKind;
using dorv::launch_plan::ModelProvider;

// Route planning stays offline: a closed loopback port for the model manifest, no server settings.
struct Offline {
  dorv::test::ScopedEnv manifest{"DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"};
  dorv::test::ScopedEnv server{"DORV_SERVER_SETTINGS", "0"};
};

dorv::args::Args bare() {
  return dorv::args::parse_from_on_parser_thread({"dorv"}).value();
}

TEST(LaunchPreparation, TheOnlyInstalledHarnessIsPickedAndRemembered) {
  Offline offline;
  dorv::test::TempHome home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "codex") << "#!/bin/sh\n";
  fs::permissions(bin / "codex", fs::perms::owner_all);
  dorv::test::ScopedEnv path("PATH", bin.string());
  const dorv::main::PrepareIo terminal{true, true, -1, -1};
  auto a = bare();
  auto c = dorv::main::prepare_launch(a, terminal);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->harness(), HarnessKind::Codex);
  EXPECT_EQ(c->provider(), ModelProvider::Codex);
  EXPECT_EQ(*dorv::settings::launcher_last_harness(), HarnessKind::Codex);

  // Not at a terminal: no pick, the built-in default.
  auto b = bare();
  auto d = dorv::main::prepare_launch(b, {false, false, -1, -1});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->harness(), HarnessKind::Claude);
}

TEST(LaunchPreparation, NothingInstalledPicksNothing) {
  Offline offline;
  dorv::test::TempHome home;
  dorv::test::ScopedEnv path("PATH", (home.path() / "empty").string());
  auto a = bare();
  auto c = dorv::main::prepare_launch(a, {true, true, -1, -1});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->harness(), HarnessKind::Claude);
  EXPECT_FALSE(*dorv::settings::launcher_last_harness());
}

}  // namespace
