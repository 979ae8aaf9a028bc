#include "sessions/secret_prompt/masked.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sessions/auth/secret_command.hpp"
#include "sessions/secret_prompt/doctor_prompt.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv;
using secret_prompt::PromptOutcome;

TEST(SecretPrompt, TimeoutAndSwitches) {
  using secret_prompt::parse_prompt_timeout;
  EXPECT_EQ(parse_prompt_timeout(std::nullopt).count(), 300);
  EXPECT_EQ(parse_prompt_timeout(" +45 ").count(), 45);
  EXPECT_EQ(parse_prompt_timeout("0").count(), 300);
  EXPECT_EQ(parse_prompt_timeout("abc").count(), 300);
  EXPECT_EQ(parse_prompt_timeout("-5").count(), 300);
  test::ScopedEnv a("DORV_TEST_NO_SECRET_UI", std::nullopt);
  test::ScopedEnv b("DORV_INTEGRATION_TESTS", std::nullopt);
  test::ScopedEnv c("PYTEST_CURRENT_TEST", std::nullopt);
  EXPECT_FALSE(secret_prompt::secret_ui_disabled());
  test::ScopedEnv d("PYTEST_CURRENT_TEST", "");
  EXPECT_TRUE(secret_prompt::secret_ui_disabled());
}

TEST(SecretPrompt, PaskArgumentsPerDestination) {
  cli::Options o;
  o.title = "Kimi key";
  o.label = "for the gateway";
  o.hint = "sk-...";
  o.multiline = true;
  o.vault = cli::VaultProvider::Kimi;
  auto v = secret_prompt::pask_arguments(o, fs::path("/opt/dorv"), false, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{
                    "request", "--title", "Kimi key", "--message", "for the gateway", "--hint",
                    "sk-...", "--multiline", "--to-command", "/opt/dorv", "secret",
                    "--internal-vault-stdin", "--title", "Kimi key", "--message", "for the gateway",
                    "--vault", "kimi", "--multiline"}));
  EXPECT_FALSE(secret_prompt::pask_arguments(o, std::nullopt, false, false));
  o.vault.reset();
  o.multiline = false;
  o.hint.reset();
  o.to_command = {"gh", "auth", "login"};
  EXPECT_EQ(*secret_prompt::pask_arguments(o, std::nullopt, false, false),
            (std::vector<std::string>{"request", "--title", "Kimi key", "--message",
                                      "for the gateway", "--to-command", "gh", "auth", "login"}));
}

TEST(SecretPrompt, VaultDownloadUrl) {
  using secret_prompt::doctor_prompt::check_vault_download_url;
  const std::string ok = "https://github.com/kavrin/pask/releases/download/v0.1.1/pask-linux";
  EXPECT_TRUE(check_vault_download_url(ok, "0.1.1", true));
  EXPECT_TRUE(check_vault_download_url(secret_prompt::doctor_prompt::kPinnedUrl, "0.1.1", true));
  struct Case {
    std::string url;
    bool strict;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"not a url", true, "invalid pask download URL"},
      {"http://github.com/kavrin/pask/releases/download/v0.1.1/x", true,
       "unapproved pask download URL"},
      {"https://github.com/kavrin/pask/releases/download/v0.1.0/x", true,
       "unapproved pask download URL"},
      {"https://github.com/other/pask/releases/download/v0.1.1/x", true,
       "unapproved pask download URL"},
      {"https://objects.githubusercontent.com/x", true, "unapproved pask download URL"},
      {"https://objects.githubusercontent.com/x", false, nullptr},
      {"https://evil.example/kavrin/pask/releases/download/v0.1.1/x", false,
       "unapproved pask download URL"},
  };
  for (const auto& c : cases) {
    auto r = check_vault_download_url(c.url, "0.1.1", c.strict);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
  }
  EXPECT_TRUE(secret_prompt::doctor_prompt::started_by_credential_client("/usr/bin/git"));
  EXPECT_TRUE(secret_prompt::doctor_prompt::started_by_credential_client(
      "/usr/lib/git-core/git-remote-https"));
  EXPECT_TRUE(secret_prompt::doctor_prompt::started_by_credential_client("/usr/bin/sudo"));
  EXPECT_FALSE(secret_prompt::doctor_prompt::started_by_credential_client("/bin/bash"));
}

