/*
 * Turns a session's ledger into JSON text and back, and wraps its file in a locked load, change
 * and save cycle. Decoding first tries a scanner that accepts just the layout encode_ledger
 * writes, then a general field reader, so the encoder, the scanner and the field table must agree
 * on keys. A writer calls lock_ledger, open_ledger, read_ledger and save_ledger in that order and
 * keeps the lock until the save is done. record_tool_finish runs that cycle to turn a pending call
 * into elapsed time, and session_breakdown reads under a shared lock to print the totals.
 */
#include "guards/block_bad_cmd_verify_ratio/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/private_dir.hpp"
#include "core/file_lock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kVersion = "dorv-verify-ratio-v1";

// A kind is stored by its name; a name this build does not know makes the ledger unreadable.
strict_json::Status read_kind(strict_json::Reader& r, VerifyKind& out) {
  std::string name;
  if (auto s = r.read(name); !s) return s;
  auto k = kind_from_name(name);
  if (!k) return std::unexpected(r.custom("unknown verify kind `" + name + "`"));
  out = *k;
  return {};
}

// The totals are an object by kind name (written in kind order, holding only the kinds seen).
strict_json::Status read_totals(strict_json::Reader& r, Totals& out) {
  // Going through a map accepts the kinds in any order, unlike scan_totals, which insists on kind
  // order. Kinds missing from the text leave their slots empty.
  std::map<std::string, Total> by_name;
  if (auto s = r.read(by_name); !s) return s;
  for (auto& [name, total] : by_name) {
    auto k = kind_from_name(name);
    if (!k) return std::unexpected(r.custom("unknown verify kind `" + name + "`"));
    out[static_cast<std::size_t>(*k)] = total;
  }
  return {};
}

constexpr auto total_fields = [](auto& v, auto& o) {
  v("calls", o.calls);
  v("ms", o.ms);
};
constexpr strict_json::Fields kTotal{"struct Total", total_fields};

constexpr auto pending_fields = [](auto& v, auto& o) {
  v("id", o.id);
  // The text holds a kind's name while the struct holds the enum, hence the custom reader;
  // encode_ledger writes the name itself.
  v.custom("kind", o.kind, strict_json::required, read_kind, strict_json::not_written);
  v("start_ms", o.start_ms);
};
constexpr strict_json::Fields kPending{"struct Pending", pending_fields};

constexpr auto ledger_fields = [](auto& v, auto& o) {
  v("window", o.window);
  v("quiet", o.quiet);
  // The fields from here on are marked as defaulted, so a text without them can still decode,
  // while `window` and `quiet` carry no such mark.
  v.custom("totals", o.totals, strict_json::defaulted, read_totals, strict_json::not_written);
  v("pending", o.pending, strict_json::defaulted);
  v("noted", o.noted, strict_json::defaulted);
  v("escalated", o.escalated, strict_json::defaulted);
  v("edit_pkgs", o.edit_pkgs, strict_json::defaulted);
  v("last_verify", o.last_verify, strict_json::defaulted);
  v("wide_single", o.wide_single, strict_json::defaulted);
  v("seen", o.seen, strict_json::defaulted);
};
// The general reader of the ledger, for texts not in the written form (see encode_ledger).
constexpr strict_json::Fields kLedger{"struct Ledger", ledger_fields};

}  // namespace

std::string_view kind_name(VerifyKind k) {
  // Indexes without a bounds check, so `k` must be one of the declared kinds; VerifyKind::test,
  // for instance, is 3 and gives "test".
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<VerifyKind> kind_from_name(std::string_view name) {
  // The index found becomes the enum value, so kKindNames must stay in enum order. The match is
  // exact, case included.
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<VerifyKind>(i);
  return std::nullopt;
}

strict_json::Status read_json(strict_json::Reader& r, Total& t) {
  return kTotal.read(r, t);
}
strict_json::Status read_json(strict_json::Reader& r, Pending& p) {
  return kPending.read(r, p);
}
strict_json::Status read_json(strict_json::Reader& r, Ledger& l) {
  return kLedger.read(r, l);
}

namespace {

void append_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    strict_json::append_quoted(out, list[i]);
  }
  out += ']';
}

