#include <gtest/gtest.h>

#include <thread>

#include "test_support/temp_dir.hpp"
#include "ui/toast/compositor/compositor.hpp"
#include "ui/toast/compositor/overlay_thread.hpp"
#include "ui/toast/raster/raster.hpp"
#include "ui/toast/statusline/command.hpp"

namespace tc = dorv::toast::compositor;
namespace sl = dorv::toast::statusline;
using namespace std::chrono_literals;

namespace {

const tc::MonoTime t0{5000s};

tc::Toast toast(std::string key, std::string text,
                tc::ToastSeverity sev = tc::ToastSeverity::info) {
  return {std::move(key), std::move(text), t0, std::nullopt, sev};
}

struct Overlay {
  std::shared_ptr<tc::ToastQueue> queue = std::make_shared<tc::ToastQueue>();
  tc::ToastCompositor c;
  explicit Overlay(tc::ToastTier tier, tc::ToastFallback fallback = tc::ToastFallback::Title,
                   std::uint16_t rows = 24, std::uint16_t cols = 80,
                   std::shared_ptr<sl::StatusPublisher> publisher = nullptr)
      : c(config(tier, fallback, rows, cols, std::move(publisher))) {}
  tc::OverlayConfig config(tc::ToastTier tier, tc::ToastFallback fallback, std::uint16_t rows,
                           std::uint16_t cols, std::shared_ptr<sl::StatusPublisher> publisher) {
    tc::OverlayConfig cfg;
    cfg.fallback = fallback;
    cfg.publisher = std::move(publisher);
    cfg.queue = queue;
    cfg.image_id = tc::overlay_image_id(0x1234);
    cfg.rows = rows;
    cfg.cols = cols;
    cfg.affordances = true;
    cfg.tier = tier;
    return cfg;
  }
  void post(tc::Toast t) { queue->post(tc::Upsert{std::move(t)}); }
};

bool has(const std::string& s, std::string_view what) {
  return s.find(what) != std::string::npos;
}

}  // namespace

TEST(ToastCompositor, TextRowsShowTheirTextInCellsWithTheCloseBoxAtTheEnd) {
  struct Case {
    std::string text;
    std::uint16_t cols;
    std::uint16_t width;
    std::string shown;  // between the leading space and the close glyph
  };
  const Case cases[] = {
      {"hello", 80, 10, "hello  "},
      {std::string(100, 'x'), 40, 38, std::string(32, 'x') + "\u2026  "},
      {"\xe6\x97\xa5\xe6\x9c\xac", 80, 9, "\xe6\x97\xa5\xe6\x9c\xac  "},  // two wide: four cells
      {"a\x1b]52;c;aGk=\x07z", 80, 17, "a]52;c;aGk=z  "},  // no control reaches the screen
  };
  for (const auto& c : cases) {
    const auto r = tc::text_row_rect(c.text, 24, c.cols);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->width, c.width) << c.text;
    EXPECT_EQ(r->col, c.cols - c.width - 1) << c.text;
    const auto bytes = tc::render_text_row(toast("k", c.text), *r);
    const auto body = bytes.substr(bytes.find('m') + 2);  // after the colour and the space
    EXPECT_EQ(body.substr(0, body.find("\u2715")), c.shown) << c.text;
    EXPECT_FALSE(has(body, "\x1b]")) << c.text;
  }
  EXPECT_FALSE(tc::text_row_rect("x", 2, 80));
  EXPECT_FALSE(tc::text_row_rect("x", 24, 23));
}

TEST(ToastCompositor, ATextRowIsDrawnOnTheAlternateScreenAndTheAgentsCellsComeBack) {
  Overlay o(tc::ToastTier::TextCells);
  auto now = t0;
  o.c.process_child_output(
      "\x1b[?1049h\x1b[H" + std::string(60, '.') + "under the toast row!\x1b[5;3H", now);
  o.post(toast("a", "build finished", tc::ToastSeverity::warn));
  const auto frame = o.c.tick(now += 100ms);
  ASSERT_TRUE(has(frame, "build finished")) << testing::PrintToString(frame);
  EXPECT_TRUE(has(frame, "\x1b[0;38;5;232;48;5;214m"));
  // The drawing is wrapped: cursor hidden, then back where the agent left it and shown.
  EXPECT_EQ(frame.rfind("\x1b[?25l", 0), 0u);
  EXPECT_TRUE(frame.ends_with("\x1b[m\x1b[5;3H\x1b[?25h")) << testing::PrintToString(frame);
  o.queue->post(tc::Remove{"a"});
  const auto gone = o.c.tick(now += 100ms);
  EXPECT_TRUE(has(gone, "under the toast row\x1b")) << testing::PrintToString(gone);
  EXPECT_FALSE(has(gone, "build finished"));
  // A toast posted again unchanged draws nothing new.
  o.post(toast("b", "same"));
  EXPECT_FALSE(o.c.tick(now += 100ms).empty());
  o.post(toast("b", "same"));
  EXPECT_TRUE(o.c.tick(now += 100ms).empty());
}

