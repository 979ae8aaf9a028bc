/*
 * Exercises a guard that limits how often image files are opened, both per file and per session,
 * and answers with nothing, an advisory or a refusal. Most cases repeat check_image_view against
 * one GuardSession, whose state folder carries the counts from call to call, so the order of the
 * reads is part of each test. The limits are lowered through environment variables to reach a
 * verdict in few calls. The last case calls the key and recording functions directly.
 */
#include "guards/block_bad_cmd_image_view/image_view.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_image_view {
namespace {

using test::GuardSession;
const std::optional<std::string> kSession = std::string("img");

// The content is a repeated byte, not a real image, so the guard is shown to go by name and size.
// Different fill characters give different contents, and the default of 9000 bytes lies above the
// size below which files are ignored.
std::string png(const GuardSession& s, const std::string& name, char fill,
                std::size_t size = 9000) {
  auto p = std::filesystem::path(s.cwd()) / name;
  std::ofstream(p) << std::string(size, fill);
  return p.string();
}

// Puts the kind of verdict in front of its text, so a test can compare the kind alone through the
// first seven characters.
std::string verdict(const ImageViewVerdict& v) {
  if (auto* a = std::get_if<ImageAdvisory>(&v)) return "advise:" + a->text;
  if (auto* r = std::get_if<ImageRefusal>(&v)) return "refuse:" + r->text;
  return "none";
}

TEST(ImageViewGuard, PerFileBudget) {
  GuardSession s;
  png(s, "shot.png", 'a');
  nlohmann::ordered_json in{{"file_path", "shot.png"}};
  std::vector<std::string> v;
  // Index i holds view i + 1. Views 1 to 6 are silent, view 7 advises with 12 - 7 = 5 views left,
  // view 12 warns that the next one asks, and view 13 is refused. View 14 passes because the
  // refusal is given once.
  for (int i = 0; i < 14; ++i)
    v.push_back(verdict(check_image_view("Read", &in, kSession, s.cwd())));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], "none") << i;
  EXPECT_EQ(v[6].rfind("advise:[dorv image-view] frame 7 of `shot.png` this session.", 0), 0u);
  EXPECT_NE(v[6].find("5 more views before dorv asks once."), std::string::npos);
  EXPECT_NE(v[11].find("The next view of this file asks once before it runs."), std::string::npos);
  // The 96 KB agrees with 12 earlier views at 8 whole KB each, as 9000 bytes is a little under 9
  // KB.
  EXPECT_EQ(v[12].rfind("refuse:[dorv image-view] `shot.png` has now been opened 13 times this "
                        "session (limit 12). The earlier frames are still in context \u2014 about "
                        "96 KB",
                        0),
            0u)
      << v[12];
  EXPECT_EQ(v[13], "none");
}

TEST(ImageViewGuard, SessionBudgetCountsDistinctContents) {
  GuardSession s;
  // The limit per file is raised to 100 so that only the session limit of 4 can refuse. Six files
  // with different contents make the fifth the first one over it, and the sixth passes after that
  // single refusal.
  test::ScopedEnv read_limit("DORV_IMAGE_READ_LIMIT", "100");
  test::ScopedEnv session_limit("DORV_IMAGE_SESSION_LIMIT", "4");
  std::vector<std::string> v;
  for (int i = 0; i < 6; ++i) {
    nlohmann::ordered_json in{
        {"file_path", png(s, "f" + std::to_string(i) + ".PNG", char('a' + i))}};
    v.push_back(verdict(check_image_view("Read", &in, kSession, s.cwd())));
  }
  EXPECT_EQ(v[3], "none");
  EXPECT_EQ(
      v[4].rfind("refuse:[dorv image-view] `f4.PNG` would be image frame 5 of this session", 0), 0u)
      << v[4];
  EXPECT_EQ(v[5], "none");
  // The same content under another path is one frame.
  nlohmann::ordered_json same{{"file_path", png(s, "copy.png", 'a')}};
  EXPECT_EQ(verdict(check_image_view("Read", &same, kSession, s.cwd())), "none");
}