bool scan_strings(sf::StateScan& r, std::vector<std::string>& out) {
  // Each string is scanned straight into a new last element, so a failed scan leaves a partly
  // filled list; decode_ledger then drops the whole attempt.
  return r.list([&] { return r.string(out.emplace_back()); });
}

bool scan_kind(sf::StateScan& r, VerifyKind& out) {
  std::string name;
  if (!r.string(name)) return false;
  const auto k = kind_from_name(name);
  // An unknown name only ends the quick scan; the general reader then meets the same name and
  // reports it as an error.
  if (!k) return false;
  out = *k;
  return true;
}

// The kinds seen, each once and in kind order, as they are written.
bool scan_totals(sf::StateScan& r, Totals& out) {
  if (!r.literal("{")) return false;
  // The empty object ends here, because the loop below expects at least one kind.
  if (r.literal("}")) return true;
  std::size_t next = 0;
  do {
    VerifyKind k{};
    if (!scan_kind(r, k)) return false;
    const auto i = static_cast<std::size_t>(k);
    // `next` is one past the last kind read, which refuses both repeats and wrong order: after
    // "build" (2) it is 3, so another "build" or a "lint" (1) fails.
    if (i < next) return false;
    next = i + 1;
    Total t;
    if (!(r.literal(":{\"calls\":") && r.number(t.calls) && r.literal(",\"ms\":") &&
          r.number(t.ms) && r.literal("}")))
      return false;
    out[i] = t;
  } while (r.literal(","));
  return r.literal("}");
}

// The written form, or false.
bool scan_ledger(sf::StateScan& r, Ledger& l) {
  // The operands run left to right and stop at the first mismatch, so their order is the byte
  // order of encode_ledger. The literals allow no extra spaces, and at_end refuses trailing text;
  // such texts are left to the general reader. A new field has to be added to the encoder, here
  // and in ledger_fields together.
  return r.literal("{\"window\":") && r.string(l.window) && r.literal(",\"quiet\":") &&
         r.number(l.quiet) && r.literal(",\"totals\":") && scan_totals(r, l.totals) &&
         r.literal(",\"pending\":") && r.list([&] {
           Pending& p = l.pending.emplace_back();
           return r.literal("{\"id\":") && r.string(p.id) && r.literal(",\"kind\":") &&
                  scan_kind(r, p.kind) && r.literal(",\"start_ms\":") && r.number(p.start_ms) &&
                  r.literal("}");
         }) &&
         r.literal(",\"noted\":") && r.boolean(l.noted) && r.literal(",\"escalated\":") &&
         r.boolean(l.escalated) && r.literal(",\"edit_pkgs\":") && scan_strings(r, l.edit_pkgs) &&
         r.literal(",\"last_verify\":") && r.boolean(l.last_verify) &&
         r.literal(",\"wide_single\":") && r.number(l.wide_single) && r.literal(",\"seen\":") &&
         scan_strings(r, l.seen) && r.literal("}") && r.at_end();
}

}  // namespace