TEST(ToastCompositor, ThePrimaryScreenFallsBackToTheTitlePushedAndPoppedOnce) {
  Overlay o(tc::ToastTier::TextCells, tc::ToastFallback::Title);
  auto now = t0;
  o.post(toast("a", "first"));
  auto f1 = o.c.tick(now += 100ms);
  EXPECT_EQ(f1, "\x1b[22;0t\x1b]2;dorv \u00b7 first\x07");
  o.post(toast("a", "second\x1b]0;evil"));
  auto f2 = o.c.tick(now += 100ms);
  EXPECT_EQ(f2, "\x1b]2;dorv \u00b7 second]0;evil\x07");
  o.queue->post(tc::Remove{"a"});
  EXPECT_EQ(o.c.tick(now += 100ms), "\x1b[23;0t");
  EXPECT_TRUE(o.c.final_erase().empty());
}

TEST(ToastCompositor, AFrameWaitsForASafeMoment) {
  Overlay o(tc::ToastTier::TextCells);
  auto now = t0;
  o.c.process_child_output("\x1b[?1049h", now);
  o.post(toast("a", "waits"));
  // Inside an escape sequence, inside a character, or with the cursor in the last column.
  for (std::string_view cut : {"\x1b[3", "\xe6\x97", "\x1b[1;80H"}) {
    Overlay p(tc::ToastTier::TextCells);
    p.c.process_child_output("\x1b[?1049h", now);
    p.post(toast("a", "waits"));
    EXPECT_FALSE(has(p.c.process_child_output(cut, now), "waits")) << testing::PrintToString(cut);
    EXPECT_FALSE(has(p.c.tick(now + 100ms), "waits"));
    EXPECT_TRUE(has(p.c.process_child_output("1m\xa5\x1b[2;1H", now + 200ms), "waits"))
        << testing::PrintToString(cut);
  }
  // Synchronized output holds drawing back for 250 ms, then it draws anyway.
  o.c.process_child_output("\x1b[?2026h", now);
  EXPECT_TRUE(o.c.tick(now += 100ms).empty());
  EXPECT_TRUE(o.c.tick(now += 100ms).empty());
  EXPECT_TRUE(has(o.c.tick(now += 200ms), "waits"));
}

TEST(ToastCompositor, OutputOverATextRowRepaintsItFirst) {
  Overlay o(tc::ToastTier::TextCells);
  auto now = t0;
  o.c.process_child_output("\x1b[?1049h\x1b[Hunderneath", now);
  o.post(toast("a", "row"));
  ASSERT_TRUE(has(o.c.tick(now += 100ms), "row"));
  const auto out = o.c.process_child_output("MORE", now += 10ms);
  const auto at = out.find("MORE");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.find("\x1b[0m\x1b["), std::string::npos);
  EXPECT_LT(out.find("X"), at);  // the erase of the row's cells comes before the agent's bytes
  // Under synchronized output the row cannot be taken off cell by cell: the whole screen is
  // repainted from the shadow at the next safe frame instead.
  o.c.process_child_output("\x1b[?2026h", now += 10ms);
  o.queue->post(tc::Upsert{toast("a", "row two")});
  o.c.tick(now += 10ms);
  ASSERT_TRUE(has(o.c.tick(now += 300ms), "row two"));
  const auto held = o.c.process_child_output("x", now += 10ms);
  EXPECT_FALSE(has(held, "\x1b[24;1H"));
  EXPECT_TRUE(has(o.c.process_child_output("\x1b[?2026l", now += 10ms), "\x1b[24;1H"));
}

TEST(ToastCompositor, TheStatusFileFallbackMirrorsTheCpuToastAndCarriesTheMainOne) {
  dorv::test::TempDir dir;
  auto pub = sl::create_status_publisher(dir.path() / "1.json", "provider");
  Overlay o(tc::ToastTier::Fallback, tc::ToastFallback::StatusFile, 24, 80, pub);
  auto now = t0;
  o.post(toast("cpu", "CPU 4.0x", tc::ToastSeverity::alert));
  o.post(toast("x", "main text"));
  EXPECT_TRUE(o.c.tick(now += 100ms).empty());  // nothing in the grid
  const auto shown = sl::current_toast(pub->path(), 1);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->text == "CPU 4.0x" || shown->text == "main text") << shown->text;
  o.queue->post(tc::Remove{"cpu"});
  o.queue->post(tc::Remove{"x"});
  o.c.tick(now += 100ms);
  EXPECT_FALSE(sl::current_toast(pub->path(), 1));
}

