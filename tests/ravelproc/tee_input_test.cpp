#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ravelproc/telemetry.hpp"
#include "ravelproc/terminal_input.hpp"
#include "test_util.hpp"

using namespace ravelproc;
using namespace ravelproc::daemon::telemetry;
using namespace ravelproc::terminal_input;
using namespace std::chrono_literals;

namespace {

std::string describe(TeeReceiver& r) {
  std::string s;
  TeeMessage m;
  while (r.recv(&m, 0ms) == TeeReceiver::Status::Message) {
    if (auto* d = std::get_if<Data>(&m)) s += "D" + std::to_string(d->bytes.size()) + " ";
    if (auto* x = std::get_if<Missed>(&m)) s += "M" + std::to_string(x->bytes) + " ";
  }
  return s;
}

KeyEvent key(std::uint16_t vk, std::uint16_t unicode = 0, std::uint32_t control = 0,
             std::uint16_t repeat = 1) {
  KeyEvent k;
  k.vk = vk;
  k.unicode = unicode;
  k.control = control;
  k.repeat = repeat;
  return k;
}

}  // namespace

TEST(TelemetryHub, FullSubscriberLearnsWhatItMissed) {
  TelemetryHub hub;
  hub.publish(0, "nobody");  // no subscribers: nothing happens
  auto [id, rx] = hub.subscribe(0, 2);
  auto [other_id, other] = hub.subscribe(1, 8);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(other_id, 2u);
  hub.publish(0, "");
  hub.publish(0, std::string(1, 'a'));
  hub.publish(0, std::string(2, 'b'));
  for (int n : {10, 20, 30}) hub.publish(0, std::string(std::size_t(n), 'x'));
  TeeMessage m;
  ASSERT_EQ(rx.recv(&m, 0ms), TeeReceiver::Status::Message);  // frees one slot
  hub.publish(0, std::string(5, 'y'));  // only the Missed fits: the 5 bytes join the gap
  EXPECT_EQ(describe(rx), "D2 M60 ");
  hub.publish(0, std::string(7, 'z'));
  EXPECT_EQ(describe(rx), "M5 D7 ");
  EXPECT_EQ(describe(other), "");
  hub.unsubscribe(99);
  EXPECT_EQ(hub.subscriber_count(), 2u);
  hub.unsubscribe(id);
  EXPECT_EQ(hub.subscriber_count(), 1u);
  EXPECT_EQ(rx.recv(&m, 0ms), TeeReceiver::Status::Closed);
  auto [third, rx3] = hub.subscribe(0, 1);
  EXPECT_EQ(third, 3u);
}

TEST(TelemetryHub, DroppedReceiverIsMarkedAndPublishNeverBlocks) {
  TelemetryHub hub;
  std::uint64_t id;
  {
    auto sub = hub.subscribe(0, 1);
    id = sub.first;
  }
  hub.publish(0, "abc");
  hub.publish(0, "def");
  EXPECT_EQ(hub.subscriber_count(), 1u);  // stays until unsubscribed
  hub.unsubscribe(id);
  EXPECT_EQ(hub.subscriber_count(), 0u);
  auto [id2, rx] = hub.subscribe(0, 1024);
  std::thread reader([&] {
    TeeMessage m;
    int n = 0;
    while (rx.recv(&m) == TeeReceiver::Status::Message) ++n;
    EXPECT_GT(n, 0);
  });
  for (int i = 0; i < 5000; ++i) hub.publish(0, "chunk");
  hub.unsubscribe(id2);
  reader.join();
}