// Written straight into its one form, the general writer's bytes (the golden state files hold
// them).
std::string encode_ledger(const Ledger& l) {
  std::string out;
  // Only a size hint that saves regrowing: 16 pending and 32 seen entries reserve 256 + 64 * 48 =
  // 3328 bytes, and longer text still fits by growing.
  out.reserve(256 + 64 * (l.pending.size() + l.seen.size()));
  out += "{\"window\":";
  strict_json::append_quoted(out, l.window);
  out += ",\"quiet\":";
  common::append_decimal(out, l.quiet);
  out += ",\"totals\":{";
  bool first = true;
  for (std::size_t i = 0; i < l.totals.size(); ++i) {
    // Empty slots are skipped, so the comma depends on `first` and not on the index: with only
    // lint (1) and test (3) seen, the one comma comes before test.
    if (!l.totals[i]) continue;
    if (!first) out += ',';
    first = false;
    strict_json::append_quoted(out, kKindNames[i]);
    out += ":{\"calls\":";
    common::append_decimal(out, l.totals[i]->calls);
    out += ",\"ms\":";
    common::append_decimal(out, l.totals[i]->ms);
    out += '}';
  }
  out += "},\"pending\":[";
  for (std::size_t i = 0; i < l.pending.size(); ++i) {
    const Pending& p = l.pending[i];
    out += i == 0 ? "{\"id\":" : ",{\"id\":";
    strict_json::append_quoted(out, p.id);
    out += ",\"kind\":";
    strict_json::append_quoted(out, kind_name(p.kind));
    out += ",\"start_ms\":";
    common::append_decimal(out, p.start_ms);
    out += '}';
  }
  out += "],\"noted\":";
  out += l.noted ? "true" : "false";
  out += ",\"escalated\":";
  out += l.escalated ? "true" : "false";
  out += ",\"edit_pkgs\":";
  append_strings(out, l.edit_pkgs);
  out += ",\"last_verify\":";
  out += l.last_verify ? "true" : "false";
  out += ",\"wide_single\":";
  common::append_decimal(out, l.wide_single);
  out += ",\"seen\":";
  append_strings(out, l.seen);
  out += '}';
  return out;
}

std::optional<Ledger> decode_ledger(std::string_view text) {
  {
    // The quick attempt fills its own Ledger, so whatever it read before failing is thrown away
    // and cannot mix with the general parse below.
    Ledger l;
    sf::StateScan r(text);
    if (scan_ledger(r, l)) return l;
  }
  auto ledger = strict_json::parse<Ledger>(text);
  if (!ledger) return std::nullopt;
  return std::move(*ledger);
}

fs::path ledger_path(const fs::path& state_dir, std::string_view session_id) {
  return sf::session_state_path(state_dir, "verify-ratio", kVersion, session_id);
}

fs::path lock_path(const fs::path& ledger) {
  // The usual `<state>/<folder>/<name>.<ext>` is cut as text, into the same path the parts below
  // give; any other shape goes through the path's parts.
  const std::string& s = ledger.native();
  // For example, `/s/verify-ratio/abc.json` splits into `/s`, the folder and `abc.json`, and gives
  // `/s/verify-ratio-locks/abc.lock`.
  const auto file_at = s.rfind('/');
  if (file_at != std::string::npos && file_at > 0 && file_at + 1 < s.size()) {
    const std::string_view file = std::string_view(s).substr(file_at + 1);
    const auto dot = file.rfind('.');
    const auto folder_at = s.rfind('/', file_at - 1);
    // These tests leave out the shapes where cutting text and std::filesystem could differ: a name
    // whose only dot is its first character (no extension there), "..", doubled slashes, and a
    // folder directly under the root.
    if (dot != std::string_view::npos && dot > 0 && file != ".." && folder_at != std::string::npos &&
        folder_at > 0 && s[folder_at - 1] != '/' && folder_at + 1 < file_at) {
      const std::string_view folder =
          std::string_view(s).substr(folder_at + 1, file_at - folder_at - 1);
      if (folder != "." && folder != "..") {
        // The lock folder is a sibling of the ledger's folder, so it lies outside the folder that
        // save_ledger prunes.
        std::string out = s.substr(0, folder_at);
        out += "/verify-ratio-locks/";
        out += file.substr(0, dot);
        out += ".lock";
        return fs::path(std::move(out));
      }
    }
  }
  fs::path name = ledger.filename();
  // replace_extension adds the missing dot itself, so "lock" gives the same ending as the ".lock"
  // above.
  name.replace_extension("lock");
  return ledger.parent_path().parent_path() / "verify-ratio-locks" / name;
}