TEST(ToastCompositor, KittyImagesAreSentOnceAndPlacedAgain) {
  if (!dorv::toast::raster::font_loaded()) GTEST_SKIP() << "no FreeType or DejaVu Sans Mono";
  Overlay o(tc::ToastTier::Kitty);
  auto now = t0;
  const auto id = std::to_string(tc::overlay_image_id(0x1234));
  o.post(toast("a", "kitty toast"));
  const auto first = o.c.tick(now += 100ms);
  EXPECT_TRUE(has(first, "a=t,f=100")) << "transmitted";
  EXPECT_TRUE(has(first, "\x1b_Ga=p,i=" + id + ",p=1,"));
  const auto again = o.c.process_child_output("text", now += 10ms);
  EXPECT_FALSE(has(again, "a=t,f=100"));
  EXPECT_TRUE(has(again, "\x1b_Ga=p,i=" + id + ",p=1,"));
  // A screen switch wipes the images: the next frame sends the toast afresh.
  EXPECT_TRUE(has(o.c.process_child_output("\x1b[?1049h", now += 10ms), "a=t,f=100"));
  const auto erase = o.c.final_erase();
  EXPECT_TRUE(has(erase, "\x1b_Ga=d,d=i,i=" + id + ",p=1,q=2\x1b\\"));
  EXPECT_TRUE(has(erase, "\x1b_Ga=d,d=I,i=" + id + ",q=2\x1b\\"));
  // 17 columns are too narrow for an image: the title is used.
  Overlay narrow(tc::ToastTier::Kitty, tc::ToastFallback::Title, 24, 17);
  narrow.post(toast("a", "narrow"));
  EXPECT_TRUE(has(narrow.c.tick(now), "\x1b]2;dorv \u00b7 narrow\x07"));
}

TEST(ToastCompositor, TheCloseBoxIsATargetOnlyWhileTheAgentReportsTheMouse) {
  Overlay o(tc::ToastTier::TextCells);
  auto now = t0;
  o.c.process_child_output("\x1b[?1049h", now);
  o.post(toast("a", "clickable"));
  o.c.tick(now += 100ms);
  EXPECT_FALSE(o.c.mouse()->close_box);
  o.c.process_child_output("\x1b[?1000;1006h", now += 10ms);
  o.post(toast("a", "clickable again"));
  o.c.tick(now += 100ms);
  ASSERT_TRUE(o.c.mouse()->close_box);
  EXPECT_EQ(o.c.mouse()->close_box->width, 3);
  EXPECT_EQ(o.c.mouse()->close_box->row, 0);
}

TEST(OverlayThread, WithoutAnOverlayTheAgentsBytesPassExactly) {
  tc::OverlayChannel rx;
  std::string written;
  std::thread t([&] {
    tc::run_overlay_thread(
        rx, [&](std::string_view b) { written += b; }, std::nullopt);
  });
  rx.send(tc::OverlayOutput{"one \x1b[3"});
  rx.send(tc::OverlayResize{10, 20});
  rx.send(tc::OverlayOutput{"1mtwo"});
  rx.close();
  t.join();
  EXPECT_EQ(written, "one \x1b[31mtwo");
}

TEST(OverlayThread, AQuietAgentStillSeesItsToastAndTheEndErasesIt) {
  auto queue = std::make_shared<tc::ToastQueue>();
  tc::OverlayConfig cfg;
  cfg.fallback = tc::ToastFallback::Title;
  cfg.queue = queue;
  cfg.tier = tc::ToastTier::TextCells;
  tc::OverlayChannel rx;
  std::mutex mu;
  std::string written;
  std::thread t([&] {
    tc::run_overlay_thread(
        rx,
        [&](std::string_view b) {
          std::lock_guard lk(mu);
          written += b;
        },
        tc::ToastCompositor(cfg));
  });
  rx.send(tc::OverlayOutput{"prompt> "});
  queue->post(tc::Upsert{{"t", "while quiet", std::chrono::steady_clock::now(), std::nullopt,
                          tc::ToastSeverity::info}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(mu);
      if (has(written, "while quiet")) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  rx.close();
  t.join();
  EXPECT_EQ(written.rfind("prompt> ", 0), 0u);
  EXPECT_TRUE(has(written, "\x1b]2;dorv \u00b7 while quiet\x07"));
  EXPECT_TRUE(written.ends_with("\x1b[23;0t")) << testing::PrintToString(written);
}
