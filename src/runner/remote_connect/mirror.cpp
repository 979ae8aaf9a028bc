/*
 * Applies messages one at a time to the local console and keeps its cursor, line position and
 * bottom status row consistent between them. run_mirror_writer receives until the pipe yields
 * nothing more, and handle acts on each message by its variant type. Mirrored bytes go through the
 * filter, then the mode tracker, then to the console, with the status row erased before and
 * redrawn after. The counters are shared through atomics; the rest of the state belongs to the
 * writer.
 */
#include "runner/remote_connect/mirror.hpp"

#include <fmt/core.h>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace dorv::remote_connect::mirror {

namespace {
// Inherits the call operators of all the lambdas given to it, so that std::visit picks the one for
// the message's type; the guide below deduces the list.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

MirrorWriter::MirrorWriter(WriterIo io, bool status_bar, std::shared_ptr<Counters> counters)
    : io_(std::move(io)), status_bar_(status_bar), counters_(std::move(counters)) {}

void MirrorWriter::clear_status_line() {
  // Saves the cursor, goes to row 999, which terminals clamp to the last row, erases it and
  // restores the cursor. The literals are split because a hex escape would otherwise take the
  // following digit as part of itself.
  io_.write(
      "\x1b"
      "7\x1b[999;1H\x1b[2K\x1b"
      "8");
}

void MirrorWriter::draw_status_line() {
  if (!status_) return;
  std::string line =
      "\x1b"
      "7\x1b[999;1H\x1b[2K\x1b[7m";
  const auto cols = io_.columns ? io_.columns() : std::nullopt;
  // One column stays free so that the text does not reach the right edge and wrap: 80 columns
  // allow 79 characters. With an unknown or zero width the text is written whole.
  if (cols && *cols > 0)
    line += common::utf8::first_chars(*status_, static_cast<std::size_t>(*cols - 1));
  else
    line += *status_;
  line +=
      "\x1b[27m\x1b"
      "8";
  io_.write(line);
}

void MirrorWriter::write_output(std::string_view chunk) {
  const std::string bytes = io_.filter ? io_.filter(carry_, chunk) : std::string(chunk);
  // The tracker sees the filtered bytes, so it follows the modes the console really receives.
  session::observe_child_output(tracker_, bytes);
  // A chunk wholly held back or dropped leaves the line position and the status row as they are;
  // back() below also needs a byte.
  if (bytes.empty()) return;
  output_shown_ = true;
  at_line_start_ = bytes.back() == '\n';
  if (status_) clear_status_line();
  io_.write(bytes);
  if (status_) draw_status_line();
}

void MirrorWriter::write_notice_line(std::string_view text) {
  if (status_) clear_status_line();
  if (!at_line_start_) {
    io_.write("\r\n");
    at_line_start_ = true;
  }
  io_.write(std::string(text) + "\n");
  if (status_) draw_status_line();
}

void MirrorWriter::handle(MirrorMessage message) {
  // The exchange takes the count and zeroes it in one step, so a loss added meanwhile is kept for
  // the next message and none is reported twice.
  if (const auto dropped = counters_->dropped.exchange(0); dropped != 0)
    write_notice_line(common::log::format_message(
        common::log::Level::plain,
        fmt::format("{} bytes of remote terminal output were not shown here.", dropped)));
  // Subtracts without going below zero: 100 queued less 150 gives 0, not a wrapped huge number. A
  // failed exchange reloads q and tries again.
  auto release = [&](std::size_t n) {
    auto q = counters_->queued.load();
    while (!counters_->queued.compare_exchange_weak(q, q >= n ? q - n : 0)) {
    }
  };
  std::visit(Overload{
                 [&](Output& o) {
                   // Held bytes stay counted in `queued`; they are released only once written, by
                   // their size before filtering.
                   if (held_) {
                     held_->push_back(std::move(o.bytes));
                     return;
                   }
                   write_output(o.bytes);
                   release(o.bytes.size());
                 },
                 [&](Notice& n) { write_notice_line(n.text); },
                 [&](Text& t) {
                   if (status_) clear_status_line();
                   if (!at_line_start_) {
                     io_.write("\r\n");
                     at_line_start_ = true;
                   }
                   io_.write(t.text);
                   // Text counts as leaving an open line whatever it ends in; an AtLineStart
                   // message with true corrects that, and one with false changes nothing.
                   at_line_start_ = false;
                   if (status_) draw_status_line();
                 },
                 [&](AtLineStart& a) {
                   if (a.value) at_line_start_ = true;
                 },
                 [&](Hold& h) {
                   if (h.on) {
                     // A repeated Hold keeps the chunks already collected.
                     if (!held_) held_.emplace();
                     return;
                   }
                   if (!held_) return;
                   auto chunks = std::move(*held_);
                   held_.reset();
                   for (const auto& c : chunks) {
                     write_output(c);
                     release(c.size());
                   }
                 },
                 [&](Finish& f) {
                   if (status_) {
                     status_.reset();
                     clear_status_line();
                   }
                   io_.write(session::restore_sequence_bytes(tracker_));
                   if (output_shown_) {
                     output_shown_ = false;
                     io_.write(kMirrorReset);
                   }
                   // An unfinished sequence is discarded, since its end will not come.
                   carry_.clear();
                   if (!at_line_start_) {
                     io_.write("\r\n");
                     at_line_start_ = true;
                   }
                   // Answered after the last write, so whoever waits finds the console already
                   // restored.
                   if (f.ack) f.ack->set_value();
                 },
                 [&](Sync& y) {
                   if (status_) {
                     status_.reset();
                     clear_status_line();
                   }
                   if (!at_line_start_) {
                     io_.write("\r\n");
                     at_line_start_ = true;
                   }
                   // Unlike Finish, this leaves the terminal modes and the carry alone, so
                   // mirroring can go on afterwards.
                   if (y.ack) y.ack->set_value();
                 },
                 [&](Status& s) {
                   if (!status_bar_) return write_notice_line(s.text);
                   status_ = std::move(s.text);
                   draw_status_line();
                 },
                 [&](ClearStatus& c) {
                   if (!status_bar_) return write_notice_line(c.text);
                   if (status_) {
                     status_.reset();
                     clear_status_line();
                   }
                 },
             },
             message);
}

void run_mirror_writer(runner::Pipe<MirrorMessage>::Receiver in, WriterIo io, bool status_bar,
                       std::shared_ptr<Counters> counters) {
  MirrorWriter writer(std::move(io), status_bar, std::move(counters));
  while (auto m = in.recv()) writer.handle(std::move(*m));
}

}  // namespace dorv::remote_connect::mirror
