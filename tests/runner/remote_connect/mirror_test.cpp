// The remote mirror writer: one console writer for mirrored output, notices and the status bar.
#include <gtest/gtest.h>

#include <thread>

#include "runner/remote_connect/mirror.hpp"

using namespace dorv::remote_connect::mirror;

namespace {

struct Console {
  std::string screen;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  MirrorWriter writer;
  explicit Console(bool status_bar = false)
      : writer(WriterIo{[this](std::string_view b) { screen += b; },
                        [] { return std::optional<std::uint16_t>(6); }, nullptr},
               status_bar, counters) {}
  std::string take() { return std::exchange(screen, std::string()); }
};

}  // namespace

TEST(MirrorWriter, NoticesStartOnANewLineAndDroppedBytesAreReported) {
  Console c;
  c.writer.handle(Output{"partial"});
  c.writer.handle(Notice{"[dorv] remote detached"});
  EXPECT_EQ(c.take(), "partial\r\n[dorv] remote detached\n");
  c.counters->dropped = 300;
  c.writer.handle(AtLineStart{false});
  EXPECT_EQ(c.take(), "[dorv] 300 bytes of remote terminal output were not shown here.\n");
  EXPECT_EQ(c.counters->dropped.load(), 0u);
  c.writer.handle(Text{"typed"});
  c.writer.handle(Text{"again"});
  EXPECT_EQ(c.take(), "typed\r\nagain");
}

TEST(MirrorWriter, HeldOutputIsWrittenInOrderOnRelease) {
  Console c;
  c.counters->queued = 6;
  c.writer.handle(Hold{true});
  c.writer.handle(Output{"one\n"});
  c.writer.handle(Output{"two"});
  EXPECT_EQ(c.screen, "");
  c.writer.handle(Hold{false});
  EXPECT_EQ(c.take(), "one\ntwo");
  EXPECT_EQ(c.counters->queued.load(), 0u);
}

TEST(MirrorWriter, FinishUndoesTheMirroredModesAndResetsOnce) {
  Console c;
  c.writer.handle(Output{"\x1b[?1000h\x1b[?1049hhello"});
  c.take();
  auto ack = std::make_shared<std::promise<void>>();
  auto done = ack->get_future();
  c.writer.handle(Finish{ack});
  const std::string first = c.take();
  EXPECT_NE(first.find("\x1b[?1049l"), std::string::npos);  // the alternate screen left
  EXPECT_NE(first.find(kMirrorReset), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  c.writer.handle(Finish{nullptr});
  EXPECT_EQ(c.take().find(kMirrorReset), std::string::npos);
}

TEST(MirrorWriter, TheStatusBarIsRedrawnAroundOutputAndCutToTheWidth) {
  Console c(true);
  c.writer.handle(Status{"connected to host"});
  EXPECT_EQ(c.take(),
            "\x1b"
            "7\x1b[999;1H\x1b[2K\x1b[7mconne\x1b[27m\x1b"
            "8");
  c.writer.handle(Output{"x\n"});
  const std::string s = c.take();
  EXPECT_EQ(s.find("\x1b"
                   "7\x1b[999;1H\x1b[2K\x1b"
                   "8x\n"),
            0u)
      << s;
  EXPECT_NE(s.find("\x1b[7mconne"), std::string::npos);
  c.writer.handle(ClearStatus{"ignored"});
  EXPECT_EQ(c.take(),
            "\x1b"
            "7\x1b[999;1H\x1b[2K\x1b"
            "8");
  Console plain(false);
  plain.writer.handle(Status{"as a notice"});
  EXPECT_EQ(plain.take(), "as a notice\n");
}

TEST(MirrorWriter, TheThreadEndsWhenItsChannelCloses) {
  auto [tx, rx] = dorv::runner::Pipe<MirrorMessage>::open();
  std::string screen;
  std::thread t(run_mirror_writer, std::move(rx),
                WriterIo{[&](std::string_view b) { screen += b; }, nullptr, nullptr}, false,
                std::make_shared<Counters>());
  tx.send(Output{"a\n"});
  tx.reset();
  t.join();
  EXPECT_EQ(screen, "a\n");
}