// A moved-from lock holds -1 and closes nothing, so moving it out of lock_ledger does not release
// it early.
LedgerLock::~LedgerLock() {
  // The lock belongs to this one descriptor (opened here, close-on-exec, never duplicated), so
  // closing it releases the lock: no unlock call of its own.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LedgerLock> lock_ledger(const fs::path& ledger, std::chrono::milliseconds wait,
                                      file_lock::Mode mode) {
  const fs::path lock = lock_path(ledger);
  int fd = -1;
  if (mode == file_lock::Mode::shared) {
    // No O_CREAT, so a missing lock file simply fails. O_NONBLOCK keeps the open from waiting
    // should the path be a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } else {
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // O_CREAT makes the file but not its folder, so a missing folder shows up as ENOENT; other
    // errors are not retried.
    if (fd < 0 && errno == ENOENT) {
      // The folder is made the first time only, rather than looked up before every lock; it is
      // the owner's alone, as the other guard folders are.
      if (common::create_private_dirs(lock.parent_path()))
        fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    }
  }
  if (fd < 0) return std::nullopt;
  // Owning the descriptor before trying the lock means the failing return below closes it too. An
  // error and a timeout both end as no lock.
  LedgerLock held(fd);
  auto got = file_lock::lock_within(fd, mode, wait);
  if (!got || !*got) return std::nullopt;
  return held;
}

// The returned object learns only whether the lock is held and does not keep it, so the caller
// must keep `lock` alive until the save. Declaring the lock before the file gives that order on
// destruction.
sf::StateUpdate open_ledger(const fs::path& ledger, const std::optional<LedgerLock>& lock,
                            sf::StateCreate create) {
  // Every writer takes the session's lock first (older builds too), so under it the ledger needs
  // no lock of its own; without it the ledger is never written in place.
  return sf::StateUpdate(ledger, lock ? sf::StateLock::caller : sf::StateLock::none, create);
}

LoadedLedger read_ledger(const sf::StateUpdate& file) {
  // No text leaves `read` false. Text that does not decode gives `read` true with an empty ledger,
  // so the next save replaces it with fresh counts.
  if (!file.text()) return {};
  LoadedLedger out;
  out.read = true;
  if (auto l = decode_ledger(*file.text())) out.ledger = std::move(*l);
  return out;
}

bool save_ledger(sf::StateUpdate& file, const Ledger& value) {
  // Asked before the rewrite, since what matters is whether the file was new before this save.
  // Pruning then runs once per ledger file and not on every call, and not at all after a failed
  // rewrite.
  const bool first_save = file.is_new();
  if (!file.rewrite(encode_ledger(value))) return false;
  if (first_save) sf::prune_state_dir(file.path().parent_path(), std::chrono::system_clock::now());
  return true;
}

LoadedLedger load_ledger(const fs::path& ledger) {
  return read_ledger(sf::StateUpdate(ledger, sf::StateLock::none));
}


std::optional<std::string> payload_tool_use_id(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : {"tool_use_id", "toolUseId"}) {
    auto it = payload.find(key);
    // An empty or non-string value does not end the search: `tool_use_id` as "" still lets
    // `toolUseId` be used.
    if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

// Closes what apply_pre_tool_use opened: the pending entry with this id gives the kind and the
// start time. The call itself was counted at its start, so only time is added here. An unknown id
// changes and saves nothing.
void record_tool_finish(const fs::path& state_dir, std::string_view session_id,
                        std::string_view tool_use_id, std::uint64_t now) {
  const fs::path path = ledger_path(state_dir, session_id);
  auto lock = lock_ledger(path);
  // Never creates the file, because a session without a ledger has no pending entry to finish.
  auto file = open_ledger(path, lock, sf::StateCreate::never);
  auto loaded = read_ledger(file);
  if (!loaded.read) return;
  auto& pending = loaded.ledger.pending;
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const Pending& p) { return p.id == tool_use_id; });
  if (it == pending.end()) return;
  auto& total = loaded.ledger.totals[static_cast<std::size_t>(it->kind)];
  if (!total) total = Total{};
  // A clock that went backwards counts as zero time instead of wrapping to a huge value, and the
  // sum below stops at the maximum. A start at 1000 and a finish at 3500 add 2500 ms.
  const std::uint64_t spent = now > it->start_ms ? now - it->start_ms : 0;
  total->ms = total->ms > UINT64_MAX - spent ? UINT64_MAX : total->ms + spent;
  // Erased only after its kind and start were used, as erasing invalidates `it`. A second finish
  // event with the same id then finds nothing, so the time is added once.
  pending.erase(it);
  save_ledger(file, loaded.ledger);
}