namespace {
// A stand-in `pask` on PATH that exits with the code written in `code` (or sleeps).
struct FakePask {
  test::TempDir dir{"dorv-pask"};
  test::ScopedEnv path{"PATH", (dir.path()).string() + ":/usr/bin:/bin"};
  test::ScopedEnv ui{"DORV_TEST_NO_SECRET_UI", std::nullopt};
  test::ScopedEnv it{"DORV_INTEGRATION_TESTS", std::nullopt};
  test::ScopedEnv py{"PYTEST_CURRENT_TEST", std::nullopt};
  explicit FakePask(const std::string& body) {
    fs::path p = dir.path() / "pask";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << (dir.path() / "args").string() << "\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
};
}  // namespace

TEST(SecretPrompt, RunMaskedPromptMapsThePaskExit) {
  cli::Options o;
  o.title = "Acme deploy token";
  o.label = "to publish";
  o.to_file = "/tmp/never-written";
  struct Case {
    const char* body;
    PromptOutcome outcome;
  } cases[] = {{"exit 0", PromptOutcome::Stored},
               {"exit 3", PromptOutcome::Cancelled},
               {"exit 1", PromptOutcome::DeliveryFailed}};
  for (const auto& c : cases) {
    FakePask pask(c.body);
    EXPECT_EQ(secret_prompt::run_masked_prompt(o), c.outcome) << c.body;
  }
  {
    FakePask pask("sleep 30");
    test::ScopedEnv t("DORV_SECRET_PROMPT_TIMEOUT_SECS", "1");
    EXPECT_EQ(secret_prompt::run_masked_prompt(o), PromptOutcome::TimedOut);
  }
  {
    FakePask pask("exit 0");
    test::ScopedEnv off("DORV_TEST_NO_SECRET_UI", "1");
    EXPECT_EQ(secret_prompt::run_masked_prompt(o), PromptOutcome::Unavailable);
    EXPECT_FALSE(fs::exists(pask.dir.path() / "args"));
  }
}

TEST(SecretCommand, SinksInputsAndMessages) {
  cli::Options o;
  EXPECT_EQ(auth::describe_secret_sink(o), "Return to the requesting authentication tool");
  o.to_command = {"gh", "auth"};
  EXPECT_EQ(auth::describe_secret_sink(o), "Send to gh");
  o.vault = cli::VaultProvider::Openrouter;
  EXPECT_EQ(auth::describe_secret_sink(o), "Send to gh");
  o.to_command.clear();
  EXPECT_EQ(auth::describe_secret_sink(o), "Store in the native credential vault");
  o.to_file = "/x/y";
  EXPECT_EQ(auth::describe_secret_sink(o), "Store in /x/y");
  EXPECT_FALSE(auth::check_secret_input("", false));
  EXPECT_FALSE(auth::check_secret_input("abc\n", false));
  EXPECT_FALSE(auth::check_secret_input(std::string("a\0b", 3), true));
  EXPECT_TRUE(auth::check_secret_input("-----BEGIN\nkey\n-----END", true));
  EXPECT_TRUE(auth::check_secret_input(std::string(1'048'576, 'k'), false));
  EXPECT_FALSE(auth::check_secret_input(std::string(1'048'577, 'k'), false));
  EXPECT_EQ(auth::outcome_message(PromptOutcome::DeliveryFailed),
            "Could not deliver the credential to the requested sink.");
  EXPECT_EQ(auth::outcome_message(static_cast<PromptOutcome>(7)),
            "Could not deliver the credential to the requested sink.");
  EXPECT_TRUE(auth::outcome_message(PromptOutcome::Unavailable)
                  .starts_with("pask is unavailable or could not prompt."));
}
