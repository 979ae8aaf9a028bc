/*
 * Covers the decisions around installing: which option combinations are accepted, how the outcome
 * is written as JSON, which releases a host is offered, and which service address and display name
 * remote help uses. Options pass through the real command-line parser first, so the checks see
 * what a typed command would give. The rest works on values built by hand and needs no network.
 */
#include "entry/multicall/installer.hpp"

#include <gtest/gtest.h>

#include "cli/args/parser_thread.hpp"
#include "entry/multicall/remote_assist.hpp"

namespace {

using namespace dorv::multicall;

// The program name is put in front, as the parser expects it. `value()` throws if the words do not
// parse, so each case must be valid for the parser and may fail only in the validation.
dorv::launch_options::InstallerOptions parse(std::vector<std::string> words) {
  words.insert(words.begin(), "dorv");
  return dorv::launch_options::installer_options(
      dorv::args::parse_from_on_parser_thread(std::move(words)).value());
}

TEST(InstallerOptions, ValidationTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"--installer", "--install-version", "2.8.78", "--verbose"},
       "--verbose cannot be combined with --installer"},
      {{"--installer", "--yes"}, "--yes requires --install-current or --install-version"},
      {{"--installer", "--installer-json"},
       "--installer-json requires --install-current or --install-version"},
      {{"--installer", "--installer-plan-json"},
       "--installer-plan-json requires --install-current or --install-version"},
      {{"--installer", "--install-version=2.8.78", "--installer-json", "-y"}, ""},
      {{"--installer", "--install-current", "--no-modify-path"}, ""},
      {{"--installer"}, ""},
  };
  for (const auto& c : cases) {
    // The result has two layers: an empty optional means this is no installer launch at all, as
    // with `-p x` below, while the inner value is either the chosen mode or the error.
    auto v = validate_installer_options(parse(c.args));
    ASSERT_TRUE(v);
    if (c.error.empty()) {
      EXPECT_TRUE(*v) << c.args.back();
    } else {
      EXPECT_EQ(v->error().message(), c.error);
    }
  }
  EXPECT_FALSE(validate_installer_options(parse({"-p", "x"})));
  auto interactive = validate_installer_options(parse({"--installer"}));
  EXPECT_TRUE(std::holds_alternative<InstallInteractive>(**interactive));
}

TEST(InstallerOutcomeDocument, CompactKeysInOrder) {
  // `reason` is left unset and must appear as `null`, so that the document has the same keys each
  // time. Quotes in the path are escaped, and one line break ends the text.
  InstallerOutcome o;
  o.status = "complete";
  o.exit_code = -3;
  o.version = "2.8.78";
  o.destination = "/home/u/.local/bin/\"dorv\"";
  o.binary_committed = true;
  EXPECT_EQ(installer_outcome_json(o),
            "{\"schema\":\"dorv-installer-result/v1\",\"status\":\"complete\",\"exit_code\":-3,"
            "\"version\":\"2.8.78\",\"destination\":\"/home/u/.local/bin/\\\"dorv\\\"\","
            "\"binary_committed\":true,\"activation_verified\":false,\"reason\":null}\n");
}

Release release(std::string version, std::vector<ReleaseAsset> assets) {
  return {std::move(version), std::move(assets)};
}
// The last two strings are fixed, since no check here looks at them.
ReleaseAsset asset(Os os, Arch arch, std::optional<LinuxVariant> v = std::nullopt) {
  return {os, arch, v, "a", "u"};
}

TEST(InstallerReleases, OnlyCompleteReleasesAndTheHostsAsset) {
  using enum Os;
  using enum Arch;
  std::vector<ReleaseAsset> all = {asset(Windows, X86_64),
                                   asset(Windows, Aarch64),
                                   asset(MacOs, X86_64),
                                   asset(MacOs, Aarch64),
                                   asset(Linux, X86_64, LinuxVariant::Gnu),
                                   asset(Linux, Aarch64, LinuxVariant::Gnu)};
  auto no_mac_arm = all;
  // Index 3 is the MacOs Aarch64 asset. Version 2.0.0 is then incomplete and is withheld even from
  // a Windows host whose own asset it has, which leaves 1.9.0.
  no_mac_arm.erase(no_mac_arm.begin() + 3);
  const std::vector<Release> releases = {release("2.0.0", no_mac_arm), release("1.9.0", all)};
  auto windows = complete_releases_for_host(releases, {X86_64, Windows, false});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].version, "1.9.0");
  // Only gnu assets: a host that allows gnu gets one, a host that does not gets nothing.
  EXPECT_EQ(complete_releases_for_host(releases, {X86_64, Linux, true}).size(), 1u);
  EXPECT_TRUE(complete_releases_for_host(releases, {X86_64, Linux, false}).empty());
  auto with_musl = all;
  // The static build is added last and is still chosen over the gnu one, so list order does not
  // decide.
  with_musl.push_back(asset(Linux, X86_64, LinuxVariant::StaticMusl));
  auto entry = host_release_entry({X86_64, Linux, true}, release("3.0.0", with_musl));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->asset.variant, LinuxVariant::StaticMusl);
}

TEST(RemoteOrigin, ServiceOrLoopbackOnly) {
  // Unset and blank both give the default service host. Outer spaces and a closing slash are
  // removed from an accepted address.
  EXPECT_EQ(*remote_origin(std::nullopt), std::string(kRemoteServiceHost));
  EXPECT_EQ(*remote_origin("   "), std::string(kRemoteServiceHost));
  EXPECT_EQ(*remote_origin("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(*remote_origin(" " + remote_service_origin() + "/ "), remote_service_origin());
  // For loopback the scheme, the numeric address and a port from 1 to 65535 are all required;
  // `localhost` by name is refused.
  for (const char* bad : {"http://127.0.0.1", "http://localhost:8080", "https://127.0.0.1:8080",
                          "http://127.0.0.1:0", "http://127.0.0.1:99999"})
    EXPECT_EQ(remote_origin(bad).error().message(),
              "DORV_CONNECT_URL must be " + remote_service_origin() + " or http://127.0.0.1:PORT")
        << bad;
  // The folder, the extension and a copy number such as ` (2)` are dropped.
  EXPECT_EQ(remote_display_name("/x/tovi-help-me (2).exe"), "tovi-help-me");
  EXPECT_EQ(remote_display_name("/x/dorv-remote.exe"), "dorv-remote");
}

}  // namespace