void on_post_tool_use(const nlohmann::ordered_json& payload,
                      const std::optional<std::string>& session_id) {
  auto id = payload_tool_use_id(payload);
  // Without a call id, a session id or a state directory the event is dropped quietly; its time is
  // just not recorded.
  if (!id || !session_id || session_id->empty()) return;
  auto state = state_paths::state_dir();
  if (!state) return;
  record_tool_finish(*state, *session_id, *id, common::unix_ms_now());
}

std::optional<std::uint32_t> wall_share_percent(const Totals& t) {
  auto ms = [&](VerifyKind k) {
    const auto& x = t[static_cast<std::size_t>(k)];
    return x ? x->ms : 0;
  };
  auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  };
  std::uint64_t v = add(add(ms(VerifyKind::lint), ms(VerifyKind::build)),
                        add(ms(VerifyKind::test), ms(VerifyKind::ci)));
  // Edit time is in neither sum, and `v` is part of `all`, so the share cannot pass 100.
  std::uint64_t all = add(v, ms(VerifyKind::other));
  // The ten-minute floor also rules out dividing by zero. At exactly 600000 ms, 450000 of it
  // verification, the result is 75.
  if (all < 600000) return std::nullopt;
  // Multiplying by 100 could overflow 64 bits, hence the wider type; the division rounds down.
  const unsigned __int128 share = static_cast<unsigned __int128>(v) * 100 / all;
  return share > UINT32_MAX ? 100u : static_cast<std::uint32_t>(share);
}

std::string duration_text(std::uint64_t ms) {
  // Tenths are cut, not rounded: 59999 gives "59.9s". From 60000 ("1m00s") on minutes are used and
  // never turn into hours, so 3723000 gives "62m03s".
  if (ms < 60000) return fmt::format("{}.{}s", ms / 1000, (ms % 1000) / 100);
  return fmt::format("{}m{:02}s", ms / 60000, (ms / 1000) % 60);
}

std::optional<std::string> session_breakdown(const fs::path& state_dir,
                                             std::string_view session_id) {
  const fs::path path = ledger_path(state_dir, session_id);
  // Shared: a writer's in-place rewrite is never read half done.
  const auto lock = lock_ledger(path, kLockWait, file_lock::Mode::shared);
  // The lock is not checked: when it could not be had the table is still read and printed.
  auto loaded = load_ledger(path);
  if (!loaded.read) return std::nullopt;
  const Totals& t = loaded.ledger.totals;
  std::uint64_t total = 0;
  // Starts at 1 to leave out edit, whose calls are counted but not timed; the same reason puts "-"
  // in its row.
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i]) total = total > UINT64_MAX - t[i]->ms ? UINT64_MAX : total + t[i]->ms;
  std::string out = fmt::format("{:<6} {:>6} {:>10} {:>7}\n", "kind", "calls", "wall", "bash%");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Total x = t[i].value_or(Total{});
    const bool edit = i == 0;
    std::string wall = edit ? "-" : duration_text(x.ms);
    // A zero total shows "-" instead of dividing by zero. Shares round down, so three equal kinds
    // show 33% each and the column need not add up to 100.
    std::string share =
        edit || total == 0
            ? std::string("-")
            : fmt::format("{}%", static_cast<std::uint64_t>(static_cast<unsigned __int128>(x.ms) *
                                                            100 / total));
    out += fmt::format("{:<6} {:>6} {:>10} {:>7}\n", kKindNames[i], x.calls, wall, share);
  }
  out += "bash wall time: " + duration_text(total) + "\n";
  if (auto p = wall_share_percent(t)) out += fmt::format("verification share: {}%\n", *p);
  return out;
}

}  // namespace dorv::block_bad_cmd_verify_ratio