TEST(TerminalInput, KeyTranslationTable) {
  struct Case {
    KeyEvent ev;
    std::string bytes;
    bool submit;
  } cases[] = {
      {key(0x26, 0, 0, 3), "\x1b[A\x1b[A\x1b[A", false},
      {key(0x26, 0, 0x8), "\x1b[1;5A", false},
      {key(0x2E, 0, 0x10 | 0x2), "\x1b[3;4~", false},
      {key(0x0D, 0, 0x10), "\x1b[13;2u", false},
      {key(0x0D, '\r'), "\r", true},
      {key(0x0D, '\r', 0x2), "\x1b\r", true},
      {key(0x20, ' ', 0x4), std::string(1, '\0'), false},
      {key(0x41, 'a', 0x8), "\x01", false},
      {key(0x58, 'x', 0x1), "\x1bx", false},
      {key(0x58, 'x', 0x1, 2), "\x1bxx", false},
      {key(0x09, 0x09, 0x10), "\t", false},
      {key(0x09, 0, 0x10), "\x1b[Z", false},
      {key(0x21, 0, 0x10), "\x1b[5;2~", false},
      {key(0x24), "\x1b[H", false},
      {key(0x41, 0xe9), "\xc3\xa9", false},
      {key(0x26, 0, 0, 0), "\x1b[A", false},
  };
  for (const auto& c : cases) {
    auto e = translate_key_event(c.ev);
    ASSERT_TRUE(e) << c.ev.vk;
    EXPECT_EQ(e->bytes, c.bytes) << c.ev.vk;
    EXPECT_EQ(e->submit, c.submit) << c.ev.vk;
    EXPECT_GE(e->repeat, 1);
  }
  KeyEvent up = key(0x26);
  up.key_down = false;
  EXPECT_FALSE(translate_key_event(up));
  EXPECT_FALSE(translate_key_event(key(0x99, 0xD800)));  // lone surrogate half, unknown key
  EXPECT_FALSE(translate_key_event(key(0x70)));          // F1: no bytes here
}

TEST(TerminalInput, ReadEventStopAndTrace) {
  rptest::TempDir t;
  auto trace_file = t.path() / "trace.log";
  rptest::ScopedEnv env("RAVELPROC_NATIVE_TERMINAL_INPUT_TRACE_PATH", trace_file.string());
  auto in = new_state();
  EXPECT_EQ(read_event(*in->queue, 0.0).error().message(),
            "no terminal input available before timeout");
  auto e = translate_key_event(key(0x41, 'a'));
  in->queue->push(*e);
  KeyEvent released = key(0x41, 'a');
  released.key_down = false;
  (void)translate_key_event(released);
  in->worker = std::jthread([q = in->queue] { q->push(TerminalInputEvent{"late", 0, 1}); });
  ASSERT_TRUE(stop(*in));
  ASSERT_TRUE(stop(*in));  // a second stop only repeats the flags
  EXPECT_EQ(read_event(*in->queue, std::nullopt)->bytes, "a");
  EXPECT_EQ(read_event(*in->queue, std::nullopt)->bytes, "late");
  EXPECT_EQ(read_event(*in->queue, -1.0).error().kind, TerminalInputError::Kind::Closed);
  std::ifstream f(trace_file);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(
      text.find("] native_terminal_input raw bKeyDown=1 vk=0x0041 scan=0x0000 unicode=0x0061 "
                "control=0x00000000 "
                "repeat=1 translated bytes=[61] submit=false shift=false ctrl=false alt=false"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("raw bKeyDown=0 vk=0x0041"), std::string::npos);
  EXPECT_NE(text.find("translated=ignored"), std::string::npos);
  EXPECT_NE(text.find("native_terminal_input stop_requested"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(trace_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // keystrokes stay private
  rptest::ScopedEnv bad("RAVELPROC_NATIVE_TERMINAL_INPUT_TRACE_PATH",
                        (t.path() / "missing" / "x").string());
  trace("nothing fails");
}

TEST(TerminalInput, AdapterAndLineReaderThreads) {
  auto q = std::make_shared<Queue>();
  q->push(TerminalInputEvent{"a", 0, 1});
  q->push(TerminalInputEvent{"skip", 0, 1});
  q->push(TerminalInputEvent{"b", 0, 1});
  q->close();
  std::vector<std::string> sent;
  run_adapter(
      q, [](const TerminalInputEvent& e) { return e.bytes == "skip" ? std::string() : e.bytes; },
      [&](std::string s) {
        sent.push_back(std::move(s));
        return true;
      });
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string in = "one\ntwo\r\nthree";
  ASSERT_EQ(::write(fds[1], in.data(), in.size()), ssize_t(in.size()));
  ::close(fds[1]);
  std::vector<std::string> lines;
  forward_stdin_lines(fds[0], [&](std::string l) {
    lines.push_back(std::move(l));
    return true;
  });
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\r\n", "three"}));
}
