/*
 * Counts token usage from transcript lines and carries the work from run to run in a ledger on
 * disk. ledger_usage drives it: under a file lock it loads the ledger or starts an empty one, then
 * scan_file reads each listed transcript from its saved cursor and hands complete lines to
 * handle_line, which updates the totals. A Scan carries the ledger, labels and byte budget through
 * these calls. A message that cannot be counted for sure marks the ledger uncertain, and the mark
 * lasts as long as that ledger. Ledger and snapshot are stored after the state file, read again,
 * confirms a running owner.
 */
#include "ui/toast/statusline/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/process_scan/scan.hpp"
#include "core/secret_redaction/mask.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"
#include "ui/toast/statusline/command.hpp"

namespace dorv::toast::statusline {

// The usage record's file form, shared with the state file.
strict_json::Status read_json(strict_json::Reader& r, StatusUsage& o);
void write_json(strict_json::Writer& w, const StatusUsage& o);

namespace {

using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

// Length in bytes of the two windows hashed for a cursor. After a change the stored hashes no
// longer match for longer offsets, so scan_file reads those files again from byte 0.
constexpr std::uint64_t kHashWindow = 4096;
// 8 MiB of lines per run, shared by all files. A larger backlog is worked off by later runs, each
// starting at the saved cursors.
constexpr std::uint64_t kReadBudget = 8388608;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::uint64_t kFreshMs = 90000;
constexpr std::size_t kModelChars = 96;
constexpr const char* kDefaultModel = "unknown model";
constexpr const char* kDefaultProvider = "claude";
// A bounded ledger (kMaxLedgerSeen records of about 230 bytes) stays well below this.
constexpr std::size_t kMaxLedgerBytes = 32u << 20;
constexpr std::size_t kMaxSnapshotBytes = 1u << 20;

constexpr strict_json::Shape kObjectsOnly{.allow_array = false};

// The field lists down to the snapshot's serve both reading and writing, so each name is a key of
// the stored files. A ledger that no longer parses after a change here is dropped by ledger_usage
// and counted again from the start of the transcripts.
constexpr auto cursor_fields = [](auto& v, auto& o) {
  v("offset", o.offset);
  v("prefix_hash", o.prefix_hash);
  v("tail_hash", o.tail_hash);
};
constexpr strict_json::Fields kCursor{"struct Cursor", cursor_fields, kObjectsOnly};

constexpr auto counts_fields = [](auto& v, auto& o) {
  v("input", o.input);
  v("created", o.created);
  v("cached", o.cached);
  v("output", o.output);
};
constexpr strict_json::Fields kMessageCounts{"struct Counts", counts_fields, kObjectsOnly};

constexpr auto seen_fields = [](auto& v, auto& o) {
  v("source", o.source);
  v("counts", o.counts);
};
constexpr strict_json::Fields kSeen{"struct SeenRecord", seen_fields, kObjectsOnly};

constexpr auto ledger_fields = [](auto& v, auto& o) {
  v("launch_nonce", o.launch_nonce);
  // May be missing from the file. Such a ledger still parses, but does not match the transcript's
  // hash in ledger_usage and is replaced.
  v("conversation", o.conversation, strict_json::defaulted);
  v("files", o.files);
  v("seen", o.seen);
  v("uncertain", o.uncertain);
  v("usage", o.usage, strict_json::optional);
  v("last_timestamp", o.last_timestamp, strict_json::optional);
};
constexpr strict_json::Fields kLedger{"struct Ledger", ledger_fields, kObjectsOnly};

constexpr auto snapshot_fields = [](auto& v, auto& o) {
  v("launch_nonce", o.launch_nonce);
  v("conversation", o.conversation, strict_json::defaulted);
  v("updated_ms", o.updated_ms);
  v("usage", o.usage);
};
constexpr strict_json::Fields kSnapshot{"struct Snapshot", snapshot_fields, kObjectsOnly};

// Stops at the largest 64-bit value, so a huge count cannot wrap a total round to a small one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Stops at 0. This covers a timestamp ahead of the clock and a line longer than the budget left,
// which would otherwise wrap to a huge number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Owns one descriptor and closes it at the end of the scope. A negative value stands for a failed
// open and is not closed; copying is barred because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Complete lines from a position, through a fixed buffer.
class LineReader {
 public:
  enum class Got { line, partial, end, error };
  LineReader(int fd, std::uint64_t pos) : fd_(fd), pos_(pos) {}
  // Fills `line` with the next line including its newline, so that line.size() is the number of
  // file bytes it took up. `partial` means the file ended before a newline: the text read so far
  // is in `line`, but scan_file leaves it unconsumed, as the writer may still be adding to it.
  Got next(std::string& line) {
    line.clear();
    for (;;) {
      if (at_ == held_) {
        ssize_t n;
        // A read interrupted by a signal has failed without moving any data, so it is simply
        // repeated.
        do {
          n = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Got::error;
        if (n == 0) return line.empty() ? Got::end : Got::partial;
        pos_ += static_cast<std::uint64_t>(n);
        at_ = 0;
        held_ = static_cast<std::size_t>(n);
      }
      const char* begin = buf_.data() + at_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', held_ - at_));
      if (nl) {
        line.append(begin, nl + 1);
        at_ += static_cast<std::size_t>(nl + 1 - begin);
        return Got::line;
      }
      // No newline in the rest of the buffer: keep this piece and refill. A line of 20000 bytes is
      // put together this way from at least three reads of up to 8192 bytes.
      line.append(begin, held_ - at_);
      at_ = held_;
    }
  }

 private:
  int fd_;
  // File position of the next read, which is the end of the buffered bytes and not the end of the
  // last line returned; scan_file therefore keeps its own count.
  std::uint64_t pos_;
  std::array<char, kReadBuffer> buf_{};
  std::size_t at_ = 0, held_ = 0;
};

// What the ledger reads of a transcript line, taken as the agent wrote it: a member of another
// type than the one read counts as absent (or, for usage and its counts, as unusable), and every
// other member is passed over unparsed.
struct TranscriptUsage {
  bool object = false;
  // Non-negative integers only; none when absent or of any other kind.
  std::optional<std::uint64_t> input, created, cached, output;
};
struct TranscriptMessage {
  std::optional<std::string> id, model;  // strings only
  std::optional<TranscriptUsage> usage;  // present, of any type
};
struct TranscriptLine {
  std::optional<TranscriptMessage> message;  // objects only
  std::optional<std::string> timestamp;      // strings only
};

// A value of another kind is still skipped over, so the reader stands at the next member. A failed
// read is passed up and makes the whole line unreadable.
Status read_string_only(Reader& r, std::optional<std::string>& out) {
  out.reset();
  if (r.peek() != strict_json::Kind::string) return r.skip();
  std::string v;
  if (auto s = r.read(v); !s) return s;
  out = std::move(v);
  return {};
}

// An integer written without fraction or exponent, not below zero.
Status read_count(Reader& r, std::optional<std::uint64_t>& out) {
  out.reset();
  nlohmann::ordered_json v;
  if (auto s = r.read(v); !s) return s;
  // 12 is taken here; 12.5, "12" and null match neither branch and leave `out` empty, which
  // handle_line treats as an unusable count.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return {};
}

constexpr auto usage_fields = [](auto& v, auto& o) {
  using strict_json::defaulted;
  using strict_json::not_written;
  v.custom("input_tokens", o.input, defaulted, read_count, not_written);
  v.custom("cache_creation_input_tokens", o.created, defaulted, read_count, not_written);
  v.custom("cache_read_input_tokens", o.cached, defaulted, read_count, not_written);
  v.custom("output_tokens", o.output, defaulted, read_count, not_written);
};
constexpr strict_json::Fields kTranscriptUsage{"struct TranscriptUsage", usage_fields,
                                               kObjectsOnly};

// Sets `out` before looking at the kind, so that a usage member of the wrong type stays distinct
// from a missing one. handle_line ignores a message without usage, but marks the ledger uncertain
// for something like "usage": null.
Status read_usage(Reader& r, std::optional<TranscriptUsage>& out) {
  out.emplace();
  if (r.peek() != strict_json::Kind::object) return r.skip();
  out->object = true;
  return kTranscriptUsage.read(r, *out);
}

constexpr auto message_fields = [](auto& v, auto& o) {
  using strict_json::defaulted;
  using strict_json::not_written;
  v.custom("id", o.id, defaulted, read_string_only, not_written);
  v.custom("usage", o.usage, defaulted, read_usage, not_written);
  v.custom("model", o.model, defaulted, read_string_only, not_written);
};
constexpr strict_json::Fields kTranscriptMessage{"struct TranscriptMessage", message_fields,
                                                 kObjectsOnly};

Status read_message(Reader& r, std::optional<TranscriptMessage>& out) {
  out.reset();
  if (r.peek() != strict_json::Kind::object) return r.skip();
  out.emplace();
  return kTranscriptMessage.read(r, *out);
}

constexpr auto line_fields = [](auto& v, auto& o) {
  using strict_json::defaulted;
  using strict_json::not_written;
  v.custom("message", o.message, defaulted, read_message, not_written);
  v.custom("timestamp", o.timestamp, defaulted, read_string_only, not_written);
};
constexpr strict_json::Fields kTranscriptLine{"struct TranscriptLine", line_fields, kObjectsOnly};

// The status line's payload, of which the ledger reads the transcript's path.
struct StatusPayload {
  std::optional<std::string> transcript_path;  // a string only
};
constexpr auto payload_fields = [](auto& v, auto& o) {
  v.custom("transcript_path", o.transcript_path, strict_json::defaulted, read_string_only,
           strict_json::not_written);
};
constexpr strict_json::Fields kStatusPayload{"struct StatusPayload", payload_fields, kObjectsOnly};

// None when the line is not JSON; a line that is JSON but no object reads as an empty line.
std::optional<TranscriptLine> read_transcript_line(std::string_view text) {
  TranscriptLine line;
  Reader r(text);
  // Both paths consume the whole value, so finish() can then reject text left over after it.
  const auto s = r.peek() == strict_json::Kind::object ? kTranscriptLine.read(r, line) : r.skip();
  if (!s || !r.finish()) return std::nullopt;
  return line;
}

// Byte-wise; a text that is a prefix of the other is the lesser.
bool not_older(std::string_view ts, std::string_view last) {
  return !(ts < last);
}

// State of one run, passed through every file it scans. The references point at locals of
// ledger_usage, so a Scan must not outlive that call.
struct Scan {
  Ledger& ledger;
  const std::string& session_model;
  const std::string& provider;
  std::uint64_t budget = kReadBudget;
  // Set when the ledger differs from the stored one in a way worth saving; while it stays false,
  // the ledger file is not rewritten.
  bool changed = false;
};

// Counts one line, given without its newline. Usage is keyed by message id, since the same message
// can appear on several lines: a repeat with equal counts adds nothing, and a later version from
// the same file replaces the earlier one. `restarted` tells that the file is being read again from
// byte 0 after its known part changed.
void handle_line(Scan& scan, std::string_view text, const std::string& file_key, bool restarted) {
  auto& l = scan.ledger;
  const auto line = read_transcript_line(text);
  if (!line) {
    l.uncertain = true;
    return;
  }
  // Lines without a message or without usage carry nothing to count and cast no doubt on the
  // totals.
  if (!line->message || !line->message->usage) return;
  const auto& msg = *line->message;
  // Without an id there is no telling whether this usage was counted before.
  if (!msg.id || common::utf8::trim_white_space(*msg.id).empty()) {
    l.uncertain = true;
    return;
  }
  const auto& usage = *msg.usage;
  // All four counts must be present. Taking a missing one as 0 would give a total that is too low
  // but looks certain.
  if (!usage.object || !usage.input || !usage.created || !usage.cached || !usage.output) {
    l.uncertain = true;
    return;
  }
  const MessageCounts now{*usage.input, *usage.created, *usage.cached, *usage.output};
  const auto key = sha256_hex(*msg.id);

  // Stays all zero for a new message, so the subtractions below then take nothing away.
  MessageCounts prev;
  bool fresh = false;
  auto found = l.seen.find(key);
  if (found == l.seen.end()) {
    // A full table still accepts repeats and updates of known messages; it is a new id that ends
    // certainty.
    if (l.seen.size() >= kMaxLedgerSeen) {
      l.uncertain = true;
      return;
    }
    fresh = true;
  } else if (found->second.counts == now) {
    // Same message, same counts: already in the totals, whichever file it came from. This also
    // lets a restarted file pass over its old lines without counting them twice.
    return;
  } else if (found->second.source == file_key && !restarted) {
    // A newer version of a message from the same file. Its old counts are copied before the record
    // is overwritten below, because the totals need them.
    prev = found->second.counts;
  } else {
    // Different counts from another file, or from a file read again from the start: which version
    // is the later one cannot be told.
    l.uncertain = true;
    return;
  }
  l.seen[key] = SeenRecord{file_key, now};

  std::string model = scan.session_model;
  // The line's own model name wins over the session's, unless it is empty.
  if (msg.model && !msg.model->empty()) model = *msg.model;
  // Keys are masked on the text before the length limit applies, since a key cut short might no
  // longer be recognised.
  model = strip_control_chars(secret_redaction::mask_api_keys(model), kModelChars);

  // The first counted message creates the usage record. Until then `usage` is empty, and
  // ledger_usage has no totals of its own to give.
  if (!l.usage) l.usage = StatusUsage{scan.provider, model, 0, 0, 0, 0, "unavailable", 0};
  auto& u = *l.usage;
  // A replaced version is still one request, so the number rises for new ids alone.
  if (fresh) u.request_count = sat_add(u.request_count, 1);
  // Each total loses the old counts and gains the new ones. If a message counted with output 5
  // comes again with 120, the output total goes from 5 to 5 - 5 + 120 = 120. Uncached input joins
  // two counts: input 10 and created 200 add 210.
  u.cached_input_tokens = sat_add(sat_sub(u.cached_input_tokens, prev.cached), now.cached);
  u.uncached_input_tokens =
      sat_add(sat_sub(u.uncached_input_tokens, sat_add(prev.input, prev.created)),
              sat_add(now.input, now.created));
  u.output_tokens = sat_add(sat_sub(u.output_tokens, prev.output), now.output);

  if (line->timestamp) {
    const auto& t = *line->timestamp;
    // The model shown is that of the latest message, not of the last line read, because files are
    // scanned one after another. On equal timestamps the line read later wins.
    if (!l.last_timestamp || not_older(t, *l.last_timestamp)) {
      u.model = model;
      l.last_timestamp = t;
    }
  } else {
    // A line without a timestamp cannot be ordered, so it takes the model and clears the mark; the
    // next counted line that has one then wins whatever its time.
    u.model = model;
    l.last_timestamp.reset();
  }
}

// The two hashes that identify the consumed part of a file.
struct Window {
  std::string prefix, tail;
};
// Hashes the first and the last bytes before `pos`. At 10000 these are bytes 0 to 4096 and 5904 to
// 10000; at 1000 both cover 0 to 1000. A change between the windows goes unnoticed, which is the
// price of not reading the whole file on each run.
common::Result<Window> windows(int fd, std::uint64_t pos) {
  const auto w = std::min(pos, kHashWindow);
  auto prefix = hash_file_range(fd, 0, w);
  if (!prefix) return std::unexpected(prefix.error());
  auto tail = hash_file_range(fd, pos - w, w);
  if (!tail) return std::unexpected(tail.error());
  return Window{std::move(*prefix), std::move(*tail)};
}

// False when the file could not be read: the run is abandoned.
bool scan_file(Scan& scan, const std::filesystem::path& file) {
  auto& l = scan.ledger;
  const auto key = sha256_hex(common::utf8::lossy(file.string()));
  std::optional<LedgerCursor> cursor;
  // Files are keyed by the hash of their path, so a renamed transcript counts as a new file; its
  // known messages are still recognised by id.
  if (auto it = l.files.find(key); it != l.files.end()) {
    cursor = it->second;
  } else if (l.files.size() >= kMaxLedgerFiles) {
    // Leaving a file out makes the totals incomplete. The run goes on, and `changed` makes sure
    // the mark is saved.
    l.uncertain = true;
    scan.changed = true;
    return true;
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const auto length = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t start = 0;
  bool restarted = false;
  // With offset 0 nothing was consumed, so there is nothing to check.
  if (cursor && cursor->offset != 0) {
    if (cursor->offset <= length) {
      auto w = windows(fd.get(), cursor->offset);
      if (!w) return false;
      // Both windows must match for the run to go on from the offset; otherwise the file was
      // rewritten and is read again from byte 0.
      if (w->prefix == cursor->prefix_hash && w->tail == cursor->tail_hash)
        start = cursor->offset;
      else
        restarted = true;
    } else {
      // The file is now shorter than the part already consumed, so it was cut or replaced.
      restarted = true;
    }
  }

  LineReader reader(fd.get(), start);
  std::uint64_t pos = start;
  std::string line;
  for (;;) {
    const auto got = reader.next(line);
    if (got == LineReader::Got::error) return false;
    if (got != LineReader::Got::line) break;
    // Advances over complete lines alone, so the saved offset is the start of a line and an
    // unfinished last line is read again in full next time.
    pos += line.size();
    scan.budget = sat_sub(scan.budget, line.size());
    handle_line(scan, std::string_view(line).substr(0, line.size() - 1), key, restarted);
    // Tested after the line is handled, so even a line larger than the whole budget is consumed
    // and the next run gets past it.
    if (scan.budget == 0) break;
  }
  // The cursor is renewed for the new offset. If hashing fails the run is abandoned, and the
  // counts added in memory are not stored.
  auto w = windows(fd.get(), pos);
  if (!w) return false;
  l.files[key] = LedgerCursor{pos, std::move(w->prefix), std::move(w->tail)};
  if (restarted || pos != start) scan.changed = true;
  return true;
}

// The main transcript and those of its subagents: for /a/x.jsonl the latter are the .jsonl files
// in /a/x/subagents. The result is empty when the main path has another extension or is no regular
// file.
std::vector<std::filesystem::path> transcript_list(const std::string& transcript) {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path main(transcript);
  std::error_code ec;
  if (main.extension() != ".jsonl" || !std::filesystem::is_regular_file(main, ec)) return out;
  out.push_back(main);
  auto sub = main;
  sub.replace_extension();
  sub /= "subagents";
  // A folder that is missing or cannot be opened leaves `ec` set, and the main transcript stands
  // alone.
  std::filesystem::directory_iterator it(sub, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry that cannot be examined is left out without ending
    // the walk.
    std::error_code e2;
    if (it->path().extension() == ".jsonl" && it->is_regular_file(e2)) out.push_back(it->path());
  }
  // Component by component: the folder `<name>` sorts before the file `<name>.jsonl`.
  std::sort(out.begin(), out.end());
  // Sorting gives each run the same order, as a directory lists its entries in no fixed one. The
  // order decides which file first counts a shared message and which files use the budget first.
  return out;
}

}  // namespace

Status read_json(Reader& r, LedgerCursor& o) {
  return kCursor.read(r, o);
}
void write_json(Writer& w, const LedgerCursor& o) {
  kCursor.write(w, o);
}
Status read_json(Reader& r, MessageCounts& o) {
  return kMessageCounts.read(r, o);
}
void write_json(Writer& w, const MessageCounts& o) {
  kMessageCounts.write(w, o);
}
Status read_json(Reader& r, SeenRecord& o) {
  return kSeen.read(r, o);
}
void write_json(Writer& w, const SeenRecord& o) {
  kSeen.write(w, o);
}
Status read_json(Reader& r, Ledger& o) {
  return kLedger.read(r, o);
}
void write_json(Writer& w, const Ledger& o) {
  kLedger.write(w, o);
}
Status read_json(Reader& r, UsageSnapshot& o) {
  return kSnapshot.read(r, o);
}
void write_json(Writer& w, const UsageSnapshot& o) {
  kSnapshot.write(w, o);
}

std::string ledger_json(const Ledger& l) {
  Writer w(strict_json::Style::compact);
  w.value(l);
  return w.take();
}
common::Result<Ledger> parse_ledger(std::string_view text) {
  auto parsed = strict_json::parse<Ledger>(text);
  if (!parsed) return std::unexpected(common::Error{parsed.error().message()});
  return std::move(*parsed);
}
std::string snapshot_json(const UsageSnapshot& s) {
  Writer w(strict_json::Style::compact);
  w.value(s);
  return w.take();
}
common::Result<UsageSnapshot> parse_snapshot(std::string_view text) {
  auto parsed = strict_json::parse<UsageSnapshot>(text);
  if (!parsed) return std::unexpected(common::Error{parsed.error().message()});
  return std::move(*parsed);
}

std::string sha256_hex(std::string_view bytes) {
  return common::sha256::hex(bytes);
}

// Reads with pread, which leaves the descriptor's own position alone, so windows and LineReader
// can share one descriptor. A length of 0 reads nothing and gives the hash of no bytes.
common::Result<std::string> hash_file_range(int fd, std::uint64_t start, std::uint64_t length) {
  common::sha256::Hasher h;
  std::array<char, kReadBuffer> buf{};
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t n;
    do {
      n = ::pread(fd, buf.data(), want, static_cast<off_t>(start));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(common::Error{std::string("read: ") + std::strerror(errno)});
    // Fewer bytes than asked for, as when the file shrinks during the scan. A hash of the shorter
    // range would be stored as if it covered the full one.
    if (n == 0) return std::unexpected(common::Error{"read: the file ended early"});
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    start += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return common::sha256::to_hex(h.finish());
}

LockAttempt try_lock_exclusive(int fd) {
  auto got = file_lock::try_lock(fd, file_lock::Mode::exclusive);
  if (!got) return LockAttempt::error;
  // The outer result tells whether the attempt worked at all, the inner value whether the lock was
  // gained.
  return *got ? LockAttempt::locked : LockAttempt::busy;
}

// Mode 0600 keeps the file to its owner.
common::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto written = common::atomic_file::write(path, bytes, 0600, common::atomic_file::Sync::scratch);
  if (!written) return std::unexpected(common::Error{written.error().message()});
  return {};
}

std::optional<UsageSnapshot> read_usage_snapshot(const std::filesystem::path& state_path,
                                                 std::string_view launch_nonce,
                                                 std::uint64_t now_ms) {
  auto bytes = common::read_file(sibling_path(state_path, "usage.json"), kMaxSnapshotBytes);
  if (!bytes) return std::nullopt;
  auto snap = parse_snapshot(*bytes);
  if (!snap || snap->launch_nonce != launch_nonce) return std::nullopt;
  // An age of exactly 90000 ms is still accepted and 90001 is not. A snapshot dated after `now_ms`
  // has age 0.
  if (sat_sub(now_ms, snap->updated_ms) > kFreshMs) return std::nullopt;
  return std::move(*snap);
}

// Called late in ledger_usage because the launch may end while transcripts are scanned. The
// publisher deletes the state file first, so a run that finds it gone stores nothing. A state
// without an owner identity is not confirmed either.
bool state_owner_confirmed(const std::filesystem::path& state_path, std::string_view launch_nonce) {
  auto state = read_status_state(state_path);
  if (!state || state->launch_nonce != launch_nonce || !state->owner_identity) return false;
  return owner_running(*state->owner_identity);
}

std::optional<StatusUsage> ledger_usage(const std::filesystem::path& state_path,
                                        std::string_view payload,
                                        const std::optional<std::string>& session_model,
                                        std::string_view launch_nonce,
                                        const std::optional<std::string>& provider_label,
                                        std::uint64_t now_ms) {
  StatusPayload read;
  Reader r(payload);
  if (r.peek() != strict_json::Kind::object || !kStatusPayload.read(r, read) || !r.finish() ||
      !read.transcript_path)
    return std::nullopt;
  const std::string& transcript = *read.transcript_path;
  const std::string model = session_model.value_or(kDefaultModel);
  const std::string provider = provider_label.value_or(kDefaultProvider);
  // Ties ledger and snapshot to one transcript path, so that a new conversation within the same
  // launch starts from zero.
  const auto conversation = sha256_hex(transcript);

  // The last stored totals, read before the lock is tried, so that a run that finds it held still
  // has something to show.
  std::optional<StatusUsage> fallback;
  if (auto snap = read_usage_snapshot(state_path, launch_nonce, now_ms);
      snap && snap->conversation == conversation)
    fallback = std::move(snap->usage);

  std::error_code ec;
  std::filesystem::create_directories(state_path.parent_path(), ec);
  if (ec) return std::nullopt;
  const auto lock_path = sibling_path(state_path, "usage.lock");
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::nullopt;
  // Closing the descriptor on every way out releases the lock.
  if (try_lock_exclusive(lock.get()) != LockAttempt::locked) return fallback;

  const auto ledger_path = sibling_path(state_path, "usage.state.json");
  const auto snapshot_path = sibling_path(state_path, "usage.json");
  Ledger ledger;
  bool reused = false;
  // A ledger that is missing, unreadable or of another launch or conversation is not used, and
  // counting starts over.
  if (auto bytes = common::read_file(ledger_path, kMaxLedgerBytes)) {
    if (auto parsed = parse_ledger(*bytes);
        parsed && parsed->launch_nonce == launch_nonce && parsed->conversation == conversation) {
      ledger = std::move(*parsed);
      reused = true;
    }
  }
  if (!reused) {
    // The old snapshot goes with the old ledger. `fallback` was read before and can still be
    // returned by this run.
    std::filesystem::remove(snapshot_path, ec);
    ledger = Ledger{std::string(launch_nonce), conversation, {}, {}, false, {}, {}};
  }

  const auto files = transcript_list(transcript);
  if (files.empty()) return fallback;
  Scan scan{ledger, model, provider};
  for (const auto& f : files) {
    if (scan.budget == 0) break;
    // Nothing has been stored yet, so after a failed read the next run repeats the work from the
    // old cursors.
    if (!scan_file(scan, f)) return fallback;
  }

  auto write_ledger = [&] { return write_file_atomic(ledger_path, ledger_json(ledger)); };
  // The mark must be saved with the cursors: they have moved past the doubtful line, which later
  // runs will not see again. The snapshot is removed so that no later run falls back on it.
  if (ledger.uncertain) {
    if (state_owner_confirmed(state_path, launch_nonce)) {
      if (scan.changed && !write_ledger()) return std::nullopt;
      std::filesystem::remove(snapshot_path, ec);
    }
    return std::nullopt;
  }
  // More may be left to read, so the totals are not shown yet, but the progress is saved. With
  // short lines, a 20 MiB transcript takes three runs of about 8, 8 and 4 MiB, and the third one
  // publishes.
  if (scan.budget == 0) {
    if (scan.changed && state_owner_confirmed(state_path, launch_nonce) && !write_ledger())
      return std::nullopt;
    return fallback;
  }
  if (!ledger.usage) return fallback;
  if (!state_owner_confirmed(state_path, launch_nonce)) return fallback;
  // The ledger goes first, so the snapshot does not get ahead of it. If storing the snapshot then
  // fails, the next run can write it from the saved totals.
  if (scan.changed && !write_ledger()) return std::nullopt;
  // Written even when no new line was counted, because the fresh time keeps the snapshot within
  // its 90 seconds.
  const UsageSnapshot snap{std::string(launch_nonce), conversation, now_ms, *ledger.usage};
  if (!write_file_atomic(snapshot_path, snapshot_json(snap))) return std::nullopt;
  return ledger.usage;
}

}  // namespace dorv::toast::statusline