TEST(ImageViewGuard, WhatIsLookedAt) {
  GuardSession s;
  test::ScopedEnv read_limit("DORV_IMAGE_READ_LIMIT", "1");
  // 8191 bytes is one short of 8 KiB. With a limit of 1, a counted file would be refused on its
  // second read, so three silent reads show that neither this file nor the text file is counted.
  png(s, "small.png", 'a', 8191);
  png(s, "notes.txt", 'a');
  nlohmann::ordered_json small{{"file_path", "small.png"}}, text{{"file_path", "notes.txt"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verdict(check_image_view("Read", &small, kSession, s.cwd())), "none");
    EXPECT_EQ(verdict(check_image_view("Read", &text, kSession, s.cwd())), "none");
  }
  // The file lies in the home folder, not in the working folder, so the refusal on the second read
  // proves that "~" was expanded.
  std::ofstream(s.home() / "home.png") << std::string(9000, 'z');
  nlohmann::ordered_json tilde{{"file_path", "~/home.png"}};
  EXPECT_EQ(verdict(check_image_view("Read", &tilde, kSession, s.cwd())), "none");
  EXPECT_EQ(verdict(check_image_view("Read", &tilde, kSession, s.cwd())).substr(0, 7), "refuse:");
  test::ScopedEnv off("DORV_IMAGE_READ_LIMIT", "0");
  EXPECT_EQ(verdict(check_image_view("Read", &tilde, kSession, s.cwd())), "none");
}

// A path whose written last part is not the file name it reaches still counts: "x.png/." and
// "x.png/" name the image, "." names a folder, and upper-case extensions are images too.
TEST(ImageViewGuard, TheNameCheckSeesThePathTheGuardBuilds) {
  GuardSession s;
  test::ScopedEnv read_limit("DORV_IMAGE_READ_LIMIT", "1");
  png(s, "dot.png", 'a');
  png(s, "slash.png", 'b');
  png(s, "UPPER.PNG", 'c');
  png(s, "dot.rs", 'd');
  struct Case {
    const char* raw;
    const char* second;  // the verdict of the second read
  } cases[] = {
      {"dot.png/.", "refuse:"},  {"./slash.png/", "refuse:"}, {"UPPER.PNG", "refuse:"},
      {"dot.rs", "none"},        {".", "none"},               {"..", "none"},
      {"dot.png/./", "none"},  // counted with "dot.png/." above: the same file
  };
  // With a limit of 1, the second read is refused exactly when the path counts as an image. The
  // rows share one session: "dot.png/./" is silent because the first row already used up the
  // refusal for that file, so it must stay after it.
  for (const auto& c : cases) {
    nlohmann::ordered_json in{{"file_path", c.raw}};
    (void)check_image_view("Read", &in, kSession, s.cwd());
    EXPECT_EQ(verdict(check_image_view("Read", &in, kSession, s.cwd())).substr(0, 7), c.second)
        << c.raw;
  }
}

TEST(ImageViewGuard, StateKeysAreFullDigests) {
  GuardSession s;
  auto p = png(s, "a.png", 'q');
  auto key = frame_key(p, 9000);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  // The file on disk has 9000 bytes, so it is the size passed in, 8 MiB plus one, that yields no
  // key.
  EXPECT_EQ(frame_key(p, 8388609), std::nullopt);
  EXPECT_TRUE(record_view(s.state(), "k", p, key, 9000, 100, 12, 24));
  // Each state file is named by a digest of 64 characters plus a suffix of five, so a shortened
  // digest would fail here.
  for (auto& e : std::filesystem::directory_iterator(s.state() / "image-view-guard"))
    EXPECT_EQ(e.path().filename().string().size(), 64u + 5u);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_image_view
